/*
 * Combines the process's CPU affinity with the environment's thread limit, reading both afresh on
 * each call.
 */
#include "host/threads.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/threads.h"

namespace speckwell::host {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown.
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

int32_t ThreadLimit() { return ThreadLimitForVariable(std::getenv(kThreadsVariable)); }

std::optional<std::string> RefusedThreadLimit() {
  const char* text = std::getenv(kThreadsVariable);
  if (text == nullptr || ThreadLimitFromText(text)) return std::nullopt;
  // Copied, because a later change to the environment may invalidate getenv's pointer.
  return std::string(text);
}

int AllowedThreads() {
  return int(speckwell::AllowedThreads(ThreadLimit(), unsigned(UsableCores())));
}

}  // namespace speckwell::host
