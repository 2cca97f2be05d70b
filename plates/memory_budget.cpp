/*
 * Works out how many bytes a run may plan with. Sizes are doubles, and infinity stands for a limit
 * that is absent or cannot be read, so taking the least of several sources needs no special cases.
 * AvailableMemory combines those sources unless the environment variable overrides them, and
 * DefaultMemoryBudget halves its result. ParseByteSize reads the variable's text and throws on a
 * malformed size.
 */
#include "plates/memory_budget.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "plates/errors.h"
#include "plates/messages.h"

namespace speckwell::plates {
namespace {

constexpr const char* kMemoryVariable = "SPECKWELL_MEMORY_AVAILABLE";

constexpr double kUnknown = std::numeric_limits<double>::infinity();

// A number from the first line of a control-group file; "max" is no limit.
double ReadCgroupValue(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  // A file that is missing or empty fails the extraction and so counts as no limit.
  if (!(file >> word) || word == "max") return kUnknown;
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() ? value : kUnknown;
}

double CgroupRoom() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    // The unified hierarchy's line is "0::" and a path: "0::/a/b" gives /sys/fs/cgroup/a/b, since
    // substr(3) keeps the slash.
    const std::string base = "/sys/fs/cgroup" + line.substr(3);
    const double max = ReadCgroupValue(base + "/memory.max");
    const double current = ReadCgroupValue(base + "/memory.current");
    if (std::isinf(max)) return kUnknown;
    // Usage may stand above the limit, so the room is held at zero or more.
    return std::max(0.0, max - (std::isinf(current) ? 0.0 : current));
  }
  return kUnknown;
}

double MemAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  double kilobytes = 0;
  std::string unit;
  while (meminfo >> name >> kilobytes >> unit) {
    if (name == "MemAvailable:") return kilobytes * 1024.0;
  }
  return kUnknown;
}

}  // namespace

double AvailableMemory() {
  // For tests and for sharing a machine by hand: the memory to plan with.
  if (const char* given = std::getenv(kMemoryVariable); given != nullptr && *given != '\0') {
    // The override is halved like any other: 4G here makes a default budget of 2G.
    return ParseByteSize(given, kMemoryVariable);
  }
  double room = std::min(MemAvailable(), CgroupRoom());
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      room = std::min(room, double(limit.rlim_cur));
    }
  }
  // Nothing known (no /proc): assume a small machine rather than none.
  return std::isinf(room) ? 4.0 * 1024 * 1024 * 1024 : room;
}

void FitAllocatorToAddressSpace() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // The main arena and one more, so that threads do not all queue on one lock.
  mallopt(M_ARENA_MAX, 2);
}

double DefaultMemoryBudget() { return AvailableMemory() / 2.0; }

double ParseByteSize(std::string_view text, std::string_view option) {
  const auto fail = [&] {
    return UsageError(std::string(option) + ": " + Quoted(text) +
                      " is not a size (bytes, or a number with K, M, G or T, e.g. 4G)");
  };
  double value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Requiring a digit first refuses signs, ".5", "inf" and "nan", some of which from_chars would
  // take.
  if (begin == end || !(*begin >= '0' && *begin <= '9')) throw fail();
  // Fixed notation stops at an exponent, so "1e3" leaves "e3", which fails as a unit.
  const auto [stop, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
  if (ec != std::errc()) throw fail();
  std::string unit(stop, end);
  for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
  double scale = 1;
  const std::string units = "KMGT";
  if (!unit.empty() && units.find(unit[0]) != std::string::npos) {
    // "1.5GiB" has G at index 2, so 1.5 * 1024^3 = 1610612736; the "IB" left over is dropped.
    scale = std::pow(1024.0, double(units.find(unit[0]) + 1));
    unit.erase(0, 1);
    if (unit == "IB" || unit == "B") unit.clear();
  } else if (unit == "B") {
    unit.clear();
  }
  if (!unit.empty()) throw fail();
  value *= scale;
  // Checked after scaling: "0.5" is refused, "0.5K" is 512.
  if (!(value >= 1) || !std::isfinite(value)) throw fail();
  return value;
}

}  // namespace speckwell::plates
