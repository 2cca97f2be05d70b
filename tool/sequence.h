// Frame lists ("5", "1-48", "1-48x2", "1,5,10-20", "10-1", "-5-5") and
// frame-number patterns in file names ("shot.####.exr", "shot.%04d.exr",
// "shot.@@@@.exr", "shot.$F4.exr").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speckwell::tool {

// Frames first, first + step, ... up to and including last (when reached);
// a descending range has a negative step. Held as three numbers, so a range
// of any length costs nothing to keep.
struct FrameRange {
  int32_t first = 0;
  int32_t last = 0;
  int32_t step = 1;

  int64_t count() const { return (int64_t(last) - first) / step + 1; }
  int32_t at(int64_t index) const { return int32_t(first + index * step); }
  int32_t low() const { return step > 0 ? first : at(count() - 1); }
  int32_t high() const { return step > 0 ? at(count() - 1) : first; }
  bool Contains(int64_t frame) const {
    return frame >= low() && frame <= high() && (frame - first) % step == 0;
  }
};

// "A", "A-B" or "A-BxS" (S >= 1; B below A walks down). Throws UsageError
// naming `option`.
FrameRange ParseFrameRange(std::string_view text, std::string_view option = "--frames");

// "5", "1-48x2", "10-1".
std::string RangeText(const FrameRange& range);

// The frames of a render in order, each once. Ranges that do not overlap are
// walked without being listed, so a list of any length costs nothing; only
// items that overlap are listed (and bounded), to drop the repeats.
class FrameSet {
 public:
  FrameSet() = default;
  // Comma-separated items of ParseFrameRange. Throws UsageError naming `option`.
  static FrameSet Parse(std::string_view text, std::string_view option = "--frames");
  // These frames in this order; none repeated.
  static FrameSet Of(const std::vector<int32_t>& frames);
  static FrameSet Of(const FrameRange& range);

  int64_t count() const { return count_; }
  int32_t at(int64_t index) const;
  int32_t low() const { return low_; }
  int32_t high() const { return high_; }
  bool Contains(int64_t frame) const;
  // The one range this is, if it is one.
  std::optional<FrameRange> single() const;
  // The frames as runs, "1-3, 7, 9-12" (shortened to `max_runs` runs and "...").
  std::string Text(size_t max_runs = 8) const;
  // The frames at places [begin, end) of the walk, as a set of their own.
  FrameSet Slice(int64_t begin, int64_t end) const;
  // Text that Parse reads back as these frames in this order: "1-7x3,10,12-9".
  std::string ListText() const;

 private:
  void Index();

  std::vector<FrameRange> items_;  // walked, when they do not overlap
  std::vector<int64_t> starts_;    // index of each item's first frame
  std::vector<int32_t> listed_;    // otherwise every frame, first occurrence kept
  std::vector<int32_t> sorted_;    // listed_ sorted, for Contains
  int64_t count_ = 0;
  int32_t low_ = 0;
  int32_t high_ = 0;
};

// Frames as runs of consecutive numbers in the given order: "5-7, 12".
std::string RunsText(const std::vector<int32_t>& frames, size_t max_runs = 8);

// A file name with at most one frame-number field: a run of '#' or of '@'
// (the run's length is the zero-padded width), a printf-like "%d", "%4d",
// "%04d", or "$F" / "$F4" (unpadded / padded to 4). '@' and "$F" count only
// in the last component of the path. "%%" stands for a literal '%'. Formatting never goes through
// printf, but pads as it does: the width counts a negative number's sign ("-001").
class FramePattern {
 public:
  // Throws UsageError naming `option` for a malformed or repeated field.
  FramePattern(std::string_view path, std::string_view option);

  bool has_field() const { return has_field_; }
  // The path for one frame; for a path without a field, the path itself.
  std::string Format(int32_t frame) const;
  // The frame whose path `path` is, if any.
  std::optional<int32_t> FrameOf(std::string_view path) const;
  // The frames whose files exist, ascending, found by listing the folder.
  // Throws UsageError naming `option` when the field is in a folder's name.
  std::vector<int32_t> FramesOnDisk(std::string_view option) const;
  const std::string& text() const { return text_; }
  // What comes before and after the frame number.
  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }

 private:
  std::string text_;
  std::string prefix_;
  std::string suffix_;
  bool has_field_ = false;
  int width_ = 0;
  bool zero_pad_ = true;
};

}  // namespace speckwell::tool
