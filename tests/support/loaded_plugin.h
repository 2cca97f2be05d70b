// The plug-in library as the tests load it: the built libspeckwell.so, opened
// once through our host layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "interface/host_interface.h"

namespace speckwell::test {

inline constexpr const char kFixedVariant[] = SW_MATCH_NAME_FIXED;
inline constexpr const char kFloatVariant[] = SW_MATCH_NAME_FLOAT;

// Loaded on first use from SPECKWELL_PLUGIN_PATH, kept for the whole run.
const host::PluginLibrary& Plugin();

// A parameter list of every index, each entry its own zeroed record with its
// index as id.
struct TestParams {
  ParamDef records[PARAM_COUNT];
  ParamDef* pointers[PARAM_COUNT];
  TestParams();
  TestParams(const TestParams&) = delete;
  TestParams& operator=(const TestParams&) = delete;
  ParamList list() { return pointers; }
};

// The bytes of any record, to check that a command wrote nothing into it.
template <typename T>
std::vector<unsigned char> BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  return std::vector<unsigned char>(p, p + sizeof(T));
}

}  // namespace speckwell::test
