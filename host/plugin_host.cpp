// Loading the plug-in library, its registration, and the effect instance that
// drives one variant through its entry point.
#include "host/plugin_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "host/host_services.h"

namespace speckwell::host {
namespace {

// Loads the plug-in library, has it register its variants through a callback, and then drives one
// variant by sending numbered commands to its entry point. Registration stores the entry pointers
// that instances call, so an instance depends on its library staying open. Every command passes
// through one sender, which prepares the host record, marks the instance for callbacks and tracks
// whether global setup is in force. Rendering fills a temporary parameter list from plain control
// values. Global setup has to succeed before the slider kind is known, and parameter setup comes
// before rendering in the ready-made wrapper.
std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// dlerror hands out the latest loader error and clears it, so callers empty it before the dl call
// whose failure they want to report.
std::string LoaderError() {
  const char* error = dlerror();
  return error != nullptr ? error : "no error reported by the loader";
}

// What the registration callback collects, handed to it as the host pointer.
struct RegistrationCollector {
  // Borrowed from the PluginLibrary under construction, which also owns the vector below; the
  // collector closes and frees nothing.
  void* library = nullptr;
  std::vector<Registration>* registrations = nullptr;
  std::string error;
};

// Runs inside the library's registration export, once per call the plug-in makes. Failures go back
// as codes, with the reason left in the collector for the constructor to put in its HostError;
// running out of memory is turned into a code too, so that it does not unwind through the plug-in.
SwError RegisterEffect(void* host, const char* display_name, const char* match_name,
                       const char* category, const char* entry_point, uint32_t kind, int32_t major,
                       int32_t minor, uint32_t reserved) {
  auto* collector = static_cast<RegistrationCollector*>(host);
  if (collector == nullptr) return kHostErrBadArgument;
  try {
    // Checked before the Registration is built, because making a std::string from a null pointer
    // is undefined.
    if (display_name == nullptr || match_name == nullptr || category == nullptr ||
        entry_point == nullptr) {
      collector->error = "a variant was registered without its names";
      return kHostErrBadArgument;
    }
    Registration r{display_name, match_name, category, entry_point, kind,
                   major,        minor,      reserved, nullptr};
    // Drops any older loader error, so that the text appended below belongs to this lookup.
    dlerror();
    void* symbol = dlsym(collector->library, entry_point);
    if (symbol == nullptr) {
      collector->error = "variant '" + r.match_name + "' names the entry point '" +
                         r.entry_point_name +
                         "', which the library does not export: " + LoaderError();
      return kHostErrBadArgument;
    }
    r.entry = reinterpret_cast<SwEntryFn>(symbol);
    collector->registrations->push_back(std::move(r));
    return SW_ERR_NONE;
  } catch (const std::bad_alloc&) {
    return kHostErrNoMemory;
  }
}

}  // namespace

// ---- PluginLibrary ----

PluginLibrary::PluginLibrary(const std::filesystem::path& path) : path_(path) {
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call in mid-render;
  // RTLD_LOCAL keeps the library's symbols from serving later loads.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw HostError("cannot load the plug-in library " + Quoted(path) + ": " + LoaderError());
  }
  // A constructor that throws does not get its destructor run, so from here on the handle must be
  // closed by the catch block.
  try {
    auto require = [&](const char* name) {
      dlerror();
      void* s = dlsym(handle_, name);
      if (s == nullptr) {
        throw HostError("the plug-in library " + Quoted(path_) + " does not export '" + name +
                        "': " + LoaderError());
      }
      return s;
    };
    // These two are only checked for presence. The pointers that get called are looked up in
    // RegisterEffect, from the names the plug-in registers.
    require(SW_ENTRY_POINT_FIXED);
    require(SW_ENTRY_POINT_FLOAT);
    data_entry_ = reinterpret_cast<SwPluginDataEntryFn>(require(SW_ENTRY_POINT_REGISTRATION));

    // The collector lives on this stack frame and writes straight into registrations_, so it is
    // valid only during the call below.
    RegistrationCollector collector{handle_, &registrations_, {}};
    const SwError code = data_entry_(&collector, &RegisterEffect);
    if (code != SW_ERR_NONE) {
      std::string what = "registration of the plug-in library " + Quoted(path_) +
                         " failed with code " + std::to_string(code);
      if (!collector.error.empty()) what += ": " + collector.error;
      throw HostError(what);
    }
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

PluginLibrary::~PluginLibrary() {
  // Closing the library invalidates the entry pointers in registrations_. An EffectInstance keeps
  // a pointer to its Registration and may send teardown when destroyed, so it must go before the
  // library does.
  if (handle_ != nullptr) dlclose(handle_);
}

const Registration& PluginLibrary::find(std::string_view match_name) const {
  // With duplicate match names the first one registered wins. The reference points into this
  // library's vector and is good for as long as the library lives.
  for (const Registration& r : registrations_) {
    if (r.match_name == match_name) return r;
  }
  throw HostError("the plug-in library " + Quoted(path_) + " registers no effect named '" +
                  std::string(match_name) + "'");
}

void* PluginLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

std::filesystem::path DefaultPluginPath() {
  std::error_code error;
  // On Linux this link names the running program's file, whatever the current folder is or however
  // the program was started.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw HostError("cannot find the running executable to locate " + std::string(kLibraryName) +
                    ": " + error.message());
  }
  return exe.parent_path() / kLibraryName;
}

namespace {

// dlopen searches the system's library folders for a name without a slash.
std::filesystem::path NotSearched(const std::string& path) {
  // "libspeckwell.so" becomes "./libspeckwell.so", while "build/libspeckwell.so" is passed on
  // unchanged.
  return path.find('/') == std::string::npos ? std::filesystem::path(".") / path
                                             : std::filesystem::path(path);
}

}  // namespace

std::filesystem::path FindPluginFrom(const std::string& given, const std::filesystem::path& folder,
                                     const std::filesystem::path& installed) {
  if (!given.empty()) return NotSearched(given);
  // A variable set to the empty string counts as unset, and the search goes on.
  if (const char* env = std::getenv("SPECKWELL_PLUGIN"); env != nullptr && *env != '\0') {
    return NotSearched(env);
  }
  const std::filesystem::path beside = folder / kLibraryName;
  // The ".." is folded by text alone: "/opt/app/bin" with "../lib/speckwell/libspeckwell.so" gives
  // "/opt/app/lib/speckwell/libspeckwell.so".
  const std::filesystem::path below = (folder / installed).lexically_normal();
  for (const std::filesystem::path& place : {beside, below}) {
    std::error_code error;
    // With the error argument, a place that cannot be examined counts as not holding the library
    // instead of throwing, so the next one is still tried.
    if (std::filesystem::is_regular_file(place, error)) return place;
  }
  throw HostError("cannot find " + std::string(kLibraryName) + ": looked in " + beside.string() +
                  " and " + below.string() + "; give its path with --plugin or SPECKWELL_PLUGIN");
}

std::filesystem::path FindPlugin(const std::string& given) {
  // Tested here as well as in FindPluginFrom, so that an explicit path works even where
  // DefaultPluginPath would throw.
  if (!given.empty()) return NotSearched(given);
  return FindPluginFrom(given, DefaultPluginPath().parent_path(),
                        std::filesystem::path("..") / "lib" / "speckwell" / kLibraryName);
}

// ---- EffectInstance ----

EffectInstance::EffectInstance(const PluginLibrary& library, std::string_view match_name,
                               HostFaults faults, DeferredSetup)
    : registration_(&library.find(match_name)),
      faults_(std::make_unique<HostFaults>(faults)),
      record_(std::make_unique<HostRecord>()),
      services_(std::make_unique<InstanceServices>()) {
  // The record, faults and services are separate heap objects, so the addresses stored here stay
  // fixed for the instance's lifetime.
  services_->record = record_.get();
  services_->faults = faults_.get();
  in_.instance_ref = services_.get();
  in_.utils = &kUtilityCallbacks;
  in_.add_param = &AddParameter;
  in_.load_strings = &LoadStrings;
  in_.lookup_string = &LookupString;
  in_.release_strings = &ReleaseStrings;
  in_.suites = &kSuiteServices;
  in_.downsample_x = SwRatio{1, 1};
  in_.downsample_y = SwRatio{1, 1};
}

EffectInstance::EffectInstance(const PluginLibrary& library, std::string_view match_name,
                               HostFaults faults)
    : EffectInstance(library, match_name, faults, DeferredSetup{}) {
  // The delegated constructor has finished by now, so a throw below does run the destructor;
  // set_up_ is still false after a failed setup, and no teardown is sent.
  const CommandResult setup = GlobalSetup();
  if (setup.code != SW_ERR_NONE) {
    throw HostError("global setup of '" + registration_->match_name +
                    "' failed: " + DescribeResult(setup));
  }
}

EffectInstance::~EffectInstance() {
  // Sent only when a setup is in force. The members are still alive in the destructor's body, so
  // the plug-in can use the host's callbacks during teardown; the returned code is dropped.
  if (set_up_) Send(SW_CMD_GLOBAL_TEARDOWN);
}

bool EffectInstance::fixed_sliders() const { return fixed_sliders_; }

void EffectInstance::SetTranslation(const std::string& key, std::string text) {
  services_->translations[key] = std::move(text);
}

SwError EffectInstance::Send(uint32_t command, ParamList params, Layer8* output) {
  // Chosen anew for each command, so a change made through faults() takes effect with the next
  // one.
  in_.suites = faults_->no_suite_services ? nullptr : &kSuiteServices;
  services_->additions_in_command = 0;
  // Global setup reports the slider kind afresh.
  if (command == SW_CMD_GLOBAL_SETUP) out_.out_flags &= ~SW_OUT_FLAG_FIXED_SLIDERS;
  SwError code;
  {
    // The scope covers just the entry call: callbacks without an instance reference find this
    // instance through it, and the previous one is restored as soon as the call returns.
    CommandScope scope(services_.get());
    code = registration_->entry(command, &in_, &out_, params, output, nullptr);
  }
  if (code == SW_ERR_NONE) {
    if (command == SW_CMD_GLOBAL_SETUP) {
      set_up_ = true;
      // Copied out of the flags because Issue zeroes them before later commands, while Render
      // still needs the slider kind.
      fixed_sliders_ = (out_.out_flags & SW_OUT_FLAG_FIXED_SLIDERS) != 0;
    }
    // A teardown that fails leaves set_up_ true, so the destructor will send it again.
    if (command == SW_CMD_GLOBAL_TEARDOWN) set_up_ = false;
  }
  return code;
}

// A command as a host issues it: with a fresh set of output flags and an
// empty message, so that what comes back belongs to this command.
CommandResult EffectInstance::Issue(uint32_t command, ParamList params, Layer8* output) {
  out_.out_flags = 0;
  out_.message[0] = '\0';
  CommandResult result;
  result.code = Send(command, params, output);
  if ((out_.out_flags & SW_OUT_FLAG_SHOW_MESSAGE) != 0) result.message = out_.message;
  return result;
}

// Uses Send rather than Issue, so whatever a caller put into output_record() reaches the plug-in,
// apart from the fixed-sliders flag, which Send clears.
CommandResult EffectInstance::GlobalSetup() {
  CommandResult result;
  result.code = Send(SW_CMD_GLOBAL_SETUP);
  if ((out_.out_flags & SW_OUT_FLAG_SHOW_MESSAGE) != 0) result.message = out_.message;
  return result;
}

CommandResult EffectInstance::About() {
  CommandResult result = Issue(SW_CMD_ABOUT, nullptr, nullptr);
  // Taken whether or not the show-message flag is set; Issue emptied the buffer first, so no older
  // command's text can appear.
  result.message = out_.message;
  return result;
}

CommandResult EffectInstance::SetupParameters() {
  // Without this, a second setup would append its definitions to those of the first. The call
  // counters in the record keep running.
  record_->definitions.clear();
  return Issue(SW_CMD_PARAMS_SETUP, nullptr, nullptr);
}

namespace {

// A parameter list of every index, each entry pointing at its own record.
struct ParameterList {
  std::array<ParamDef, PARAM_COUNT> records{};
  // These point into the object's own records, so a copy would still refer to the original; keep
  // the object in place and alive until the command returns.
  std::array<ParamDef*, PARAM_COUNT> pointers{};
  ParameterList() {
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].id = static_cast<int32_t>(i);
      pointers[i] = &records[i];
    }
  }
  ParamList list() { return pointers.data(); }
};

// Same order as the amount arrays in ControlValues: hue, lightness, saturation. Render pairs them
// by position, so both must change together.
constexpr int32_t kAmountIndexes[3] = {PARAM_HUE, PARAM_LIGHTNESS, PARAM_SATURATION};

}  // namespace

CommandResult EffectInstance::RefreshInterface(int32_t noise_type) {
  ParameterList params;
  ParamDef& popup = params.records[PARAM_NOISE_TYPE];
  popup.type = SW_PARAM_POPUP;
  popup.u.popup.value = noise_type;
  ParamDef& grain = params.records[PARAM_GRAIN_SIZE];
  grain.type = SW_PARAM_FIXED_SLIDER;
  grain.u.fixed.value = SW_GRAIN_SIZE_DEFAULT;
  // The control as the plug-in defined it, when it has.
  for (const ParamDef& def : record_->definitions) {
    // Overwrites the whole record, value included, and the last matching definition wins. Before
    // parameter setup the list is empty and the defaults above stand.
    if (def.id == PARAM_GRAIN_SIZE) grain = def;
  }
  return Issue(SW_CMD_UPDATE_PARAMS_UI, params.list(), nullptr);
}

CommandResult EffectInstance::Render(const ControlValues& values, const FrameGeometry& frame,
                                     const Layer8& input, Layer8& output) {
  ParameterList params;
  ParamDef& layer = params.records[PARAM_INPUT];
  layer.type = SW_PARAM_LAYER;
  // Copies the layer's description, not its pixels; the caller's pixel storage must outlive the
  // command.
  layer.u.layer = input;
  ParamDef& popup = params.records[PARAM_NOISE_TYPE];
  popup.type = SW_PARAM_POPUP;
  popup.u.popup.value = values.noise_type;
  const bool fixed = fixed_sliders();
  for (size_t i = 0; i < 3; ++i) {
    ParamDef& amount = params.records[kAmountIndexes[i]];
    // The record's type and the member filled in must agree with the sliders this variant defined;
    // global setup told which they are.
    if (fixed) {
      amount.type = SW_PARAM_FIXED_SLIDER;
      amount.u.fixed.value = values.fixed_amounts[i];
    } else {
      amount.type = SW_PARAM_FLOAT_SLIDER;
      amount.u.fslider.value = values.percent_amounts[i];
    }
  }
  ParamDef& grain = params.records[PARAM_GRAIN_SIZE];
  grain.type = SW_PARAM_FIXED_SLIDER;
  grain.u.fixed.value = values.grain_size;
  ParamDef& phase = params.records[PARAM_NOISE_PHASE];
  phase.type = SW_PARAM_ANGLE;
  phase.u.angle.value = values.phase;

  // Each axis falls back by itself: a 1920 by 0 frame with a 640 by 480 input gives 1920 by 480.
  // These fields stay in the host record for later commands.
  in_.width = frame.width != 0 ? frame.width : input.width;
  in_.height = frame.height != 0 ? frame.height : input.height;
  in_.downsample_x = frame.downsample_x;
  in_.downsample_y = frame.downsample_y;
  in_.origin_x = frame.origin_x;
  in_.origin_y = frame.origin_y;
  in_.quality = frame.quality;
  return Issue(SW_CMD_RENDER, params.list(), &output);
}

LocalizedText SplitLocalized(std::string_view text) {
  // Only the first "=" separates: "$$$/a=b=c" yields the key "$$$/a" and the text "b=c".
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

std::string ShownText(std::string_view text, int copy_year) {
  // The pair must come before its halves, since the first match wins: "a#{cr}#{lf}b" would
  // otherwise show two line breaks instead of one.
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"#{cr}#{lf}", "\n"}, {"#{cr}", "\n"}, {"#{lf}", "\n"}, {"#{copy}", "\u00A9"}};
  static constexpr std::string_view kYear = "{{*CopyYear*}}";
  std::string shown;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    bool matched = false;
    for (const auto& [marker, replacement] : kMarkers) {
      if (rest.starts_with(marker)) {
        shown += replacement;
        i += marker.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (rest.starts_with(kYear)) {
      shown += std::to_string(copy_year);
      i += kYear.size();
      continue;
    }
    // Anything else passes through byte by byte, so an unknown marker such as "#{x}" is shown as
    // written. Replacements are not scanned again.
    shown += text[i++];
  }
  return shown;
}

std::string DescribeResult(const CommandResult& result) {
  std::string text = "plug-in error " + std::to_string(result.code);
  if (result.code == SW_ERR_OUT_OF_MEMORY) text += " (out of memory)";
  if (!result.message.empty()) text += ": " + result.message;
  return text;
}

// ---- RenderingEffect ----

ParameterSetupError::ParameterSetupError(CommandResult result)
    : HostError("parameter setup failed with " + DescribeResult(result)),
      result_(std::move(result)) {}

RenderingEffect::RenderingEffect(const PluginLibrary& library, std::string_view match_name,
                                 HostFaults faults)
    : instance_(library, match_name, faults) {
  // If this fails, the throw below destroys instance_, already fully built, and so sends its
  // global teardown.
  CommandResult setup = instance_.SetupParameters();
  if (setup.code != 0) throw ParameterSetupError(std::move(setup));
}

CommandResult RenderingEffect::Render(const ControlValues& values, const FrameGeometry& frame,
                                      const Layer8& input, Layer8& output) {
  // refreshed_kind_ starts at 0, so the first render refreshes unless its kind is 0. The kind is
  // noted whatever the refresh returns, so it is not sent again until the kind changes.
  if (values.noise_type != refreshed_kind_) {
    instance_.RefreshInterface(values.noise_type);
    refreshed_kind_ = values.noise_type;
  }
  return instance_.Render(values, frame, input, output);
}

}  // namespace speckwell::host
