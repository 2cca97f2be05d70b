/*
 * Parses frame ranges and file name patterns, and builds the path for a frame number. Both parsers
 * go through the text once from left to right and throw a UsageError that quotes the option and
 * the whole text. FramePattern does its parsing in the constructor, so Format only pads the number
 * and joins the pieces.
 */
#include "cli/sequence.h"

#include <charconv>
#include <limits>

#include "cli/errors.h"

namespace speckwell::cli {
namespace {

// Parses a whole non-negative int32 from the front of `text`, advancing it.
std::optional<int32_t> TakeNumber(std::string_view& text) {
  int32_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars would accept a leading minus sign, so the first character must be a digit.
  if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
  auto [stop, ec] = std::from_chars(begin, end, value);
  // A number above 2147483647 ends here, with `text` not advanced.
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(size_t(stop - begin));
  return value;
}

}  // namespace

FrameRange ParseFrameRange(std::string_view text, std::string_view option) {
  const auto fail = [&](const std::string& why) {
    return UsageError(std::string(option) + ": '" + std::string(text) + "' " + why);
  };
  std::string_view rest = text;
  const auto first = TakeNumber(rest);
  if (!first) throw fail("is not a frame range (expected N, A-B or A-BxS)");
  // A lone N is the range N-N with step 1. "1-48x2" becomes {1, 48, 2}, which is 24 frames ending
  // at 47.
  FrameRange range{*first, *first, 1};
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    const auto last = TakeNumber(rest);
    if (!last) throw fail("is not a frame range (expected N, A-B or A-BxS)");
    range.last = *last;
    if (!rest.empty() && rest.front() == 'x') {
      rest.remove_prefix(1);
      const auto step = TakeNumber(rest);
      if (!step) throw fail("is not a frame range (expected N, A-B or A-BxS)");
      if (*step < 1) throw fail("has a step below 1");
      range.step = *step;
    }
  }
  // Catches leftovers such as the "x2" of "5x2": a step is read only after A-B.
  if (!rest.empty()) throw fail("is not a frame range (expected N, A-B or A-BxS)");
  if (range.last < range.first) throw fail("ends before it starts");
  return range;
}

FramePattern::FramePattern(std::string_view path, std::string_view option) : text_(path) {
  const auto fail = [&](const std::string& why) {
    return UsageError(std::string(option) + ": '" + std::string(path) + "' " + why);
  };
  // Literal text goes to the prefix until a field is found, then to the suffix.
  std::string* out = &prefix_;
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if (c == '#') {
      if (has_field_) throw fail("has more than one frame number field");
      size_t j = i;
      while (j < path.size() && path[j] == '#') ++j;
      has_field_ = true;
      width_ = int(j - i);
      zero_pad_ = true;
      out = &suffix_;
      i = j;
    } else if (c == '%') {
      if (i + 1 < path.size() && path[i + 1] == '%') {
        *out += '%';
        i += 2;
        continue;
      }
      size_t j = i + 1;
      bool zero = false;
      // Only the first zero is the padding flag; "%04d" gives zero padding and width 4.
      if (j < path.size() && path[j] == '0') {
        zero = true;
        ++j;
      }
      int width = 0;
      while (j < path.size() && path[j] >= '0' && path[j] <= '9') {
        width = width * 10 + (path[j] - '0');
        // Tested at each digit, so a long run of digits cannot overflow the int.
        if (width > 64) throw fail("has a frame number width above 64");
        ++j;
      }
      if (j >= path.size() || path[j] != 'd') {
        throw fail("has a '%' that is not a frame number field (%d, %04d) or %%");
      }
      if (has_field_) throw fail("has more than one frame number field");
      has_field_ = true;
      width_ = width;
      zero_pad_ = zero;
      out = &suffix_;
      i = j + 1;
    } else {
      *out += c;
      ++i;
    }
  }
}

std::string FramePattern::Format(int32_t frame) const {
  // The prefix then holds the whole path, with each "%%" already turned into "%".
  if (!has_field_) return prefix_;
  std::string digits = std::to_string(frame);
  // Width is a minimum: with "####", 7 becomes "0007" and 12345 stays whole.
  if (int(digits.size()) < width_) {
    digits.insert(0, size_t(width_) - digits.size(), zero_pad_ ? '0' : ' ');
  }
  return prefix_ + digits + suffix_;
}

}  // namespace speckwell::cli
