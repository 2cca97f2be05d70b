/*
 * Holds the plug-in in a function-local static, and builds parameter lists whose pointers lead
 * into the object's own records.
 */
#include "support/loaded_plugin.h"

#include <cstring>

namespace speckwell::test {

const host::PluginLibrary& Plugin() {
  static const host::PluginLibrary library(SPECKWELL_PLUGIN_PATH);
  return library;
}

TestParams::TestParams() {
  std::memset(records, 0, sizeof records);
  for (int32_t i = 0; i < PARAM_COUNT; ++i) {
    records[i].id = i;
    pointers[i] = &records[i];
  }
}

}  // namespace speckwell::test
