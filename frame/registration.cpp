// Tells the host's loader which effects the library holds: the two variants
// of Speckwell and their entry points.
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "frame/host_interface.h"

namespace speckwell {
namespace {

constexpr const char kDisplayName[] = "$$$/Lumora/Effect/Name/Speckwell=Speckwell";
constexpr const char kCategory[] =
    "$$$/Corvel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain";

// Version numbers of the interface the effect was written against.
constexpr int32_t kInterfaceMajor = 13;
constexpr int32_t kInterfaceMinor = 23;

struct EffectRegistration {
  std::string display_name;
  std::string match_name;
  std::string category;
  std::string entry_point;
  uint32_t reserved = 0;
};

std::vector<EffectRegistration> BuildRegistrations() {
  std::vector<EffectRegistration> list;
  list.push_back({kDisplayName, "ZOLT Speckwell", kCategory, "FilterMain", 0});
  list.push_back({kDisplayName, "ZOLT Speckwell2", kCategory, "main_new", 0});
  return list;
}

}  // namespace
}  // namespace speckwell

extern "C" __attribute__((visibility("default"))) SwError PluginDataEntryFunction(
    void* host, SwRegisterFn register_effect) {
  // The records live in the heap; running out of it must not throw into the
  // host's loader, which is C.
  try {
    const std::vector<speckwell::EffectRegistration> list = speckwell::BuildRegistrations();
    SwError result = SW_ERR_NONE;
    for (const auto& r : list) {
      if (result != SW_ERR_NONE) break;
      result = register_effect(host, r.display_name.c_str(), r.match_name.c_str(),
                               r.category.c_str(), r.entry_point.c_str(), SW_EFFECT_KIND_CODE,
                               speckwell::kInterfaceMajor, speckwell::kInterfaceMinor,
                               r.reserved);
    }
    return result;
  } catch (const std::bad_alloc&) {
    return SW_ERR_OUT_OF_MEMORY;
  }
}
