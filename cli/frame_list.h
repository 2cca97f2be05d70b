// The frames of a render and the names of their files. A range is walked one
// frame at a time and never listed, so a range of any length costs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/sequence.h"

namespace speckwell::cli {

class FrameList {
 public:
  // `input` empty: the built-in sample. `frames` empty: one still. An input
  // name with '#' or '%' that exists as a file is that still; otherwise it is
  // a pattern. An output name is a pattern only when frames are rendered; an
  // output ending in .gif without a field holds every frame. Throws
  // UsageError for names that cannot work with the frames.
  FrameList(const std::string& input, const std::string& output, const std::string& frames);

  int64_t count() const { return range_ ? range_->count() : 1; }
  // The frame number of the index-th frame; none for a still.
  std::optional<int32_t> frame(int64_t index) const;
  const std::optional<FrameRange>& range() const { return range_; }

  bool sample() const { return input_.empty(); }
  bool input_sequence() const { return input_pattern_.has_value(); }
  bool gif() const { return gif_; }
  std::string InputPath(std::optional<int32_t> frame) const;
  // The file frame `frame` is written to (for a GIF, the GIF).
  std::string OutputPath(std::optional<int32_t> frame) const;
  const std::string& output() const { return output_; }

  // Everything about the names that can be checked before any pixel is
  // rendered: every input of a sequence exists (unless its output does and
  // `skip_existing`), no output of the run is any input of the run (as
  // files: links and other spellings count), output folders are writable.
  void Check(bool skip_existing) const;
  // True when the output folder depends on the frame number, so it is
  // checked when the frame is written.
  bool folder_per_frame() const { return folder_per_frame_; }

 private:
  std::string input_;
  std::string output_;
  std::optional<FrameRange> range_;
  std::optional<FramePattern> input_pattern_;
  std::optional<FramePattern> output_pattern_;
  bool gif_ = false;
  bool folder_per_frame_ = false;
};

}  // namespace speckwell::cli
