// Frame ranges ("5", "1-48", "1-48x2") and frame-number patterns in file names
// ("shot.####.exr", "shot.%04d.exr").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace speckwell::cli {

// Frames first, first + step, ... up to and including last (when reached).
// Held as three numbers, so a range of any length costs nothing to keep.
struct FrameRange {
  int32_t first = 0;
  int32_t last = 0;
  int32_t step = 1;

  int64_t count() const { return (int64_t(last) - first) / step + 1; }
  int32_t at(int64_t index) const { return int32_t(first + index * step); }
};

// Throws UsageError naming `option` when the text is not "A", "A-B" or "A-BxS"
// with 0 <= A <= B and S >= 1.
FrameRange ParseFrameRange(std::string_view text, std::string_view option = "--frames");

// A file name with at most one frame-number field: a run of '#' (the run's
// length is the zero-padded width) or a printf-like "%d", "%4d", "%04d".
// "%%" stands for a literal '%'. Formatting never goes through printf.
class FramePattern {
 public:
  // Throws UsageError naming `option` for a malformed or repeated field.
  FramePattern(std::string_view path, std::string_view option);

  bool has_field() const { return has_field_; }
  // The path for one frame; for a path without a field, the path itself.
  std::string Format(int32_t frame) const;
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

}  // namespace speckwell::cli
