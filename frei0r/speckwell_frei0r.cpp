// The effect as a frei0r filter, for ffmpeg (-vf frei0r), GStreamer
// (frei0r-filter-speckwell) and MLT (frei0r.speckwell). Maps the frei0r
// parameters and R,G,B,A frames onto the plug-in's controls and layers and
// renders through the host layer; no pixel math of its own.
//
// frei0r doubles are 0..1 by convention (GStreamer clamps them there); each
// is scaled onto the control below, and ffmpeg and MLT may pass raw values up
// to the control's own limit.

// The header declares the entry points without C linkage of their own.
extern "C" {
#include <frei0r.h>
}

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/controls.h"
#include "host/quoted.h"
#include "host/rgba_effect.h"

namespace {

using namespace speckwell;

enum Param {
  kNoise,
  kHue,
  kLightness,
  kSaturation,
  kGrainSize,
  kPhase,
  kPhaseSpeed,
  kFixed,
  kParamCount
};

struct ParamInfo {
  const char* name;
  int type;
  const char* explanation;
  double scale;    // frei0r value x scale = the control's value
  double lo, hi;   // frei0r values outside are clamped; lo == hi: any finite value
  double initial;  // in frei0r units
};

// 1 = 100 %, the amount sliders' full travel; raw values go to the typed limit.
constexpr double kPercentPerUnit = 100.0;
constexpr double kMaxAmount = host::kMaxPercent / kPercentPerUnit;

// In the order in which ffmpeg's filter_params lists them.
constexpr ParamInfo kParams[kParamCount] = {
    {"noise", F0R_PARAM_STRING,
     "Kind of noise: uniform, squared, grain, linear, smooth, cubic or coarse (or 1 to 7)", 0, 0, 0,
     0},
    {"hue", F0R_PARAM_DOUBLE, "Hue amount: 1 = 100 % (the slider's full travel), raw up to 10",
     kPercentPerUnit, 0.0, kMaxAmount, 0.0},
    {"lightness", F0R_PARAM_DOUBLE, "Lightness amount: 1 = 100 %, raw up to 10", kPercentPerUnit,
     0.0, kMaxAmount, 0.0},
    {"saturation", F0R_PARAM_DOUBLE, "Saturation amount: 1 = 100 %, raw up to 10", kPercentPerUnit,
     0.0, kMaxAmount, 0.0},
    {"grain_size", F0R_PARAM_DOUBLE, "Grain Size / 10: 0.1 = grain size 1, 1 = 10",
     host::kMaxGrainSize, 0.0, 1.0, host::kDefaultGrainSize / host::kMaxGrainSize},
    {"phase", F0R_PARAM_DOUBLE, "Noise Phase in turns: 1 = 360 degrees", 360.0, 0, 0, 0.0},
    {"phase_speed", F0R_PARAM_DOUBLE,
     "Turns of the Noise Phase per second of the clip: 1 = 360 degrees a second", 360.0, 0, 0, 0.0},
    // The variant, as a bool: ffmpeg takes the parameters by position and MLT
    // keeps them by name in saved projects, so the name and type stay.
    {"fixed", F0R_PARAM_BOOL,
     "Fixed-point amount sliders (the \"ZOLT Speckwell\" variant, the tool's --variant fixed) "
     "instead of percent ones",
     0, 0, 0, 0},
};

// Where `cmake --install` puts the plug-in, relative to this module's folder.
#ifndef SPECKWELL_PLUGIN_FROM_MODULE
#define SPECKWELL_PLUGIN_FROM_MODULE "../speckwell/libspeckwell.so"
#endif

enum class Caller { kFrei0rHost, kFfmpeg };

struct Instance {
  int32_t width = 0;
  int32_t height = 0;
  int32_t kind = 1;
  std::string kind_name{host::KindName(1)};  // what get_param_value hands out
  double values[kParamCount] = {};
  std::unique_ptr<host::PluginLibrary> library;
  std::unique_ptr<host::RgbaEffect> effects[2];  // float variant, fixed variant
  // Which application calls, decided at the first update.
  std::optional<Caller> caller;
  bool reported = false;
};

void Report(Instance& instance, const std::string& text) {
  // frei0r has no way to report an error; say it once per instance.
  if (instance.reported) return;
  instance.reported = true;
  std::fprintf(stderr, "speckwell frei0r filter: %s\n", text.c_str());
}

// ffmpeg 5.1 passes milliseconds (pts x time base x 1000), GStreamer and MLT
// seconds, as frei0r asks. The caller's own library tells which.
Caller CallerOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
    const char* base = std::strrchr(info.dli_fname, '/');
    base = base != nullptr ? base + 1 : info.dli_fname;
    if (std::strncmp(base, "libavfilter.so", 14) == 0) return Caller::kFfmpeg;
  }
  return Caller::kFrei0rHost;
}

double SecondsPerUnit(Caller caller) { return caller == Caller::kFfmpeg ? 1e-3 : 1.0; }

// A time this far from 0 is no clip's: it is a host's "no timestamp" value
// scaled by its time base. ffmpeg's (INT64_MIN ticks) is at least 4.29e9 s
// away for any time base it allows (1 / INT_MAX s or coarser), GStreamer's
// (2^64 - 1 ns) 1.8e10 s.
constexpr double kMaxClipSeconds = 1e9;

// ffmpeg 5.1 hands the filter both frames in rows of whole 16-pixel steps,
// which frei0r cannot say: only at widths of whole sixteens are they the
// packed rows frei0r promises. And it drops the timestamp of each frame whose
// rows it copies into that layout: any frame a filter made before it, unless
// the width is a multiple of 64 (the widest row alignment of ffmpeg's own
// buffers). Padding to 64 cures both.
constexpr int32_t kFfmpegPackedWidthStep = 16;
// `crop` is the frame's own size, e.g. "854:480", when the filter sees it unpadded.
std::string FfmpegCure(const std::string& crop) {
  return "pad the width to a multiple of 64 before the filter and crop after (-vf "
         "\"pad=w=ceil(iw/64)*64:h=ih:x=0:y=0,frei0r=speckwell:...,crop=" +
         crop + ":0:0\")";
}

// Why this frame cannot be rendered right, if it cannot; `seconds` is NaN
// when the host gave no usable time.
std::optional<std::string> Refusal(const Instance& instance, double seconds) {
  const bool ffmpeg = instance.caller == Caller::kFfmpeg;
  if (ffmpeg && instance.width % kFfmpegPackedWidthStep != 0) {
    return "ffmpeg pads the rows of a frame whose width is not a multiple of 16 pixels, and "
           "frei0r cannot say by how much, so these " +
           std::to_string(instance.width) + "x" + std::to_string(instance.height) +
           " frames are copied through without noise: " +
           FfmpegCure(std::to_string(instance.width) + ":" + std::to_string(instance.height));
  }
  if (std::isnan(seconds) && instance.values[kPhaseSpeed] != 0.0) {
    if (ffmpeg) {
      return "ffmpeg passed no timestamp with the frame (its frei0r filter drops it when it "
             "copies the frame into rows of its own), so phase_speed cannot turn the phase and "
             "the frames are copied through without noise: " +
             FfmpegCure("<width before the pad>:ih") + ", or set phase_speed to 0";
    }
    return std::string(
        "the host passed no usable time with the frame, so phase_speed cannot turn the phase "
        "and the frames are copied through without noise: give the frames timestamps, or set "
        "phase_speed to 0");
  }
  return std::nullopt;
}

void PassUnchanged(const Instance& instance, const uint32_t* inframe, uint32_t* outframe) {
  if (static_cast<const void*>(inframe) != static_cast<void*>(outframe))
    std::memcpy(outframe, inframe, size_t(instance.width) * size_t(instance.height) * 4);
}

host::ControlValues Controls(const Instance& instance, double seconds) {
  host::ControlValues c;
  c.noise_type = instance.kind;
  const double* v = instance.values;
  host::SetAmounts(c, {v[kHue] * kParams[kHue].scale, v[kLightness] * kParams[kLightness].scale,
                       v[kSaturation] * kParams[kSaturation].scale});
  c.grain_size = *host::NearestFixed16(v[kGrainSize] * kParams[kGrainSize].scale);
  const double degrees =
      v[kPhase] * kParams[kPhase].scale + seconds * (v[kPhaseSpeed] * kParams[kPhaseSpeed].scale);
  c.phase =
      host::WrappedPhase16(std::isfinite(degrees) ? degrees : v[kPhase] * kParams[kPhase].scale);
  return c;
}

}  // namespace

extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  info->name = "Speckwell";
  info->author = "Speckwell";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 0;
  info->num_params = kParamCount;
  info->explanation = "Animated noise on hue, lightness and saturation; the phase turns with time";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (info == nullptr || index < 0 || index >= kParamCount) return;
  info->name = kParams[index].name;
  info->type = kParams[index].type;
  info->explanation = kParams[index].explanation;
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  // Rows and the whole frame must fit the plug-in's 32-bit sizes.
  if (width == 0 || height == 0 || width > 0x1FFFFFFFu / 4 ||
      uint64_t(width) * height > uint64_t(0x7FFFFFFF) / 4) {
    std::fprintf(stderr, "speckwell frei0r filter: a %ux%u frame is not usable\n", width, height);
    return nullptr;
  }
  try {
    auto instance = std::make_unique<Instance>();
    instance->width = int32_t(width);
    instance->height = int32_t(height);
    for (int i = 0; i < kParamCount; ++i) instance->values[i] = kParams[i].initial;
    instance->library = std::make_unique<host::PluginLibrary>(host::PluginPathForModule(
        reinterpret_cast<const void*>(&f0r_construct), SPECKWELL_PLUGIN_FROM_MODULE));
    return instance.release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speckwell frei0r filter: %s\n", e.what());
    return nullptr;
  }
}

void f0r_destruct(f0r_instance_t handle) { delete static_cast<Instance*>(handle); }

void f0r_set_param_value(f0r_instance_t handle, f0r_param_t param, int index) {
  auto* instance = static_cast<Instance*>(handle);
  if (instance == nullptr || param == nullptr || index < 0 || index >= kParamCount) return;
  const ParamInfo& info = kParams[index];
  if (info.type == F0R_PARAM_STRING) {
    const char* text = *static_cast<const f0r_param_string*>(param);
    if (text == nullptr) return;
    // An unknown name is refused: the kind stays as it was.
    const auto kind = host::ParseKind(text);
    if (!kind) {
      // At most 64 bytes of it, quoted: a host may pass any string.
      const std::string shown = host::Quoted(std::string_view(text, strnlen(text, 64)));
      std::fprintf(stderr, "speckwell frei0r filter: unknown noise kind %s (kept %s)\n",
                   shown.c_str(), instance->kind_name.c_str());
      return;
    }
    instance->kind = *kind;
    instance->kind_name = host::KindName(*kind);
    return;
  }
  double value = *static_cast<const double*>(param);
  if (std::isnan(value)) return;
  if (info.type == F0R_PARAM_BOOL) {
    value = value >= 0.5 ? 1.0 : 0.0;
  } else if (info.hi > info.lo) {
    value = std::fmin(std::fmax(value, info.lo), info.hi);
  } else if (!std::isfinite(value)) {
    return;
  }
  instance->values[index] = value;
}

void f0r_get_param_value(f0r_instance_t handle, f0r_param_t param, int index) {
  auto* instance = static_cast<Instance*>(handle);
  if (instance == nullptr || param == nullptr || index < 0 || index >= kParamCount) return;
  if (kParams[index].type == F0R_PARAM_STRING) {
    *static_cast<f0r_param_string*>(param) = const_cast<char*>(instance->kind_name.c_str());
  } else {
    *static_cast<double*>(param) = instance->values[index];
  }
}

void f0r_update(f0r_instance_t handle, double time, const uint32_t* inframe, uint32_t* outframe) {
  auto* instance = static_cast<Instance*>(handle);
  if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
  if (!instance->caller) instance->caller = CallerOf(__builtin_return_address(0));
  // Whole microseconds, so that the hosts' slightly different roundings of
  // the same frame time give the same phase.
  const double host_seconds = time * SecondsPerUnit(*instance->caller);
  const double seconds = std::fabs(host_seconds) < kMaxClipSeconds
                             ? std::round(host_seconds * 1e6) / 1e6
                             : std::numeric_limits<double>::quiet_NaN();
  if (const auto refusal = Refusal(*instance, seconds)) {
    Report(*instance, *refusal);
    PassUnchanged(*instance, inframe, outframe);
    return;
  }
  try {
    const bool fixed = instance->values[kFixed] != 0.0;
    auto& effect = instance->effects[fixed ? 1 : 0];
    if (!effect) {
      effect = std::make_unique<host::RgbaEffect>(
          *instance->library, fixed ? host::kFixedMatchName : host::kFloatMatchName);
    }
    const ptrdiff_t row_bytes = ptrdiff_t(instance->width) * 4;
    host::FrameGeometry frame;
    frame.width = instance->width;
    frame.height = instance->height;
    const host::CommandResult result = effect->Render(
        Controls(*instance, std::isnan(seconds) ? 0.0 : seconds), frame,
        {reinterpret_cast<const uint8_t*>(inframe), row_bytes, instance->width, instance->height},
        {reinterpret_cast<uint8_t*>(outframe), row_bytes, instance->width, instance->height});
    if (result.code == 0) return;
    Report(*instance, "render failed with " + host::DescribeResult(result));
  } catch (const std::exception& e) {
    Report(*instance, e.what());
  }
  // The frame passes unchanged rather than leaving the host's buffer unwritten.
  PassUnchanged(*instance, inframe, outframe);
}

}  // extern "C"
