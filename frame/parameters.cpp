// The six controls the effect defines, and the refresh that greys the Grain
// Size control out in the noise kinds that do not use it.
#include <cstdint>
#include <cstring>

#include "core/numeric.h"
#include "frame/effect.h"
#include "interface/host_interface.h"

namespace speckwell {
namespace {

constexpr const char kAcquireFallback[] = "Not able to acquire Lumorix Suite.";
constexpr const char kReleaseFallback[] = "Not able to release Lumorix Suite.";

// Amount sliders (interface/host_interface.h gives their range): 1.0 (16.16) or
// 100 % is a full turn of hue or the whole range of lightness and saturation.
constexpr float kAmountDefault = SW_AMOUNT_DEFAULT;
constexpr float kAmountMaximum = SW_AMOUNT_MAXIMUM;
constexpr uint16_t kAmountPrecision = 1;
constexpr uint16_t kAmountDisplayPercent = 1;

constexpr double kFixedOne = SW_FIXED_ONE;
constexpr double kPercentOfOne = SW_PERCENT_OF_ONE;

// Noise kinds below Grain do not use the Grain Size.
constexpr int32_t kFirstModeUsingGrainSize = MODE_GRAIN;

void ClearRecord(ParamDef& def) { std::memset(&def, 0, sizeof def); }

// The host's text callbacks get the field's capacity and cut a longer
// (translated) name there rather than write past the 32-byte field.
void CopyName(const HostInput* in, ParamDef& def, int32_t text_index) {
  in->utils->copy_text(def.name, sizeof def.name, LookupText(in, text_index));
}

SwError AddParameter(const HostInput* in, const ParamDef& def) {
  return in->add_param(in->instance_ref, -1, &def);
}

// A looked-up text is only shown, never used as a format: it goes in as the
// value of a fixed "%s", so a translation holding '%' prints as it is.
void ShowMessage(const HostInput* in, HostOutput* out, const char* text) {
  out->out_flags |= SW_OUT_FLAG_SHOW_MESSAGE;
  const SwFormatValue value = {SW_FORMAT_TEXT, 0, text};
  in->utils->format_text(out->message, sizeof out->message, "%s", &value, 1);
}

}  // namespace

void DefineAmountSlider(HostInput* in, ParamDef& def, SliderKind kind, int32_t id,
                        int32_t text_index, float default_value, float maximum, uint16_t precision,
                        uint16_t display_flags) {
  def.id = id;
  CopyName(in, def, text_index);
  const double a = default_value;
  const double b = maximum;
  if (kind == SliderKind::Fixed) {
    SwFixedSliderValue& s = def.u.fixed;
    def.type = SW_PARAM_FIXED_SLIDER;
    s.value_text[0] = '\0';
    s.description[0] = '\0';
    s.valid_min = 0;
    s.valid_max = TruncateToInt32(b * kFixedOne);
    s.slider_min = 0;
    s.slider_max = SW_FIXED_ONE;
    s.default_value = TruncateToInt32(a * kFixedOne);
    s.value = s.default_value;
    s.precision = static_cast<int16_t>(precision);
    s.display_flags = static_cast<int16_t>(display_flags);
  } else {
    SwFloatSliderValue& s = def.u.fslider;
    def.type = SW_PARAM_FLOAT_SLIDER;
    s.description[0] = '\0';
    s.valid_min = 0.0f;
    s.slider_min = 0.0f;
    s.slider_max = SW_PERCENT_OF_ONE;
    s.default_value = static_cast<float>(a * kPercentOfOne);
    s.value = s.default_value;
    s.valid_max = static_cast<float>(b * kPercentOfOne);
    s.precision = static_cast<int16_t>(precision);
    s.display_flags = display_flags;
  }
}

// One record serves every addition. It is cleared only before the popup and
// before the angle: the sliders are written over what the previous addition
// left, so the amount sliders keep the popup's flags.
SwError DefineParameters(HostInput* in, HostOutput* out, ParamList /*params*/, SliderKind kind,
                         Layer8* /*output*/) {
  ParamDef def;

  ClearRecord(def);
  def.id = PARAM_NOISE_TYPE;
  def.type = SW_PARAM_POPUP;
  def.flags = SW_PARAM_FLAG_NOTIFY_CHANGE;
  CopyName(in, def, TEXT_NOISE);
  def.u.popup.value = SW_NOISE_DEFAULT;
  def.u.popup.choice_count = SW_NOISE_CHOICES;
  def.u.popup.default_value = SW_NOISE_DEFAULT;
  def.u.popup.choices = LookupText(in, TEXT_NOISE_CHOICES);
  if (SwError code = AddParameter(in, def)) return code;

  const struct {
    int32_t id;
    int32_t text;
  } amounts[] = {{PARAM_HUE, TEXT_HUE},
                 {PARAM_LIGHTNESS, TEXT_LIGHTNESS},
                 {PARAM_SATURATION, TEXT_SATURATION}};
  for (const auto& amount : amounts) {
    DefineAmountSlider(in, def, kind, amount.id, amount.text, kAmountDefault, kAmountMaximum,
                       kAmountPrecision, kAmountDisplayPercent);
    if (SwError code = AddParameter(in, def)) return code;
  }

  SwFixedSliderValue& grain = def.u.fixed;
  def.flags = SW_PARAM_FLAG_CONSTANT;
  def.id = PARAM_GRAIN_SIZE;
  def.type = SW_PARAM_FIXED_SLIDER;
  def.ui_flags = SW_PARAM_UI_DISABLED;  // matches the default noise kind
  CopyName(in, def, TEXT_GRAIN_SIZE);
  grain.value_text[0] = '\0';
  grain.description[0] = '\0';
  grain.default_value = SW_GRAIN_SIZE_DEFAULT;
  grain.value = SW_GRAIN_SIZE_DEFAULT;
  grain.valid_min = 0;
  grain.valid_max = SW_GRAIN_SIZE_MAXIMUM;
  grain.slider_min = 0;
  grain.slider_max = SW_GRAIN_SIZE_SLIDER_MAXIMUM;
  grain.precision = SW_GRAIN_SIZE_PRECISION;
  grain.display_flags = 0;
  if (SwError code = AddParameter(in, def)) return code;

  ClearRecord(def);
  def.id = PARAM_NOISE_PHASE;
  def.type = SW_PARAM_ANGLE;
  CopyName(in, def, TEXT_NOISE_PHASE);
  def.u.angle.value = 0;
  if (SwError code = AddParameter(in, def)) return code;

  out->num_params = PARAM_COUNT;
  return SW_ERR_NONE;
}

SwError RefreshParameterInterface(HostInput* in, HostOutput* out, ParamList params) {
  const int32_t noise_type = params[PARAM_NOISE_TYPE]->u.popup.value;
  const void* suite = nullptr;
  const SwError acquired =
      AcquireSuite(in, out, SW_PARAM_UTILS_SUITE_NAME, SW_PARAM_UTILS_SUITE_VERSION,
                   LookupText(in, TEXT_SUITE_ACQUIRE_FAILED), &suite);
  if (acquired == SW_ERR_NONE && suite != nullptr) {
    ParamDef grain = *params[PARAM_GRAIN_SIZE];
    grain.ui_flags = noise_type < kFirstModeUsingGrainSize ? SW_PARAM_UI_DISABLED : 0u;
    // A failed update leaves the control as it was; nothing to tell the user.
    static_cast<const SwParamUtilsSuite3*>(suite)->update_param_ui(in->instance_ref,
                                                                   PARAM_GRAIN_SIZE, &grain);
  }
  ReleaseSuite(in, out, SW_PARAM_UTILS_SUITE_NAME, SW_PARAM_UTILS_SUITE_VERSION,
               LookupText(in, TEXT_SUITE_RELEASE_FAILED));
  out->out_flags |= SW_OUT_FLAG_REFRESH_UI;
  return SW_ERR_NONE;
}

SwError AcquireSuite(HostInput* in, HostOutput* out, const char* name, uint32_t version,
                     const char* message, const void** suite_slot) {
  if (in->suites != nullptr) {
    // Only the slot tells whether the host has the suite.
    in->suites->acquire(name, static_cast<int32_t>(version), suite_slot);
    if (*suite_slot != nullptr) return SW_ERR_NONE;
  }
  ShowMessage(in, out, message != nullptr ? message : kAcquireFallback);
  return SW_ERR_SUITE_UNAVAILABLE;
}

SwError ReleaseSuite(HostInput* in, HostOutput* out, const char* name, uint32_t version,
                     const char* message) {
  if (in->suites == nullptr) {
    ShowMessage(in, out, message != nullptr ? message : kReleaseFallback);
    return SW_ERR_SUITE_UNAVAILABLE;
  }
  in->suites->release(name, static_cast<int32_t>(version));
  return SW_ERR_NONE;
}

}  // namespace speckwell
