// The render command: decides everything that holds for a whole frame, puts
// it into one RenderContext and runs the kernel of the chosen noise kind.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "coherent/coherent.h"
#include "core/context.h"
#include "core/numeric.h"
#include "render/driver.h"
#include "render/kernels.h"

namespace speckwell {
namespace {

// A zero downsample denominator divides by zero in double; with IEEE
// arithmetic that is a defined infinity or not-a-number, which every later
// step (TruncateToInt32 included) carries without undefined behaviour.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);

constexpr double kQuarterTurn = SW_QUARTER_TURN;  // exact in double and in float
constexpr float kQuarterTurnF = SW_QUARTER_TURN;
constexpr int32_t kPhaseKeyStep = 13793;
constexpr int32_t kPhaseKeyModulus = 3641352;  // 264 * 13793: keys repeat every 264 quarter turns
constexpr int64_t kTableSeedModulus = 2123366400;  // 360 * 5898240: 360 quarter turns
constexpr uint32_t kBaseSeed = 1357;
constexpr int32_t kGrainLevels[3] = SW_GRAIN_LEVELS;

// Remainder of truncating division, made non-negative.
int64_t WrapModulo(int64_t value, int64_t modulus) {
  int64_t r = value % modulus;
  if (r < 0) r += modulus;
  return r;
}

SwError RunGrainSequence(const RenderContext& context, const HostInput& in, HostOutput* out,
                         const Layer8& input, Layer8& output, double grain_factor) {
  SwError err = GrainNoiseKernel(context, input, output);
  if (err != SW_ERR_NONE) return err;
  SwGrainFunction grain_function = nullptr;
  err = in.utils->get_callback_address(in.instance_ref, in.quality, 1, SW_GRAIN_FUNCTION_SELECTOR,
                                       &grain_function);
  if (err != SW_ERR_NONE) return err;
  // A host that reports success but hands back no function would make the
  // call jump to address zero; refuse it instead.
  if (grain_function == nullptr) return SW_ERR_NO_HOST_FUNCTION;
  err = grain_function(&in, out, grain_factor, kGrainLevels, SW_GRAIN_DEPTH, &output);
  if (err != SW_ERR_NONE) return err;
  return GrainCombineKernel(context, input, output);
}

SwError RunRender(RenderContext& context, const HostInput& in, HostOutput* out, ParamList params,
                  SliderKind kind, Layer8& output) {
  const int32_t mode = params[PARAM_NOISE_TYPE]->u.popup.value;
  const Layer8& input = params[PARAM_INPUT]->u.layer;

  NoiseAmounts amounts;
  if (kind == SliderKind::Fixed) {
    amounts =
        DecodeFixedAmounts(params[PARAM_HUE]->u.fixed.value, params[PARAM_LIGHTNESS]->u.fixed.value,
                           params[PARAM_SATURATION]->u.fixed.value);
  } else {
    amounts = DecodeFloatAmounts(params[PARAM_HUE]->u.fslider.value,
                                 params[PARAM_LIGHTNESS]->u.fslider.value,
                                 params[PARAM_SATURATION]->u.fslider.value);
  }
  const double grain_factor = GrainFactor(in.downsample_x, params[PARAM_GRAIN_SIZE]->u.fixed.value);
  if (mode == MODE_GRAIN) {
    // The combine step adds whole noise-byte steps, each 1/127.5 of the
    // noise range, so the amounts are scaled here once for the frame.
    amounts = ScaleAmounts(amounts, GrainModeScale(grain_factor));
  }
  context.hue_amount = amounts.hue;
  context.saturation_amount = amounts.saturation;
  context.lightness_amount = amounts.lightness;

  // Nothing to add, whatever the mode value: the host copies the layer.
  if (amounts.hue == 0.0f && amounts.lightness == 0.0f && amounts.saturation == 0.0f) {
    return in.utils->copy_layer(in.instance_ref, &input, &output, nullptr, nullptr);
  }

  const PhaseKeys keys = ComputePhaseKeys(params[PARAM_NOISE_PHASE]->u.angle.value);
  for (int i = 0; i < 4; ++i) context.phase_seeds[i] = keys.seeds[i];
  context.phase_fraction = keys.fraction;
  context.base_seed = kBaseSeed;
  context.host_input = &in;

  switch (mode) {
    case MODE_UNIFORM:
      return UniformNoiseKernel(context, input, output);
    case MODE_SQUARED:
      return SquaredNoiseKernel(context, input, output);
    case MODE_GRAIN:
      return RunGrainSequence(context, in, out, input, output, grain_factor);
    case MODE_LINEAR:
    case MODE_SMOOTH:
    case MODE_CUBIC:
    case MODE_COARSE: {
      const TableSeed table = ComputeTableSeed(params[PARAM_NOISE_PHASE]->u.angle.value);
      BuildNoiseTable(table.seed, kQuarterTurnStep, table.fraction, context.noise_table);
      context.grain_scale = CoherentGrainScale(grain_factor);
      if (mode == MODE_LINEAR) return LinearNoiseKernel(context, input, output);
      if (mode == MODE_SMOOTH) return SmoothNoiseKernel(context, input, output);
      if (mode == MODE_CUBIC) return CubicNoiseKernel(context, input, output);
      return CoarseNoiseKernel(context, input, output);
    }
    default:
      // A value that selects no kind writes nothing.
      return SW_ERR_NONE;
  }
}

}  // namespace

double FloorDouble(double x) {
  const double t = static_cast<double>(TruncateToInt32(x));
  // Stepping down in double, not in int32, so that even x below -2^31 (which
  // no phase gives) stays defined.
  if (x < 0.0 && x != t) return t - 1.0;
  return t;
}

NoiseAmounts DecodeFixedAmounts(int32_t hue, int32_t lightness, int32_t saturation) {
  // The hue is rounded once at v * 360 and then scaled exactly; the other two
  // are float(v) / 65536.
  const float hue_turn = static_cast<float>(static_cast<double>(hue) * 360.0);
  NoiseAmounts a;
  a.hue = static_cast<float>(static_cast<double>(hue_turn) * 0x1p-16);
  a.lightness = static_cast<float>(static_cast<double>(static_cast<float>(lightness)) * 0x1p-16);
  a.saturation = static_cast<float>(static_cast<double>(static_cast<float>(saturation)) * 0x1p-16);
  return a;
}

NoiseAmounts DecodeFloatAmounts(double hue, double lightness, double saturation) {
  NoiseAmounts a;
  a.hue = static_cast<float>((hue / 100.0) * 360.0);
  a.lightness = static_cast<float>(lightness / 100.0);
  a.saturation = static_cast<float>(saturation / 100.0);
  return a;
}

double GrainFactor(SwRatio downsample_x, int32_t grain_size) {
  return (static_cast<double>(downsample_x.num) / static_cast<double>(downsample_x.den)) *
         (static_cast<double>(grain_size) * 0x1p-16);
}

double GrainModeScale(double grain_factor) { return ((grain_factor * 0.2) + 1.0) / 127.5; }

NoiseAmounts ScaleAmounts(NoiseAmounts amounts, double scale) {
  NoiseAmounts a;
  a.hue = static_cast<float>(static_cast<double>(amounts.hue) * scale);
  a.lightness = static_cast<float>(static_cast<double>(amounts.lightness) * scale);
  a.saturation = static_cast<float>(static_cast<double>(amounts.saturation) * scale);
  return a;
}

float CoherentGrainScale(double grain_factor) {
  return static_cast<float>(1.0 / ((grain_factor + grain_factor) + 1.0));
}

PhaseKeys ComputePhaseKeys(int32_t phase) {
  const double p = static_cast<double>(phase) / kQuarterTurn;
  // q lies in -365..364 for every 32-bit phase, so k = q * 13793 and the
  // neighbouring sums stay far inside the 32-bit range.
  const int32_t q = TruncateToInt32(FloorDouble(p));
  const int32_t k = TruncateToInt32(static_cast<double>(q) * static_cast<double>(kPhaseKeyStep));
  PhaseKeys keys;
  for (int32_t i = 0; i < 4; ++i) {
    keys.seeds[i] =
        static_cast<uint32_t>(WrapModulo(k + (i - 1) * kPhaseKeyStep, kPhaseKeyModulus));
  }
  keys.fraction = static_cast<float>(p - static_cast<double>(q));
  return keys;
}

TableSeed ComputeTableSeed(int32_t phase) {
  // Taken in float on purpose: just below a whole quarter turn the phase
  // rounds up to it, giving the next quarter turn with a tiny negative fraction.
  const float pf = static_cast<float>(phase) / kQuarterTurnF;
  // Below -32760 degrees the whole quarter turn (-365) times 5898240 does not
  // fit in 32 bits. The product is taken in 64 bits (it is exact there and in
  // double), so those phases get the table of their own quarter turn and the
  // noise animates on without a jump; every phase above gives the same n as a
  // 32-bit truncation would.
  const int64_t n = static_cast<int64_t>(FloorDouble(static_cast<double>(pf))) *
                    static_cast<int64_t>(kQuarterTurnStep);
  TableSeed result;
  result.seed = static_cast<uint32_t>(WrapModulo(n, kTableSeedModulus));
  result.fraction = static_cast<float>(static_cast<int64_t>(phase) - n) / kQuarterTurnF;
  return result;
}

SwError RenderNoise(const HostInput* in, HostOutput* out, ParamList params, SliderKind kind,
                    Layer8* output) {
  return RenderNoiseTuned(in, out, params, kind, output, RenderTuning{});
}

SwError RenderNoiseTuned(const HostInput* in, HostOutput* out, ParamList params, SliderKind kind,
                         Layer8* output, const RenderTuning& tuning) {
  // The context is not cleared: the table and grain_scale are written only by
  // the coherent kinds, and only they read them.
  auto* context = static_cast<RenderContext*>(std::malloc(sizeof(RenderContext)));
  if (context == nullptr) return SW_ERR_OUT_OF_MEMORY;
  context->tuning = tuning;
  const SwError result = RunRender(*context, *in, out, params, kind, *output);
  std::free(context);
  return result;
}

}  // namespace speckwell
