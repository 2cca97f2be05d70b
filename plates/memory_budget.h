// How much memory a run may use: what the machine (or the process's limits)
// has available, or what --max-memory says.
#pragma once

#include <string_view>

namespace speckwell::plates {

// Bytes this process can still allocate without pushing the machine into
// swap or past its own limits: the least of MemAvailable, the control
// group's room and the address-space limit; or what the environment
// variable SPECKWELL_MEMORY_AVAILABLE says (bytes, or e.g. 4G).
double AvailableMemory();

// The budget of a run without --max-memory: half of AvailableMemory(), so
// that the libraries' own buffers and the rest of the machine have room.
double DefaultMemoryBudget();

// Under an address-space limit, makes threads share the C library's memory
// arenas: each thread's own arena reserves 64 MB of address space (128 MB
// while it is made), so a few dozen threads exhaust a limit that the memory
// they use would fit in many times. Called first thing, before threads start.
void FitAllocatorToAddressSpace();

// "4G", "512M", "1.5GiB", "100000": bytes (K, M, G, T are powers of 1024).
// Throws UsageError naming `option` for anything else or for 0.
double ParseByteSize(std::string_view text, std::string_view option);

}  // namespace speckwell::plates
