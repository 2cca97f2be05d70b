// How many threads the host lets a render use: SPECKWELL_THREADS, read by the
// plug-in at global setup and by the host's grain filter, through one reader.
#pragma once

#include <cstdint>
#include <optional>

namespace speckwell {

// The environment variable: unset or "0" for every hardware thread, N for at
// most N threads per render.
inline constexpr char kThreadsVariable[] = "SPECKWELL_THREADS";

// The value as a limit: a decimal number of up to nine digits, nothing else
// (no sign, no spaces); 0 for "0". Nothing for any other text.
std::optional<int32_t> ThreadLimitFromText(const char* text);

// The limit of the variable's value (null when unset): ThreadLimitFromText,
// with 0 (every hardware thread) for unset and for a value it refuses. A
// library cannot print, so a bad value is passed over silently here, as a bad
// SPECKWELL_ISA is; a program that can tell its user checks the text first.
int32_t ThreadLimitForVariable(const char* value);

// The processor's hardware threads (at least one). Asked once per process
// and kept: asking the system costs a file read, about 10 microseconds, which
// is a fifth of a small frame's render.
unsigned HardwareThreads();

// The hardware threads a render may count on: hardware_threads, at most
// `limit` when limit > 0, and never fewer than one.
unsigned AllowedThreads(int32_t limit, unsigned hardware_threads);

}  // namespace speckwell
