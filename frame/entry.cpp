// The two exported entry points and the command dispatcher: about, global
// setup and teardown, and the hand-off of the other commands.
//
// Every text handed to the host's copy and format callbacks goes with the
// capacity of its destination, so a long translation is cut, never written
// past the record's field.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/schedule.h"
#include "core/threads.h"
#include "core/workers.h"
#include "frame/effect.h"
#include "interface/host_interface.h"
#include "render/driver.h"

namespace speckwell {
namespace {

// The localized texts: "key=default text". The host expands nothing in them
// but the two version numbers of the about text.
constexpr const char kTextAbout[] =
    "$$$/Lumora/Speckwell/LStr/0000=Speckwell v%ld.%ld#{cr}#{lf}"
    "#{copy}{{*CopyYear*}} The Speckwell developers.#{cr}#{lf}"
    "Adds animated noise to hue, lightness and saturation.";
constexpr const char kTextNoise[] = "$$$/Lumora/Speckwell/LStr/0001=Noise";
constexpr const char kTextNoiseChoices[] = "$$$/Lumora/Speckwell/LStr/0002=Uniform|Squared|Grain";
constexpr const char kTextHue[] = "$$$/Lumora/Speckwell/LStr/0003=Hue";
constexpr const char kTextLightness[] = "$$$/Lumora/Speckwell/LStr/0004=Lightness";
constexpr const char kTextSaturation[] = "$$$/Lumora/Speckwell/LStr/0005=Saturation";
constexpr const char kTextGrainSize[] = "$$$/Lumora/Speckwell/LStr/0006=Grain Size";
constexpr const char kTextNoisePhase[] = "$$$/Lumora/Speckwell/LStr/0007=Noise Phase";
constexpr const char kTextAcquireFailed[] =
    "$$$/Lumora/Speckwell/LStr/0008=Failed to acquire suite.";
constexpr const char kTextReleaseFailed[] =
    "$$$/Lumora/Speckwell/LStr/0009=Failed to release suite.";

constexpr uint64_t kAllBits = ~uint64_t{0};

// Ten texts in TextIndex order, then the closing entry the host's loader stops at.
constexpr SwStringEntry kStringEntries[TEXT_COUNT + 1] = {
    {kTextAbout, {0, 0, 0}},
    {kTextNoise, {0, 0, 0}},
    {kTextNoiseChoices, {0, 0, 0}},
    {kTextHue, {0, 0, 0}},
    {kTextLightness, {0, 0, 0}},
    {kTextSaturation, {0, 0, 0}},
    {kTextGrainSize, {0, 0, 0}},
    {kTextNoisePhase, {0, 0, 0}},
    {kTextAcquireFailed, {0, 0, 0}},
    {kTextReleaseFailed, {0, 0, 0}},
    {nullptr, {kAllBits, kAllBits, 0}},
};

constexpr SwStringTableDesc kStringTable = {"ZOLT_Speckwell", TEXT_COUNT + 1, kStringEntries};
// What global setup hands to the load service.
constexpr const SwStringTableDesc* kStringTableRef = &kStringTable;

// Asked of the load service: the table's format and language flags.
constexpr int32_t kStringTableFlags = 4178;

constexpr const char kSetupFailedMessage[] = "Speckwell could not be initialized.";

// The global data, a block in a host handle: the texts, and what renders of
// this effect share to run faster. Renders read the limit and hand rows to the
// workers; nothing here reaches a pixel.
struct GlobalData {
  const void* string_table;  // what the load service returned
  WorkerPool* workers;       // made by the first render that wants it; see WorkersOf
  int32_t thread_limit;      // SPECKWELL_THREADS as read at global setup
};

GlobalData* GlobalBlock(SwHandle handle) { return static_cast<GlobalData*>(*handle); }

// Global data exists only between a successful global setup and teardown. A
// host that sends a command needing it outside that time gets
// SW_ERR_NO_GLOBAL_DATA instead of a null dereference.
bool HasGlobalData(const HostInput* in) {
  return in->global_data != nullptr && *in->global_data != nullptr;
}

// The load service wants the handle of the library that holds the table; the
// base address of the loaded image is that handle.
void* ModuleBase() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&EffectEntry), &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The workers are made by the first render that wants a second thread, not
// at global setup: a host that renders only small frames holds none, and a
// global setup sent again without a teardown leaves nothing of the plug-in's
// own behind. Renders at once may race to make them; one pool wins and the
// others are freed before any thread starts.
WorkerPool* WorkersOf(GlobalData* global, const Layer8* output) {
  std::atomic_ref<WorkerPool*> slot(global->workers);
  WorkerPool* pool = slot.load(std::memory_order_acquire);
  if (pool != nullptr || output == nullptr) return pool;
  const unsigned allowed = AllowedThreads(global->thread_limit, HardwareThreads());
  if (RowWorkerCount(0, output->height, output->width, allowed) <= 1) return nullptr;
  WorkerPool* made = CreateWorkerPool(static_cast<int32_t>(allowed) - 1);
  if (made == nullptr) return nullptr;
  if (slot.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return made;
  DestroyWorkerPool(made);
  return pool;
}

// A render needs no global data; with it, it keeps to the thread limit and
// uses the effect's workers.
RenderTuning TuningFor(const HostInput* in, const Layer8* output) {
  RenderTuning tuning;
  if (HasGlobalData(in)) {
    GlobalData* global = GlobalBlock(in->global_data);
    tuning.thread_limit = global->thread_limit;
    tuning.workers = WorkersOf(global, output);
  }
  return tuning;
}

SwError About(HostInput* in, HostOutput* out) {
  // The about text is a format with two %ld, given as integer values, so the
  // host fills exactly those two and nothing else; the result of the format
  // callback does not matter for the about box.
  const SwFormatValue version[2] = {
      {SW_FORMAT_INTEGER, 1, nullptr},
      {SW_FORMAT_INTEGER, 0, nullptr},
  };
  in->utils->format_text(out->message, sizeof out->message, LookupText(in, TEXT_ABOUT), version, 2);
  return SW_ERR_NONE;
}

SwError GlobalSetup(HostInput* in, HostOutput* out, SliderKind kind) {
  const void* slot = kStringTableRef;
  SwError code = in->load_strings(&slot, kStringTableFlags, ModuleBase());
  if (code == SW_ERR_NONE) {
    SwHandle handle = in->utils->new_handle(sizeof(GlobalData));
    if (handle == nullptr) {
      code = SW_ERR_OUT_OF_MEMORY;
    } else {
      GlobalData* global = GlobalBlock(handle);
      global->string_table = slot;
      // Read once, so that every render of the effect runs on the same count.
      global->thread_limit = ThreadLimitForVariable(std::getenv(kThreadsVariable));
      global->workers = nullptr;
      out->global_data = handle;
      in->global_data = handle;
      out->out_flags2 |= SW_OUT_FLAG2_SETUP;
      out->version = SW_PLUGIN_VERSION_WORD;
      out->out_flags |= SW_OUT_FLAG_DEEP_COLOR_AWARE;
      if (kind == SliderKind::Fixed) out->out_flags |= SW_OUT_FLAG_FIXED_SLIDERS;
      return SW_ERR_NONE;
    }
  }
  if (slot != nullptr) in->release_strings(&slot);
  out->out_flags |= SW_OUT_FLAG_SHOW_MESSAGE;
  in->utils->copy_text(out->message, sizeof out->message, kSetupFailedMessage);
  return code;
}

SwError GlobalTeardown(HostInput* in, HostOutput* out) {
  GlobalData* global = GlobalBlock(in->global_data);
  DestroyWorkerPool(global->workers);
  global->workers = nullptr;
  const void* slot = global->string_table;
  in->release_strings(&slot);
  // The block is cleared through the output record's handle, which global
  // setup made the same as the input's; a host that keeps none there has
  // nothing to clear through it.
  if (out->global_data != nullptr && *out->global_data != nullptr) {
    GlobalBlock(out->global_data)->string_table = nullptr;
  }
  in->utils->dispose_handle(in->global_data);
  out->global_data = nullptr;
  in->global_data = nullptr;
  return SW_ERR_NONE;
}

}  // namespace

const char* LookupText(const HostInput* in, int32_t index) {
  if (!HasGlobalData(in)) return nullptr;
  return in->lookup_string(GlobalBlock(in->global_data)->string_table, index, 0, 0);
}

SwError EffectEntry(uint32_t command, HostInput* in, HostOutput* out, ParamList params,
                    SliderKind kind, Layer8* output, void* /*extra: never read*/) {
  switch (command) {
    case SW_CMD_ABOUT:
      if (!HasGlobalData(in)) return SW_ERR_NO_GLOBAL_DATA;
      return About(in, out);
    case SW_CMD_GLOBAL_SETUP:
      return GlobalSetup(in, out, kind);
    case SW_CMD_GLOBAL_TEARDOWN:
      if (!HasGlobalData(in)) return SW_ERR_NO_GLOBAL_DATA;
      return GlobalTeardown(in, out);
    case SW_CMD_PARAMS_SETUP:
      if (!HasGlobalData(in)) return SW_ERR_NO_GLOBAL_DATA;
      return DefineParameters(in, out, params, kind, output);
    case SW_CMD_RENDER:
      return RenderNoiseTuned(in, out, params, kind, output, TuningFor(in, output));
    case SW_CMD_UPDATE_PARAMS_UI:
    case SW_CMD_USER_CHANGED_PARAM:
      if (!HasGlobalData(in)) return SW_ERR_NO_GLOBAL_DATA;
      return RefreshParameterInterface(in, out, params);
    default:
      return SW_ERR_NONE;
  }
}

}  // namespace speckwell

extern "C" __attribute__((visibility("default"))) SwError FilterMain(uint32_t command,
                                                                     HostInput* in, HostOutput* out,
                                                                     ParamList params,
                                                                     Layer8* output, void* extra) {
  return speckwell::EffectEntry(command, in, out, params, speckwell::SliderKind::Fixed, output,
                                extra);
}

extern "C" __attribute__((visibility("default"))) SwError main_new(uint32_t command, HostInput* in,
                                                                   HostOutput* out,
                                                                   ParamList params, Layer8* output,
                                                                   void* extra) {
  return speckwell::EffectEntry(command, in, out, params, speckwell::SliderKind::Float, output,
                                extra);
}
