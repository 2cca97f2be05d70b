/*
 * Decides whether a run is a still, a sequence or a GIF, and gives the file names of each frame.
 * The constructor settles this in the range, the two optional patterns and the GIF flag, which the
 * other methods only read. Check, meant to run before rendering, collects the identities of the
 * input files and refuses an output that is one of them.
 */
#include "cli/frame_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <utility>

#include "cli/atomic_write.h"
#include "cli/errors.h"
#include "cli/messages.h"

namespace fs = std::filesystem;

namespace speckwell::cli {
namespace {

bool IsGifName(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".gif";
}

bool HasFieldCharacters(const std::string& name) {
  // Only a hint that the name may hold a frame number; FramePattern decides whether it does.
  return name.find_first_of("#%") != std::string::npos;
}

// The file behind a name, through links; none when nothing is there.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as no file, not just a missing name.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Inode numbers are unique only within one device, so both are needed.
  return std::pair{st.st_dev, st.st_ino};
}

// The position of the last '/' (the end of the folder part), or npos.
size_t FolderEnd(const std::string& path) { return path.rfind('/'); }

}  // namespace

FrameList::FrameList(const std::string& input, const std::string& output,
                     const std::string& frames)
    : input_(input), output_(output) {
  // Comes first because the choices below depend on whether there is a range.
  if (!frames.empty()) range_ = ParseFrameRange(frames);
  std::error_code ec;
  if (!input_.empty() && HasFieldCharacters(input_) && !fs::exists(input_, ec)) {
    FramePattern pattern(input_, "-i");
    if (pattern.has_field()) {
      if (!range_) {
        throw UsageError("-i: " + Quoted(input_) +
                         " names a sequence (no such file); give the frames with --frames");
      }
      input_pattern_ = std::move(pattern);
    }
  }
  if (!range_) return;
  FramePattern pattern(output_, "-o");
  if (pattern.has_field()) {
    // With "out/####/a.png" the suffix is "/a.png", so each frame has a folder of its own.
    output_pattern_ = std::move(pattern);
    // The number is in a folder's name when a '/' follows it.
    folder_per_frame_ = output_pattern_->suffix().find('/') != std::string::npos;
  } else if (IsGifName(output_)) {
    gif_ = true;
  } else if (range_->count() > 1) {
    // A range of one frame gets by with a plain name, since nothing is written to it twice.
    throw UsageError("-o: " + Quoted(output_) +
                     " has no frame number field (#### or %04d) for a range of frames; or end "
                     "it in .gif");
  }
}

std::optional<int32_t> FrameList::frame(int64_t index) const {
  if (!range_) return std::nullopt;
  return range_->at(index);
}

std::string FrameList::InputPath(std::optional<int32_t> frame) const {
  return input_pattern_ && frame ? input_pattern_->Format(*frame) : input_;
}

std::string FrameList::OutputPath(std::optional<int32_t> frame) const {
  return output_pattern_ && frame ? output_pattern_->Format(*frame) : output_;
}

void FrameList::Check(bool skip_existing) const {
  // Every input file of the run, as files, with the frame that reads it.
  std::map<std::pair<dev_t, ino_t>, std::optional<int32_t>> inputs;
  // The built-in sample has no file, which leaves `inputs` empty.
  if (!sample()) {
    if (!input_sequence()) {
      if (const auto id = FileIdentity(input_)) inputs[*id] = std::nullopt;
    } else {
      for (int64_t i = 0; i < count(); ++i) {
        const int32_t f = *frame(i);
        const std::string in = InputPath(f);
        const auto id = FileIdentity(in);
        if (!id) {
          std::error_code ec;
          if (skip_existing && fs::exists(OutputPath(f), ec)) continue;
          throw ToolError("-i: " + Quoted(in) + " (frame " + std::to_string(f) +
                          ") does not exist");
        }
        // When links make several frames read one file, emplace keeps the first, and the refusal
        // names that frame.
        inputs.emplace(*id, f);
      }
    }
  }
  const auto refuse_overlap = [&](const std::string& out) {
    const auto id = FileIdentity(out);
    // An output that does not exist yet has no identity and so cannot be an input.
    const auto found = id ? inputs.find(*id) : inputs.end();
    if (found != inputs.end()) {
      const std::string which =
          found->second ? " of frame " + std::to_string(*found->second) : std::string();
      throw UsageError("-o: " + Quoted(out) + " is the input file" + which +
                       "; refusing to write onto it");
    }
  };
  // A still, a GIF or a single frame under a plain name: there is one output, so one test is
  // enough.
  if (!output_pattern_) {
    refuse_overlap(output_);
    CheckOutputFolder(output_, "-o");
    return;
  }
  // With no input file to protect, only the folder is left to check, and folders that vary by
  // frame wait until their frame is written.
  if (inputs.empty()) {
    if (!folder_per_frame_) CheckOutputFolder(OutputPath(frame(0)), "-o");
    return;
  }
  // An output can only be an input if it exists: every input does. Outputs
  // that exist are found in their folder rather than by trying every frame.
  const FrameRange& r = *range_;
  const auto in_range = [&](int64_t n) {
    // For frames 1 to 10 in steps of 3, 4 passes and 5 does not.
    return n >= r.first && n <= r.last && (n - r.first) % r.step == 0;
  };
  if (folder_per_frame_) {
    // There is no single folder to list here, so every frame's name is tried.
    for (int64_t i = 0; i < count(); ++i) refuse_overlap(OutputPath(frame(i)));
    return;
  }
  const std::string out0 = OutputPath(frame(0));
  CheckOutputFolder(out0, "-o");
  const std::string& prefix = output_pattern_->prefix();
  const std::string& suffix = output_pattern_->suffix();
  const size_t slash = FolderEnd(prefix);
  // The slash is kept so that candidates are spelled just as OutputPath spells them, which the
  // comparison below relies on.
  const std::string folder_text = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_text.empty() ? "." : folder_text, ec)) {
    const std::string candidate = folder_text + entry.path().filename().string();
    // The size test leaves at least one character for the number and comes first, so that the
    // subtraction after it cannot wrap.
    if (candidate.size() <= prefix.size() + suffix.size() || candidate.rfind(prefix, 0) != 0 ||
        candidate.compare(candidate.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string_view digits(candidate);
    // With prefix "out/f" and suffix ".png", "out/f0012.png" leaves "0012". Padding by blanks is
    // stripped next, as from_chars does not skip it.
    digits = digits.substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    int64_t n = 0;
    const auto [end, parse] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole remainder must be a number of this run; being in range also makes the cast to
    // int32_t below lossless.
    if (parse != std::errc() || end != digits.data() + digits.size() || !in_range(n)) continue;
    // Formatting the number again drops other spellings: for a four-digit field "f12.png" parses
    // as 12, but the run writes "f0012.png".
    if (OutputPath(int32_t(n)) != candidate) continue;
    refuse_overlap(candidate);
  }
}

}  // namespace speckwell::cli
