/*
 * Reads frame lists and numbered file names, and writes both back as text. A FrameSet is held
 * either as ranges (items_ with starts_) or as an explicit list (listed_ with sorted_), and its
 * methods tell the form by which vector is empty. Parse keeps ranges unless their spans overlap,
 * in which case it lists the frames and hands them to Of. A FramePattern is split once, by its
 * constructor, into prefix, number format and suffix. Format joins these, FrameOf reverses Format
 * and confirms by formatting again, and FramesOnDisk puts each entry of a folder through FrameOf.
 */
#include "tool/sequence.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "plates/errors.h"
#include "plates/messages.h"

namespace fs = std::filesystem;

namespace speckwell::tool {
namespace {

constexpr const char* kRangeForms = "is not a frame range (expected N, A-B or A-BxS)";
constexpr const char* kListForms =
    "is not a frame list (expected items N, A-B or A-BxS, separated by commas)";

// Items that overlap are listed to drop repeats: at most this many frames
// (4 MB), which no shot comes near.
constexpr int64_t kMaxListedFrames = int64_t(1) << 20;

// kNone leaves the text where it was. kTooLarge has already moved past the digits and set
// `spelled`, so that the message can show the number.
enum class Number { kOk, kNone, kTooLarge };

// A whole number, optionally negative, from the front of `text`, advancing it.
Number TakeNumber(std::string_view& text, bool allow_sign, int64_t& value,
                  std::string_view& spelled) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const char* digits = allow_sign && begin != end && *begin == '-' ? begin + 1 : begin;
  if (digits == end || *digits < '0' || *digits > '9') return Number::kNone;
  const char* stop = digits;
  while (stop != end && *stop >= '0' && *stop <= '9') ++stop;
  spelled = std::string_view(begin, size_t(stop - begin));
  text.remove_prefix(spelled.size());
  const auto [parsed, ec] = std::from_chars(begin, stop, value);
  // from_chars fails only beyond 64 bits, so the frame limits need their own test: 3000000000
  // parses but is too large.
  if (ec != std::errc() || parsed != stop || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return Number::kTooLarge;
  }
  return Number::kOk;
}

}  // namespace

FrameRange ParseFrameRange(std::string_view text, std::string_view option) {
  const auto fail = [&](const std::string& why) {
    return plates::UsageError(std::string(option) + ": " + plates::Quoted(text) + " " + why);
  };
  std::string_view rest = text;
  const auto take = [&](bool allow_sign) {
    int64_t value = 0;
    std::string_view spelled;
    switch (TakeNumber(rest, allow_sign, value, spelled)) {
      case Number::kNone:
        throw fail(kRangeForms);
      case Number::kTooLarge:
        throw fail("has " + std::string(spelled) +
                   ", too large for a frame number (-2147483648 to 2147483647)");
      case Number::kOk:
        break;
    }
    return int32_t(value);
  };
  FrameRange range;
  // A lone number is a range of one frame. The sign is taken with the number, so in "-5-5" the
  // second '-' is the separator, and "5--3" runs from 5 down to -3.
  range.first = range.last = take(true);
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    range.last = take(true);
    // A step is looked for only after A-B; "5x2" leaves "x2" over and fails at the end.
    if (!rest.empty() && rest.front() == 'x') {
      rest.remove_prefix(1);
      const int32_t step = take(false);
      // A zero step must not get through, since FrameRange divides by it.
      if (step < 1) throw fail("has a step below 1");
      range.step = step;
    }
    // "10-1x3" gets step -3 and walks 10, 7, 4, 1.
    if (range.last < range.first) range.step = -range.step;
  }
  if (!rest.empty()) throw fail(kRangeForms);
  return range;
}

std::string RangeText(const FrameRange& range) {
  std::string text = std::to_string(range.first);
  if (range.last == range.first) return text;
  text += "-" + std::to_string(range.last);
  // The order of the ends carries the direction, so the step is written without its sign, as
  // ParseFrameRange expects it.
  if (range.step != 1 && range.step != -1) text += "x" + std::to_string(std::abs(range.step));
  return text;
}

std::string RunsText(const std::vector<int32_t>& frames, size_t max_runs) {
  std::string text;
  size_t runs = 0;
  for (size_t i = 0; i < frames.size();) {
    // i is the first place of a run and j its last: 5, 6, 7, 12 gives i = 0, j = 2 and "5-7", then
    // a run of one.
    size_t j = i;
    while (j + 1 < frames.size() && int64_t(frames[j + 1]) == int64_t(frames[j]) + 1) ++j;
    // Tested once another run is known to exist, so exactly `max_runs` runs end without the dots.
    if (runs == max_runs) {
      text += ", ...";
      break;
    }
    if (!text.empty()) text += ", ";
    text += std::to_string(frames[i]);
    if (j > i) text += "-" + std::to_string(frames[j]);
    ++runs;
    i = j + 1;
  }
  return text;
}

FrameSet FrameSet::Parse(std::string_view text, std::string_view option) {
  FrameSet set;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string_view item = text.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    // Catches an empty text, "1,,3" and a trailing comma, so that the message describes a list and
    // not a single range.
    if (item.empty()) {
      throw plates::UsageError(std::string(option) + ": " + plates::Quoted(text) + " " +
                               kListForms);
    }
    set.items_.push_back(ParseFrameRange(item, option));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  // Sorted as a copy, because items_ must keep the order in which the frames are walked.
  std::vector<FrameRange> by_low = set.items_;
  std::sort(by_low.begin(), by_low.end(),
            [](const FrameRange& a, const FrameRange& b) { return a.low() < b.low(); });
  bool overlap = false;
  int64_t total = 0;
  for (size_t i = 0; i < by_low.size(); ++i) {
    // With the items sorted by low end, comparing neighbours finds an overlap if there is one. It
    // compares spans, not frames: "1-9x2,2-10x2" shares no frame but is still listed.
    overlap = overlap || (i > 0 && by_low[i].low() <= by_low[i - 1].high());
    total += by_low[i].count();
  }
  if (overlap) {
    if (total > kMaxListedFrames) {
      throw plates::UsageError(
          std::string(option) + ": " + plates::Quoted(text) + " has items that overlap and " +
          std::to_string(total) + " frames; overlapping items may hold at most " +
          std::to_string(kMaxListedFrames) + " (give items that do not overlap)");
    }
    std::vector<int32_t> all;
    all.reserve(size_t(total));
    for (const FrameRange& item : set.items_) {
      for (int64_t i = 0; i < item.count(); ++i) all.push_back(item.at(i));
    }
    // Of returns a set with items_ empty. "1-5,3-7" lists ten frames here and keeps 1 to 7.
    return Of(all);
  }
  set.Index();
  return set;
}

FrameSet FrameSet::Of(const std::vector<int32_t>& frames) {
  FrameSet set;
  // Each frame once, where it first appears.
  std::vector<std::pair<int32_t, size_t>> order;
  order.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) order.emplace_back(frames[i], i);
  // Pairs sort by frame and then by place, so the first of equal frames is its first occurrence.
  // For 5, 3, 5 the places kept are 1 and 0.
  std::sort(order.begin(), order.end());
  std::vector<size_t> kept;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) kept.push_back(order[i].second);
  }
  // Back to the order of the input: places 0 and 1, so 5, 3.
  std::sort(kept.begin(), kept.end());
  for (size_t i : kept) set.listed_.push_back(frames[i]);
  set.sorted_ = set.listed_;
  std::sort(set.sorted_.begin(), set.sorted_.end());
  set.count_ = int64_t(set.listed_.size());
  if (!set.sorted_.empty()) {
    set.low_ = set.sorted_.front();
    set.high_ = set.sorted_.back();
  }
  return set;
}

FrameSet FrameSet::Of(const FrameRange& range) {
  FrameSet set;
  set.items_.push_back(range);
  set.Index();
  return set;
}

void FrameSet::Index() {
  count_ = 0;
  // The limits start reversed so that the first item replaces both; with no items they stay
  // reversed.
  low_ = std::numeric_limits<int32_t>::max();
  high_ = std::numeric_limits<int32_t>::min();
  for (const FrameRange& item : items_) {
    // Appends without clearing starts_, so Index must run once per set, after items_ is complete.
    // "1-5,10-12" gives starts 0 and 5 and a count of 8.
    starts_.push_back(count_);
    count_ += item.count();
    low_ = std::min(low_, item.low());
    high_ = std::max(high_, item.high());
  }
}

// There is no bounds check: `index` must lie from 0 to count() - 1.
int32_t FrameSet::at(int64_t index) const {
  if (!listed_.empty() || items_.empty()) return listed_[size_t(index)];
  // The item is the last one starting at or before `index`. With starts 0 and 5, index 6 falls in
  // the second item at offset 1, which is frame 11 of "1-5,10-12".
  const size_t item =
      size_t(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
  return items_[item].at(index - starts_[item]);
}

bool FrameSet::Contains(int64_t frame) const {
  if (!items_.empty() && listed_.empty()) {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const FrameRange& item) { return item.Contains(frame); });
  }
  // The bounds come first because the search casts to 32 bits, where a larger number could turn
  // into a frame of the set.
  return frame >= std::numeric_limits<int32_t>::min() &&
         frame <= std::numeric_limits<int32_t>::max() &&
         std::binary_search(sorted_.begin(), sorted_.end(), int32_t(frame));
}

// Needs 0 <= begin <= end <= count(), which is not checked.
FrameSet FrameSet::Slice(int64_t begin, int64_t end) const {
  if (!listed_.empty() || items_.empty()) {
    return Of(std::vector<int32_t>(listed_.begin() + begin, listed_.begin() + end));
  }
  FrameSet set;
  for (size_t i = 0; i < items_.size(); ++i) {
    // Clips the slice to each item's own places. For [3, 7) of "1-5,10-12" the first item gives
    // places 3 to 5, frames 4-5, and the second 0 to 2, frames 10-11.
    const int64_t from = std::max<int64_t>(begin - starts_[i], 0);
    const int64_t to = std::min<int64_t>(end - starts_[i], items_[i].count());
    if (from < to) set.items_.push_back({items_[i].at(from), items_[i].at(to - 1), items_[i].step});
  }
  set.Index();
  return set;
}

std::string FrameSet::ListText() const {
  std::string text;
  const auto add = [&](const std::string& item) { text += (text.empty() ? "" : ",") + item; };
  if (listed_.empty() && !items_.empty()) {
    for (const FrameRange& item : items_) add(RangeText(item));
    return text;
  }
  // Runs that step by one, up or down.
  for (size_t i = 0; i < listed_.size();) {
    size_t j = i;
    // The last frame has no next one and gets step 0, which makes it a run of its own. Other steps
    // are not gathered: 1, 3, 5 is written frame by frame.
    const int64_t step = i + 1 < listed_.size() ? int64_t(listed_[i + 1]) - listed_[i] : 0;
    if (step == 1 || step == -1) {
      while (j + 1 < listed_.size() && int64_t(listed_[j + 1]) - listed_[j] == step) ++j;
    }
    add(RangeText({listed_[i], listed_[j], int32_t(j > i ? step : 1)}));
    i = j + 1;
  }
  return text;
}

std::optional<FrameRange> FrameSet::single() const {
  // A listed set gives none, even when its frames happen to form one range.
  if (listed_.empty() && items_.size() == 1) return items_.front();
  return std::nullopt;
}

std::string FrameSet::Text(size_t max_runs) const {
  if (!listed_.empty() || items_.empty()) return RunsText(listed_, max_runs);
  std::string text;
  for (size_t i = 0; i < items_.size(); ++i) {
    // Here `max_runs` counts items, each written with its step, whereas a listed set is cut by
    // runs of consecutive frames.
    if (i == max_runs) return text + ", ...";
    text += (i > 0 ? ", " : "") + RangeText(items_[i]);
  }
  return text;
}
FramePattern::FramePattern(std::string_view path, std::string_view option) : text_(path) {
  const auto fail = [&](const std::string& why) {
    return plates::UsageError(std::string(option) + ": '" + std::string(path) + "' " + why);
  };
  // Plain characters go through `out`, which points at prefix_ until field() turns it to suffix_;
  // without a field the whole path ends up in prefix_.
  std::string* out = &prefix_;
  // '@' and "$F" count in the file's own name only: a folder such as
  // user@host, or one the tool makes absolute, keeps them as written.
  const size_t name_start = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  const auto field = [&](int width, size_t next) {
    if (has_field_) throw fail("has more than one frame number field");
    has_field_ = true;
    width_ = width;
    out = &suffix_;
    return next;
  };
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    // Unlike '@', a '#' counts in folder names too. The rest of the path then goes to suffix_,
    // slash included, which FramesOnDisk refuses.
    if (c == '#' || (c == '@' && i >= name_start)) {
      // One character per digit: "####" and "@@@@" pad to 4, "#" and "@" not at all.
      size_t j = i;
      while (j < path.size() && path[j] == c) ++j;
      zero_pad_ = true;
      i = field(int(j - i), j);
    } else if (c == '$' && i >= name_start && path.substr(i, 2) == "$F") {
      // "$F" unpadded, "$F4" padded to 4; "$FOO" is a name, not a field.
      size_t j = i + 2;
      int width = 0;
      while (j < path.size() && path[j] >= '0' && path[j] <= '9') {
        width = width * 10 + (path[j] - '0');
        // Tested at each digit, so a long row of digits cannot overflow `width`.
        if (width > 64) throw fail("has a frame number width above 64");
        ++j;
      }
      if (j < path.size() &&
          (std::isalpha(static_cast<unsigned char>(path[j])) || path[j] == '_')) {
        *out += c;
        // Only the '$' is passed over; the letters after it are read again as plain characters.
        ++i;
        continue;
      }
      zero_pad_ = true;
      i = field(width, j);
    } else if (c == '%') {
      if (i + 1 < path.size() && path[i + 1] == '%') {
        *out += '%';
        i += 2;
        continue;
      }
      size_t j = i + 1;
      bool zero = false;
      // The first 0 is the padding flag and not part of the width: "%04d" pads to 4 with zeros,
      // "%4d" with spaces.
      if (j < path.size() && path[j] == '0') {
        zero = true;
        ++j;
      }
      int width = 0;
      while (j < path.size() && path[j] >= '0' && path[j] <= '9') {
        width = width * 10 + (path[j] - '0');
        if (width > 64) throw fail("has a frame number width above 64");
        ++j;
      }
      if (j >= path.size() || path[j] != 'd') {
        throw fail("has a '%' that is not a frame number field (%d, %04d) or %%");
      }
      zero_pad_ = zero;
      i = field(width, j + 1);
    } else {
      *out += c;
      ++i;
    }
  }
}

std::string FramePattern::Format(int32_t frame) const {
  // prefix_ then holds the whole path with "%%" already turned into '%', so it can differ from
  // text().
  if (!has_field_) return prefix_;
  const bool negative = frame < 0;
  // Widened before it is negated, since -2147483648 has no positive counterpart in 32 bits.
  std::string digits = std::to_string(negative ? -int64_t(frame) : int64_t(frame));
  const size_t width = size_t(width_);
  if (zero_pad_) {
    // As printf's %04d: the sign counts towards the width, zeros follow it.
    const size_t room = width > size_t(negative) ? width - size_t(negative) : 0;
    // For -1 at width 4, room is 3, so "001" and then "-001". The width is a minimum: longer
    // numbers are not cut.
    if (digits.size() < room) digits.insert(0, room - digits.size(), '0');
    if (negative) digits.insert(0, 1, '-');
  } else {
    if (negative) digits.insert(0, 1, '-');
    // Spaces go before the sign, so -1 at width 4 is "  -1".
    if (digits.size() < width) digits.insert(0, width - digits.size(), ' ');
  }
  return prefix_ + digits + suffix_;
}

std::optional<int32_t> FramePattern::FrameOf(std::string_view path) const {
  // The path must be longer than prefix and suffix together, so that they cannot overlap and at
  // least one character is left for the number.
  if (!has_field_ || path.size() <= prefix_.size() + suffix_.size() ||
      path.substr(0, prefix_.size()) != prefix_ ||
      path.substr(path.size() - suffix_.size()) != suffix_) {
    return std::nullopt;
  }
  std::string_view digits =
      path.substr(prefix_.size(), path.size() - prefix_.size() - suffix_.size());
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  // Only the spelling Format gives: "7" is not frame 7 of "####".
  if (Format(int32_t(n)) != path) return std::nullopt;
  return int32_t(n);
}

std::vector<int32_t> FramePattern::FramesOnDisk(std::string_view option) const {
  if (suffix_.find('/') != std::string::npos) {
    throw plates::UsageError(
        std::string(option) + ": " + plates::Quoted(text_) +
        " has its frame number in a folder's name; give the frames with --frames");
  }
  const size_t slash = prefix_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : prefix_.substr(0, slash + 1);
  std::vector<int32_t> frames;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty walk and so no frames, not an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder.empty() ? "." : folder, ec)) {
    // The name is rebuilt from `folder` because FrameOf compares text: for a pattern without a
    // folder, the entry's own path would start with "./".
    if (const auto frame = FrameOf(folder + entry.path().filename().string())) {
      frames.push_back(*frame);
    }
  }
  // A directory is listed in no particular order.
  std::sort(frames.begin(), frames.end());
  return frames;
}

}  // namespace speckwell::tool
