// The frames of a render and the names of their files. A range is walked one
// frame at a time and never listed, so a range of any length costs nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plates/image_io.h"
#include "tool/render_settings.h"
#include "tool/sequence.h"

namespace speckwell::tool {

// What a frame whose input file does not exist gets (--missing).
enum class MissingFrames { kError, kSkip, kHold };

// "error", "skip", "hold"; a message names the value in the style of `names`.
MissingFrames ParseMissingFrames(const std::string& text, ValueNames names = ValueNames::kOptions);

// True when `path` holds a finished output: a regular file at the name
// itself (no link followed), in the format the tool writes there, read as an
// input is (`limits`: the formats and the memory budget), every pixel of
// which decodes. Anything else, a pipe or a device included, is rendered
// again without being waited on. `why` gets what is wrong with one that
// exists.
bool OutputIsDone(const std::string& path, const plates::ReadLimits& limits,
                  std::string* why = nullptr);
// The same with the formats read by default and the default memory budget.
bool OutputIsDone(const std::string& path, std::string* why = nullptr);

class FrameList {
 public:
  // `input` empty: the built-in sample. `frames` empty: one still, or for an
  // input pattern the frames found on disk (with kHold, every frame from the
  // first to the last found). An input name with a field's characters that
  // exists as a file is that still; otherwise it is a pattern. An output name is a
  // pattern only when frames are rendered; an output ending in .gif without
  // a field holds every frame. `movie_frames`: the input is a movie of that
  // many frames, all of which (0 to N-1) are rendered when `frames` is empty
  // and the output is a pattern or a GIF. Throws UsageError for names that
  // cannot work with the frames. Messages name the input, output, frames and
  // missing-frame mode in the style of `names`.
  FrameList(const std::string& input, const std::string& output, const std::string& frames,
            MissingFrames missing = MissingFrames::kError, int32_t movie_frames = 0,
            ValueNames names = ValueNames::kOptions);

  int64_t count() const { return frames_ ? frames_->count() : 1; }
  // The frame number of the index-th frame; none for a still.
  std::optional<int32_t> frame(int64_t index) const;
  const std::optional<FrameSet>& frames() const { return frames_; }
  // What the frames found on disk were, for a note; empty with --frames.
  const std::string& found_note() const { return found_note_; }

  bool sample() const { return input_.empty(); }
  bool input_sequence() const { return input_pattern_.has_value(); }
  bool gif() const { return gif_; }
  std::string InputPath(std::optional<int32_t> frame) const;
  // The file frame `frame` is written to (for a GIF, the GIF).
  std::string OutputPath(std::optional<int32_t> frame) const;
  const std::string& output() const { return output_; }

  // Everything about the names that can be checked before any pixel is
  // rendered: every input of a sequence exists (unless its output is done,
  // read under `limits`, and `skip_existing`, or --missing skips or holds it), no output of the run
  // is any input of the run (as files: links and other spellings count), output folders are
  // writable. With kSkip, the frames without input are taken out of the list; with kHold, each is
  // given the nearest earlier frame on disk.
  void Check(bool skip_existing, const plates::ReadLimits& limits);
  // True when the output folder depends on the frame number, so it is
  // checked when the frame is written.
  bool folder_per_frame() const { return folder_per_frame_; }

  // After Check: the frame whose input frame `frame` renders (itself unless
  // it is held), the frames left out and held, and a note that says which.
  int32_t SourceFrame(int32_t frame) const;
  int64_t left_out() const { return left_out_; }
  int64_t held() const { return held_; }
  const std::string& missing_note() const { return missing_note_; }

 private:
  // Every input file of the run, as files, with the frame that reads it.
  using InputFiles = std::map<std::pair<dev_t, ino_t>, std::optional<int32_t>>;
  void SettleMissing(const std::vector<int32_t>& kept, InputFiles& inputs);
  void CheckOutputs(const InputFiles& inputs) const;

  std::string input_;
  std::string output_;
  MissingFrames missing_;
  std::string input_name_, output_name_, frames_name_, missing_name_;  // for messages
  std::optional<FrameSet> frames_;
  std::optional<FramePattern> input_pattern_;
  std::optional<FramePattern> output_pattern_;
  bool gif_ = false;
  bool folder_per_frame_ = false;
  std::string found_note_;
  // Frames without input, as ascending runs [first, last], and the frames on
  // disk that hold them.
  std::vector<std::pair<int32_t, int32_t>> missing_runs_;
  std::set<int32_t> on_disk_;
  int64_t left_out_ = 0;
  int64_t held_ = 0;
  std::string missing_note_;
};

}  // namespace speckwell::tool
