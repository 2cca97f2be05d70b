// How many cores and threads a host's own work may use: the one rule for the
// tool, the Python module, the host wrappers and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace speckwell::host {

// The cores this process may run on: its affinity mask (which a batch
// system's allocation or taskset narrows), or the hardware threads when the
// mask cannot be read; at least 1. Asked each time, as the mask can change.
int UsableCores();

// SPECKWELL_THREADS as a limit, parsed as the plug-in parses it: N > 0 for at
// most N threads, 0 for no limit (unset, "0" or a value it refuses).
int32_t ThreadLimit();

// The variable's text when it is set but refused (not a whole number), so
// that a program with a user can say so; nothing otherwise.
std::optional<std::string> RefusedThreadLimit();

// Threads for one render's own bands: UsableCores, at most ThreadLimit.
int AllowedThreads();

}  // namespace speckwell::host
