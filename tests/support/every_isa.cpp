/*
 * Makes a set's name usable as a googletest name, which may not contain dashes.
 */
#include "support/every_isa.h"

#include <algorithm>

namespace speckwell::test {

std::string IsaTestName(const testing::TestParamInfo<Isa>& info) {
  std::string name(IsaName(info.param));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace speckwell::test
