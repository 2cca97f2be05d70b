/*
 * Checks the text of the instruction-set variable against the known sets and this processor; any
 * problem comes back as one line, which the process-wide check throws as a HostError.
 */
#include "host/isa_check.h"

#include <cstdlib>
#include <optional>

#include "core/isa.h"
#include "host/plugin_host.h"

namespace speckwell::host {

std::string IsaVariableProblem(const char* value) {
  if (value == nullptr) return "";
  const std::string named = std::string(kIsaVariable) + "='" + value + "'";
  const std::optional<Isa> isa = IsaFromName(value);
  if (!isa) {
    std::string choices;
    // The separator goes in front of each name except the first, so the list has no trailing
    // comma.
    for (Isa set : kEverySet) choices += (choices.empty() ? "" : ", ") + std::string(IsaName(set));
    return named + " names no instruction set (use one of " + choices + ", or leave it unset)";
  }
  if (!IsaSupported(*isa)) {
    return named + ": this processor does not support " + std::string(IsaName(*isa)) +
           " (use baseline or plain, or leave it unset)";
  }
  return "";
}

void CheckIsaVariable() {
  // getenv gives null for an unset variable, which counts as no problem.
  const std::string problem = IsaVariableProblem(std::getenv(kIsaVariable));
  if (!problem.empty()) throw HostError(problem);
}

}  // namespace speckwell::host
