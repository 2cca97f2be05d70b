// The tool's check of SPECKWELL_ISA. The plug-in passes over a value it
// cannot use (a library cannot print); a program that can tell its user
// checks the variable first, so that a forced path never silently is another.
#pragma once

#include <string>

namespace speckwell::host {

// What is wrong with `value` as the variable's value (null: unset), in one
// line that names the variable, the value and what may be used; empty when
// it is unset or names a set this processor supports.
std::string IsaVariableProblem(const char* value);

// Throws HostError with IsaVariableProblem of the process's variable.
void CheckIsaVariable();

}  // namespace speckwell::host
