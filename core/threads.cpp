#include "core/threads.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

namespace speckwell {

std::optional<int32_t> ThreadLimitFromText(const char* text) {
  if (text == nullptr) return std::nullopt;
  const size_t length = std::strlen(text);
  // Nine digits always fit in int32_t, so the parse cannot overflow.
  if (length == 0 || length > 9) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text, text + length, value);
  if (error != std::errc() || end != text + length || value < 0) return std::nullopt;
  return value;
}

int32_t ThreadLimitForVariable(const char* value) { return ThreadLimitFromText(value).value_or(0); }

unsigned HardwareThreads() {
  // A constant from then on (the initialisation is thread-safe).
  static const unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
  return threads;
}

unsigned AllowedThreads(int32_t limit, unsigned hardware_threads) {
  unsigned threads = std::max(hardware_threads, 1u);
  if (limit > 0) threads = std::min(threads, static_cast<unsigned>(limit));
  return threads;
}

}  // namespace speckwell
