// Tells the host's loader which effects the library holds: the two variants
// of Speckwell and their entry points.
#include <cstdint>

#include "interface/host_interface.h"

namespace speckwell {
namespace {

constexpr const char kDisplayName[] = "$$$/Lumora/Effect/Name/Speckwell=Speckwell";
constexpr const char kCategory[] =
    "$$$/Corvel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain";

// Version numbers of the interface the effect was written against.
constexpr int32_t kInterfaceMajor = 13;
constexpr int32_t kInterfaceMinor = 23;

// The texts are literals, handed to the host as they are: registration
// allocates nothing and cannot fail on its own.
struct EffectRegistration {
  const char* display_name;
  const char* match_name;
  const char* category;
  const char* entry_point;
  uint32_t reserved;
};

constexpr EffectRegistration kRegistrations[] = {
    {kDisplayName, SW_MATCH_NAME_FIXED, kCategory, SW_ENTRY_POINT_FIXED, 0},
    {kDisplayName, SW_MATCH_NAME_FLOAT, kCategory, SW_ENTRY_POINT_FLOAT, 0},
};

}  // namespace
}  // namespace speckwell

extern "C" __attribute__((visibility("default"))) SwError PluginDataEntryFunction(
    void* host, SwRegisterFn register_effect) {
  for (const speckwell::EffectRegistration& r : speckwell::kRegistrations) {
    const SwError result = register_effect(
        host, r.display_name, r.match_name, r.category, r.entry_point, SW_EFFECT_KIND_CODE,
        speckwell::kInterfaceMajor, speckwell::kInterfaceMinor, r.reserved);
    if (result != SW_ERR_NONE) return result;
  }
  return SW_ERR_NONE;
}
