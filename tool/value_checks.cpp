/*
 * Checks numeric option values and turns numbers, word lists and mistyped names into text for
 * error messages. CheckRange formats the offending value and both limits through FormatNumber.
 * NearestNames scores candidates with EditDistance, sorts them and keeps the closest. The
 * functions share no state and can be called in any order.
 */
#include "tool/value_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <utility>
#include <vector>

#include "plates/errors.h"

namespace speckwell::tool {
namespace {

// The number of single-character edits between `a` and `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the edit table is kept: after pass i, row[j] is the distance from the first i
  // characters of `a` to the first j of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's row[j - 1], which the inner loop has already overwritten by the
    // time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

void CheckRange(std::string_view option, double value, double lo, double hi) {
  // Both comparisons are false for NaN, so it falls through to the throw.
  if (value >= lo && value <= hi) return;
  throw plates::UsageError(std::string(option) + ": " + FormatNumber(value) + " is out of range " +
                           FormatNumber(lo) + " to " + FormatNumber(hi));
}

std::string FormatNumber(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) return "?";
  return std::string(buffer.data(), end);
}

std::string OrList(const std::vector<std::string>& words) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) list += i + 1 == words.size() ? " or " : ", ";
    list += words[i];
  }
  return list;
}

std::vector<std::string> NearestNames(std::string_view typed,
                                      const std::vector<std::string>& names) {
  // With no character but dashes, find_first_not_of gives npos; the min turns that into an empty
  // view where substr would throw.
  const std::string_view bare = typed.substr(std::min(typed.find_first_not_of('-'), typed.size()));
  // One slip in a short name, two in a long one, three at most.
  const std::size_t allowed = std::clamp<std::size_t>(bare.size() / 4, 1, 3);
  std::vector<std::pair<std::size_t, std::string>> near;
  // Any one letter is one edit from any other.
  if (bare.size() < 2) return {};
  for (const std::string& name : names) {
    const std::string_view name_bare =
        std::string_view(name).substr(std::min(name.find_first_not_of('-'), name.size()));
    // A start of a name counts as nearest: "--phase" for "--phas".
    const bool start = bare.size() >= 3 && name_bare.substr(0, bare.size()) == bare;
    // The distance is taken with the dashes on, so "-hue" is one edit from "--hue".
    const std::size_t distance = start ? 0 : EditDistance(typed, name);
    if (distance <= allowed) near.emplace_back(distance, name);
  }
  // Stable, so equally near names stay in the order of `names`.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> nearest;
  for (const auto& [distance, name] : near) {
    // The list is sorted, so the first larger distance ends the search: distances 1, 1, 2 give two
    // names.
    if (distance != near.front().first || nearest.size() == 3) break;
    if (std::find(nearest.begin(), nearest.end(), name) == nearest.end()) nearest.push_back(name);
  }
  return nearest;
}

}  // namespace speckwell::tool
