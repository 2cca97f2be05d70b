// Our host: loads the plug-in library as a compositing host does and drives it
// through its exports. Knows nothing of the plug-in's pixel math.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "interface/host_interface.h"

namespace speckwell::host {

// Thrown for what a host cannot go on from: a library that does not load, a
// missing export, a variant that was never registered, a failed global setup.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Codes the host's own services return. Negative, apart from the plug-in's
// codes, which it hands back unchanged.
inline constexpr SwError kHostErrBadArgument = -100;      // a null or unusable argument
inline constexpr SwError kHostErrUnknownSelector = -101;  // no host function for that selector
inline constexpr SwError kHostErrNoSuchSuite = -102;      // suite name or version not offered
inline constexpr SwError kHostErrRefused = -103;          // an injected fault without its own code
inline constexpr SwError kHostErrNoMemory = -104;

// One variant as the plug-in registered it.
struct Registration {
  std::string display_name;
  std::string match_name;
  std::string category;
  std::string entry_point_name;
  uint32_t kind = 0;
  int32_t major = 0;
  int32_t minor = 0;
  uint32_t reserved = 0;
  SwEntryFn entry = nullptr;  // looked up by entry_point_name
};

// A loaded plug-in library (dlopen), closed on destruction.
class PluginLibrary {
 public:
  // Loads the library and registers its variants; throws HostError naming the
  // path and the loader's error, or the missing symbol.
  explicit PluginLibrary(const std::filesystem::path& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<Registration>& registrations() const { return registrations_; }
  // Throws HostError when no variant has this match name.
  const Registration& find(std::string_view match_name) const;
  // The raw export, for tests that drive registration themselves.
  SwPluginDataEntryFn data_entry() const { return data_entry_; }
  void* symbol(const char* name) const;  // null when absent

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
  SwPluginDataEntryFn data_entry_ = nullptr;
  std::vector<Registration> registrations_;
};

// Where the tool and the tests find the library by default: next to the
// running executable.
std::filesystem::path DefaultPluginPath();

// Where a host program finds the plug-in, in this order: the path it was given
// (`--plugin`), the SPECKWELL_PLUGIN environment variable, next to the running
// executable, then `../lib/speckwell/` from it (the installed layout). A path
// given without a slash is taken in the current folder, never through the
// system's library search. An explicit path is used as given, even when
// missing, so that the loader names it; otherwise the first location that
// holds the library wins, and the error names every place looked at.
std::filesystem::path FindPlugin(const std::string& given);

// The same search for a program or module in `folder` whose installed layout
// puts the library at `installed` (relative to `folder`): `given`, then
// SPECKWELL_PLUGIN, then `folder`, then `installed`.
std::filesystem::path FindPluginFrom(const std::string& given, const std::filesystem::path& folder,
                                     const std::filesystem::path& installed);

// The file name of the plug-in library.
inline constexpr const char kLibraryName[] = "libspeckwell.so";

// Faults the host can be told to inject, so that failure paths run through the
// real library. Zero / false means "behave normally".
struct HostFaults {
  SwError load_strings_code = 0;     // the load fails with this code, slot left as it was
  SwError release_strings_code = 0;  // the string-table release returns this (and still releases)
  bool new_handle_returns_null = false;
  int add_param_fail_at = -1;  // 0-based index of the addition that fails
  SwError add_param_code = 0;  // its code; kHostErrRefused when 0
  bool no_suite_services = false;
  bool acquire_leaves_slot_null = false;
  SwError copy_layer_code = 0;
  SwError callback_query_code = 0;
  SwError grain_function_code = 0;
};

// What the host records while it serves the plug-in.
struct HostRecord {
  std::vector<ParamDef> definitions;  // every add-parameter call, in order
  int add_param_calls = 0;            // successful or not
  int ui_updates = 0;                 // calls of the param-utils suite's first operation
  uint32_t last_ui_flags = 0;         // interface flags of the last update
  int32_t last_ui_index = -1;
  ParamDef last_ui_definition{};  // the record of the last update
  int suite_acquires = 0;
  int suite_releases = 0;
  int string_loads = 0;
  int32_t last_load_flags = 0;  // flags and module base of the last load
  void* last_module_base = nullptr;
  int string_releases = 0;  // calls of the release service
  int tables_alive = 0;     // tables loaded and not yet released
  int handles_alive = 0;
  int copy_layer_calls = 0;
  int grain_calls = 0;
  double last_grain_factor = 0.0;
};

// Values of the six controls for one render, in the form each variant reads:
// the fixed variant takes the 16.16 amounts, the float variant the percents.
struct ControlValues {
  int32_t noise_type = SW_NOISE_DEFAULT;
  std::array<int32_t, 3> fixed_amounts{0, 0, 0};   // hue, lightness, saturation, 16.16
  std::array<double, 3> percent_amounts{0, 0, 0};  // hue, lightness, saturation, percent
  int32_t grain_size = SW_GRAIN_SIZE_DEFAULT;      // 16.16
  int32_t phase = 0;                               // degrees, 16.16
};

// The frame a layer belongs to; width/height 0 means "the input layer's size".
struct FrameGeometry {
  int32_t width = 0;
  int32_t height = 0;
  SwRatio downsample_x{1, 1};
  SwRatio downsample_y{1, 1};
  int32_t origin_x = 0;
  int32_t origin_y = 0;
  int32_t quality = 0;
};

struct CommandResult {
  SwError code = 0;
  std::string message;  // the plug-in's message, when it set the show-message flag
};

// A localized text as the plug-in hands it over, "key=default": the look-up
// key before the first "=" and the default text after it. A text without "="
// has no key and is its own default.
struct LocalizedText {
  std::string key;
  std::string text;
};
LocalizedText SplitLocalized(std::string_view text);

// A text as a host shows it: "#{cr}#{lf}" (or either alone) a line break,
// "#{copy}" the copyright sign, "{{*CopyYear*}}" the year `copy_year`.
std::string ShownText(std::string_view text, int copy_year);

// "plug-in error 7" or "plug-in error 7: MESSAGE"; the out-of-memory code is
// named, since the plug-in's own text for it does not say so.
std::string DescribeResult(const CommandResult& result);

// The host services' state of one instance (host/host_services.h).
struct InstanceServices;

// One effect instance of one variant: global setup on construction, global
// teardown on destruction. Not copyable; use one instance per thread.
class EffectInstance {
 public:
  // Throws HostError with the plug-in's message when global setup fails.
  EffectInstance(const PluginLibrary& library, std::string_view match_name, HostFaults faults = {});
  // For tests of global setup itself: the instance is made without it; send
  // it with GlobalSetup() or Send(SW_CMD_GLOBAL_SETUP).
  struct DeferredSetup {};
  EffectInstance(const PluginLibrary& library, std::string_view match_name, HostFaults faults,
                 DeferredSetup);
  ~EffectInstance();
  EffectInstance(const EffectInstance&) = delete;
  EffectInstance& operator=(const EffectInstance&) = delete;

  const Registration& registration() const { return *registration_; }
  // True for the variant with 16.16 amount sliders, as its global setup
  // reported (false before a successful global setup).
  bool fixed_sliders() const;

  CommandResult GlobalSetup();  // command 1, with the records as they are
  bool set_up() const { return set_up_; }
  CommandResult About();                               // message = the about text
  CommandResult SetupParameters();                     // definitions land in record().definitions
  CommandResult RefreshInterface(int32_t noise_type);  // commands 13
  // Renders input into output (both owned by the caller, same size or not).
  CommandResult Render(const ControlValues& values, const FrameGeometry& frame, const Layer8& input,
                       Layer8& output);
  // Sends any command with the instance's records, for tests.
  SwError Send(uint32_t command, ParamList params = nullptr, Layer8* output = nullptr);

  HostInput& input_record() { return in_; }
  HostOutput& output_record() { return out_; }
  HostRecord& record() { return *record_; }
  HostFaults& faults() { return *faults_; }

  // The host's translation of a string-table key ("$$$/..."): the lookup
  // service returns it in place of the table's default text.
  void SetTranslation(const std::string& key, std::string text);

 private:
  CommandResult Issue(uint32_t command, ParamList params, Layer8* output);

  const Registration* registration_;
  std::unique_ptr<HostFaults> faults_;
  std::unique_ptr<HostRecord> record_;
  HostInput in_{};
  HostOutput out_{};
  bool set_up_ = false;
  bool fixed_sliders_ = false;
  std::unique_ptr<InstanceServices> services_;  // what instance_ref points at
};

// Parameter setup failed; what() says so with the plug-in's code and message.
class ParameterSetupError : public HostError {
 public:
  explicit ParameterSetupError(CommandResult result);
  const CommandResult& result() const { return result_; }

 private:
  CommandResult result_;
};

// An effect instance as a host renders with it: global setup, then parameter
// setup once; before a render whose kind differs from the last one, the
// controls' interface refreshed, as a host does when the kind changes (the
// command reports nothing the render depends on). One per thread.
class RenderingEffect {
 public:
  // Throws HostError when global setup fails, ParameterSetupError when
  // parameter setup does.
  RenderingEffect(const PluginLibrary& library, std::string_view match_name,
                  HostFaults faults = {});

  // The plug-in only reads `input`.
  CommandResult Render(const ControlValues& values, const FrameGeometry& frame, const Layer8& input,
                       Layer8& output);

 private:
  EffectInstance instance_;
  int32_t refreshed_kind_ = 0;
};

// An owned 8-bit ARGB image, handed to the plug-in as a Layer8.
struct Image8 {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Pixel8> pixels;  // row-major, tightly packed

  Image8() = default;
  Image8(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * size_t(h)) {}
  Pixel8& at(int32_t x, int32_t y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  const Pixel8& at(int32_t x, int32_t y) const {
    return pixels[size_t(y) * size_t(width) + size_t(x)];
  }
  Layer8 layer() { return Layer8{pixels.data(), width * int32_t(sizeof(Pixel8)), width, height}; }
};

// The host's Grain function (SW_GRAIN_FUNCTION_SELECTOR): a Gaussian blur of standard
// deviation `grain` pixels of the noise image around the level 127, with the
// deviation rescaled to keep the noise's strength. Exposed for tests.
SwError GrainFilter(const HostInput* in, HostOutput* out, double grain, const int32_t* levels,
                    int32_t depth, Layer8* output);

}  // namespace speckwell::host
