/*
 * Decides which frames a run covers and which files it reads and writes for them. The constructor
 * settles the list from the given text, the files on disk or a movie's length, and refuses an
 * output name that cannot hold it. Check then finds the input files, records the missing ones for
 * SettleMissing to leave out or hold, and ends in CheckOutputs, which refuses to write onto an
 * input. SourceFrame relies on the runs and the on-disk set that Check fills, so call Check before
 * asking it for held frames.
 */
#include "tool/frame_list.h"

#include <OpenImageIO/imageio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <utility>

#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/memory_budget.h"
#include "plates/messages.h"

namespace fs = std::filesystem;

namespace speckwell::tool {
namespace {

// Frames without input that skip or hold can keep track of, as runs: more
// runs than this would mean a list that is mostly missing.
constexpr size_t kMaxMissingRuns = size_t(1) << 20;

// Ignores case, so "A.GIF" counts. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which a plain char can hold.
bool IsGifName(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".gif";
}

// A cheap first test: a name with none of these characters is not parsed as a pattern. One that
// has them may still turn out to have no field.
bool HasFieldCharacters(const std::string& name) {
  return name.find_first_of("#%@$") != std::string::npos;
}

// The file behind a name, through links; none when nothing is there.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Takes 64-bit numbers so that callers can add or subtract 1 at the ends of the 32-bit range.
std::string RunText(int64_t first, int64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// "4, 6-7" for the frames between those found (ascending), at most 8 runs.
std::string GapsText(const std::vector<int32_t>& found) {
  std::string text;
  int runs = 0;
  for (size_t i = 1; i < found.size(); ++i) {
    if (int64_t(found[i]) - found[i - 1] <= 1) continue;
    // The ninth gap ends the text with ", ..." instead of being listed.
    if (runs++ == 8) return text + ", ...";
    text += (text.empty() ? "" : ", ") + RunText(int64_t(found[i - 1]) + 1, int64_t(found[i]) - 1);
  }
  return text;
}

}  // namespace

// The match is exact and case-sensitive; any other text, the empty one included, is a usage error.
MissingFrames ParseMissingFrames(const std::string& text, ValueNames names) {
  if (text == "error") return MissingFrames::kError;
  if (text == "skip") return MissingFrames::kSkip;
  if (text == "hold") return MissingFrames::kHold;
  throw plates::UsageError(ValueName(names, "missing") + ": " + plates::Quoted(text) +
                           " is not error, skip or hold");
}

// True only for a file that opens, has the expected format and decodes to its last pixel. `why` is
// filled for a file that is there but not done; it stays untouched when the name cannot be looked
// up, so the caller can tell the two apart if it clears the text first.
bool OutputIsDone(const std::string& path, const plates::ReadLimits& limits, std::string* why) {
  const auto say = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  struct stat st {};
  // lstat looks at the name itself, so a link is not followed here. A link is no regular file and
  // passes the size test below, to be refused when opened.
  if (::lstat(path.c_str(), &st) != 0) return false;  // not there: rendered
  if (S_ISREG(st.st_mode) && st.st_size == 0) return say("is empty");
  // Read as an input is, but the name itself must be the file (a link there
  // is replaced, never read through), of the format the tool writes at that
  // name, and every pixel must decode.
  constexpr std::string_view kOption = "--skip-existing";
  const std::string prefix = std::string(kOption) + ": " + plates::Quoted(path) + " ";
  try {
    plates::OpenedImage existing = OpenImage(path, kOption, limits, plates::LinkAtName::kRefuse);
    // The encoder is made only to learn the format that belongs to this name; nothing is written.
    // An image of another format under the right extension therefore counts as not done.
    const std::string expected = CreateEncoder(path, limits.formats)->format_name();
    if (existing.header.format != expected) {
      return say("is a " + existing.header.format + " file, not " + expected);
    }
    // A good header does not prove a whole file: one cut short by an interrupted run can still
    // open, and only decoding the pixels shows it.
    DecodeEveryPixel(existing, kOption);
    return true;
  } catch (const plates::ToolError& e) {
    plates::TakeLibraryMessages();  // what a reader said about the file: the reason covers it
    const std::string text = e.what();
    // The reader's message may already begin with the option and the path. That prefix is dropped
    // so that `why` reads like the short reasons above; a message without it is kept whole.
    return say(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
  } catch (const std::bad_alloc&) {
    return say("cannot be read: its reader ran out of memory");
  }
}

bool OutputIsDone(const std::string& path, std::string* why) {
  return OutputIsDone(path, plates::ReadLimits{{}, plates::DefaultMemoryBudget()}, why);
}

// The sources of the list have a fixed priority: explicit text first, then the sequence's files,
// then the movie's length. With none of them the list stays empty and input and output are single
// plain names.
FrameList::FrameList(const std::string& input, const std::string& output, const std::string& frames,
                     MissingFrames missing, int32_t movie_frames, ValueNames names)
    : input_(input),
      output_(output),
      missing_(missing),
      input_name_(ValueName(names, "input")),
      output_name_(ValueName(names, "output")),
      frames_name_(ValueName(names, "frames")),
      missing_name_(ValueName(names, "missing")) {
  if (!frames.empty()) frames_ = FrameSet::Parse(frames, frames_name_);
  std::error_code ec;
  // A file that exists under the literal name wins, so a picture really called "a#1.png" is read
  // as one file and not as a sequence.
  if (!input_.empty() && HasFieldCharacters(input_) && !fs::exists(input_, ec)) {
    FramePattern pattern(input_, input_name_);
    if (pattern.has_field()) {
      if (!frames_) {
        const std::vector<int32_t> found = pattern.FramesOnDisk(input_name_);
        if (found.empty()) {
          throw plates::UsageError(
              input_name_ + ": " + plates::Quoted(input_) +
              " names a sequence (no such file) of which no frame exists; give "
              "the frames with " +
              frames_name_);
        }
        const FrameRange whole{found.front(), found.back(), 1};
        // Files 1, 2 and 5 make the range 1-5 with 5 - 3 = 2 gaps, shown as "3-4".
        const int64_t gaps = whole.count() - int64_t(found.size());
        found_note_ = "frames " + RangeText(whole) + " found on disk for " + plates::Quoted(input_);
        if (gaps > 0) {
          found_note_ += ", " + std::to_string(gaps) + " missing (" + GapsText(found) + ")";
          found_note_ += missing_ == MissingFrames::kHold
                             ? "; " + missing_name_ + " hold holds them"
                             : "; rendering the " + std::to_string(found.size()) + " that exist";
        }
        // Holding needs the gaps in the list so that they get rendered too; otherwise the list is
        // just the frames found.
        frames_ = missing_ == MissingFrames::kHold ? FrameSet::Of(whole) : FrameSet::Of(found);
      }
      input_pattern_ = std::move(pattern);
    }
  }
  // Movie frames count from 0, so 24 frames become 0-23. A movie of one frame whose output has
  // neither a field nor a .gif ending gets no list and is written to the plain name.
  if (!frames_ && movie_frames > 0) {
    if (FramePattern(output_, output_name_).has_field() || IsGifName(output_)) {
      const FrameRange all{0, movie_frames - 1, 1};
      frames_ = FrameSet::Of(all);
      found_note_ =
          "frames " + RangeText(all) + ": every frame of the movie " + plates::Quoted(input_);
    } else if (movie_frames > 1) {
      throw plates::UsageError(output_name_ + ": " + plates::Quoted(output_) +
                               " names one file for the " + std::to_string(movie_frames) +
                               " frames of the movie " + plates::Quoted(input_) +
                               "; give it a frame number field (#### or %04d), end it in .gif, or "
                               "choose a frame with " +
                               frames_name_ + " (from 0)");
    }
  }
  // From here on there is a list, and the output must have room for it: a numbered name, one GIF
  // for all frames, or a plain name when the list holds a single frame. The field is tried first,
  // so a numbered .gif name gives a file per frame.
  if (!frames_) return;
  FramePattern pattern(output_, output_name_);
  if (pattern.has_field()) {
    output_pattern_ = std::move(pattern);
    // The number is in a folder's name when a '/' follows it.
    folder_per_frame_ = output_pattern_->suffix().find('/') != std::string::npos;
  } else if (IsGifName(output_)) {
    gif_ = true;
  } else if (frames_->count() > 1) {
    throw plates::UsageError(
        output_name_ + ": " + plates::Quoted(output_) +
        " has no frame number field (#### or %04d) for a range of frames; or end "
        "it in .gif");
  }
}

std::optional<int32_t> FrameList::frame(int64_t index) const {
  if (!frames_) return std::nullopt;
  return frames_->at(index);
}

// Without a pattern or without a frame the name is used as given, so the same call serves single
// files, movies and sequences.
std::string FrameList::InputPath(std::optional<int32_t> frame) const {
  return input_pattern_ && frame ? input_pattern_->Format(*frame) : input_;
}

std::string FrameList::OutputPath(std::optional<int32_t> frame) const {
  return output_pattern_ && frame ? output_pattern_->Format(*frame) : output_;
}

// Gives the frame whose file stands in for `frame`, or `frame` itself when it is not recorded as
// missing. With runs 4-4 and 6-7 and files 3, 5 and 8, frame 7 falls in the second run and takes
// 5.
int32_t FrameList::SourceFrame(int32_t frame) const {
  if (missing_runs_.empty() || missing_ != MissingFrames::kHold) return frame;
  // The largest possible second value makes the search pass any run that starts at `frame`, so the
  // run before the result is the last one starting at or before it. This needs the sorted, merged
  // runs that SettleMissing leaves.
  const auto run = std::upper_bound(missing_runs_.begin(), missing_runs_.end(),
                                    std::pair{frame, std::numeric_limits<int32_t>::max()});
  if (run == missing_runs_.begin() || std::prev(run)->second < frame) return frame;
  // Stepping back is valid because SettleMissing has thrown for any run without an earlier file.
  return *std::prev(on_disk_.upper_bound(frame));
}

// May shorten the list under skip, so indices and counts taken before this call can be out of date
// after it.
void FrameList::Check(bool skip_existing, const plates::ReadLimits& limits) {
  InputFiles inputs;
  std::vector<int32_t> kept;  // --missing skip: the frames that stay
  if (!sample()) {
    if (!input_sequence()) {
      // No frame number goes with a single input, so the overlap message later names the file
      // alone.
      if (const auto id = FileIdentity(input_)) inputs[*id] = std::nullopt;
    } else {
      for (int64_t i = 0; i < count(); ++i) {
        const int32_t f = *frame(i);
        const std::string in = InputPath(f);
        const auto id = FileIdentity(in);
        // A missing input does not matter when its output is already complete: the frame is not
        // recorded as missing and stays in the list under skip.
        if (!id && skip_existing && OutputIsDone(OutputPath(f), limits)) {
          if (missing_ == MissingFrames::kSkip) kept.push_back(f);
          continue;
        }
        if (!id) {
          if (missing_ == MissingFrames::kError) {
            throw plates::ToolError(input_name_ + ": " + plates::Quoted(in) + " (frame " +
                                    std::to_string(f) + ") does not exist (" + missing_name_ +
                                    " skip or hold renders without it)");
          }
          // Neighbours join the latest run from either side, so a list counting up or down makes
          // one run: 5 then 6 extends its end, 9 then 8 its start. The sums are 64-bit because the
          // last 32-bit frame plus 1 would overflow. A stepped list such as 1, 3, 5 makes a run
          // per frame, which is what the limit below bounds.
          if (!missing_runs_.empty() && int64_t(missing_runs_.back().second) + 1 == f) {
            missing_runs_.back().second = f;
          } else if (!missing_runs_.empty() && int64_t(missing_runs_.back().first) - 1 == f) {
            missing_runs_.back().first = f;
          } else if (missing_runs_.size() == kMaxMissingRuns) {
            throw plates::ToolError(
                input_name_ + ": " + plates::Quoted(input_) + ": more than " +
                std::to_string(kMaxMissingRuns) +
                " separate runs of frames do not exist; give the frames that do "
                "with " +
                frames_name_);
          } else {
            missing_runs_.emplace_back(f, f);
          }
          continue;
        }
        if (missing_ == MissingFrames::kSkip) kept.push_back(f);
        if (missing_ == MissingFrames::kHold) on_disk_.insert(f);
        // emplace keeps the first entry, so when several frames are links to one file, the message
        // names the first of them.
        inputs.emplace(*id, f);
      }
    }
  }
  if (!missing_runs_.empty()) SettleMissing(kept, inputs);
  // Must come last: SettleMissing may drop frames whose outputs then need no check, and may add
  // held sources that must not be overwritten.
  CheckOutputs(inputs);
}

// Puts the runs in order, then applies the chosen policy. Called only when at least one frame is
// missing, which under the error policy has already thrown.
void FrameList::SettleMissing(const std::vector<int32_t>& kept, InputFiles& inputs) {
  // The list may have come in any order, and merging looks only at the previous run. Sorted, 6-7
  // and 4-5 become 4-7.
  std::sort(missing_runs_.begin(), missing_runs_.end());
  std::vector<std::pair<int32_t, int32_t>> merged;
  int64_t missing = 0;
  for (const auto& run : missing_runs_) {
    if (!merged.empty() && int64_t(merged.back().second) + 1 == run.first) {
      merged.back().second = run.second;
    } else {
      merged.push_back(run);
    }
    // Both ends count: runs 4-4 and 6-7 add 1 and 2, so 3 frames are missing.
    missing += int64_t(run.second) - run.first + 1;
  }
  missing_runs_ = std::move(merged);
  const auto more = [&](size_t shown) {
    return shown < missing_runs_.size() ? ", ... (" + std::to_string(missing) + " frames in all)"
                                        : std::string();
  };
  constexpr size_t kRunsShown = 8;
  std::string runs;
  if (missing_ == MissingFrames::kSkip) {
    if (kept.empty()) {
      throw plates::ToolError(input_name_ + ": " + plates::Quoted(input_) +
                              ": no input file exists for the frames " + frames_->Text());
    }
    // From here on the list holds only the frames that stay, so later indices skip the missing
    // ones.
    frames_ = FrameSet::Of(kept);
    left_out_ = missing;
    for (size_t i = 0; i < std::min(kRunsShown, missing_runs_.size()); ++i) {
      runs += (i > 0 ? ", " : "") + RunText(missing_runs_[i].first, missing_runs_[i].second);
    }
    missing_note_ = missing_name_ + " skip: " + (missing == 1 ? "frame " : "frames ") + runs +
                    more(kRunsShown) + " left out (no input file)";
    return;
  }
  // Held from the nearest earlier frame on disk, also one outside the list.
  try {
    // For the list 10-12 with files 8 and 12, this is what finds frame 8 to hold for 10-11.
    for (const int32_t f : input_pattern_->FramesOnDisk(input_name_)) on_disk_.insert(f);
  } catch (const plates::UsageError&) {
    // The number is in a folder's name: the frames of the list are what is
    // known.
  }
  for (size_t i = 0; i < missing_runs_.size(); ++i) {
    const auto [first, last] = missing_runs_[i];
    // One look-up serves the whole run, since no frame inside it had a file when Check looked. The
    // first file at or after the run's start is found, and the one before it is the source; if
    // there is none before, nothing can be held.
    const auto after = on_disk_.lower_bound(first);
    if (after == on_disk_.begin()) {
      throw plates::ToolError(input_name_ + ": " + plates::Quoted(InputPath(first)) + " (frame " +
                              std::to_string(first) +
                              ") does not exist, and no earlier frame does for " + missing_name_ +
                              " hold to hold");
    }
    const int32_t source = *std::prev(after);
    // A source outside the list is read as well, so it joins the inputs that outputs must not
    // overwrite.
    if (const auto id = FileIdentity(InputPath(source))) inputs.emplace(*id, source);
    if (i < kRunsShown) {
      // Only the first run carries the word "held": "4 held from 3, 6-7 from 5".
      runs += (i > 0 ? ", " : "") + RunText(first, last) + (i == 0 ? " held" : "") + " from " +
              std::to_string(source);
    }
  }
  held_ = missing;
  missing_note_ =
      missing_name_ + " hold: " + (missing == 1 ? "frame " : "frames ") + runs + more(kRunsShown);
}

// Compares files by device and inode, so an output that reaches an input through a link or another
// spelling of the path is still refused. An output that does not exist yet has no identity and
// passes.
void FrameList::CheckOutputs(const InputFiles& inputs) const {
  const auto refuse_overlap = [&](const std::string& out) {
    const auto id = FileIdentity(out);
    const auto found = id ? inputs.find(*id) : inputs.end();
    if (found != inputs.end()) {
      const std::string which =
          found->second ? " of frame " + std::to_string(*found->second) : std::string();
      throw plates::UsageError(output_name_ + ": " + plates::Quoted(out) + " is the input file" +
                               which + "; refusing to write onto it");
    }
  };
  if (!output_pattern_) {
    refuse_overlap(output_);
    plates::CheckOutputFolder(output_, output_name_);
    return;
  }
  if (inputs.empty()) {
    // With no input to protect, only the folder is checked. The first frame speaks for all, as
    // they share one folder unless the number is part of a folder's name.
    if (!folder_per_frame_) plates::CheckOutputFolder(OutputPath(frame(0)), output_name_);
    return;
  }
  // An output can only be an input if it exists: every input does. Outputs
  // that exist are found in their folder rather than by trying every frame.
  if (folder_per_frame_) {
    // The outputs lie in different folders, so there is no single one to list and each name is
    // tried.
    for (int64_t i = 0; i < count(); ++i) refuse_overlap(OutputPath(frame(i)));
    return;
  }
  plates::CheckOutputFolder(OutputPath(frame(0)), output_name_);
  const std::string& prefix = output_pattern_->prefix();
  const size_t slash = prefix.rfind('/');
  // Keeps the slash: the prefix "out/a." gives "out/". The candidates below are then spelled as
  // the pattern spells them, which lets FrameOf match them.
  const std::string folder_text = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_text.empty() ? "." : folder_text, ec)) {
    const std::string candidate = folder_text + entry.path().filename().string();
    const auto n = output_pattern_->FrameOf(candidate);
    // A file numbered outside the list will not be written, so it may be an input.
    if (n && frames_->Contains(*n)) refuse_overlap(candidate);
  }
}

}  // namespace speckwell::tool
