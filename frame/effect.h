// The plug-in frame: command dispatch, parameters, interface refresh.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "interface/host_interface.h"

namespace speckwell {

// The parameter indexes, mode values and slider ranges are interface facts
// (interface/host_interface.h).

// Indexes of the localized texts.
enum TextIndex : int32_t {
  TEXT_ABOUT = 0,
  TEXT_NOISE = 1,
  TEXT_NOISE_CHOICES = 2,
  TEXT_HUE = 3,
  TEXT_LIGHTNESS = 4,
  TEXT_SATURATION = 5,
  TEXT_GRAIN_SIZE = 6,
  TEXT_NOISE_PHASE = 7,
  TEXT_SUITE_ACQUIRE_FAILED = 8,
  TEXT_SUITE_RELEASE_FAILED = 9,
  TEXT_COUNT = 10,
};

SwError EffectEntry(uint32_t command, HostInput* in, HostOutput* out, ParamList params,
                    SliderKind kind, Layer8* output, void* extra);

SwError DefineParameters(HostInput* in, HostOutput* out, ParamList params, SliderKind kind,
                         Layer8* output);
void DefineAmountSlider(HostInput* in, ParamDef& def, SliderKind kind, int32_t id,
                        int32_t text_index, float default_value, float maximum, uint16_t precision,
                        uint16_t display_flags);
SwError RefreshParameterInterface(HostInput* in, HostOutput* out, ParamList params);
SwError AcquireSuite(HostInput* in, HostOutput* out, const char* name, uint32_t version,
                     const char* message, const void** suite_slot);
SwError ReleaseSuite(HostInput* in, HostOutput* out, const char* name, uint32_t version,
                     const char* message);

// The text of string-table entry `index`, through the global data; null when
// there is no global data.
const char* LookupText(const HostInput* in, int32_t index);

}  // namespace speckwell
