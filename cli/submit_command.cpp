#include "cli/submit_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "cli/render_command.h"
#include "cli/slurm.h"
#include "cli/usage.h"
#include "host/threads.h"
#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/memory_budget.h"
#include "plates/messages.h"
#include "plates/plate.h"
#include "tool/frame_list.h"
#include "tool/preset.h"
#include "tool/sequence.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace speckwell::cli {
namespace {

// Everything of one submission lives in <outputs' folder>/.speckwell-jobs/<job id>/.
constexpr std::string_view kJobsFolder = ".speckwell-jobs";
// The submitting process and the later check process meet through these names in the jobs folder,
// so both sides have to use the same constants.
constexpr std::string_view kShotFile = "shot.json";
constexpr std::string_view kTaskScript = "tasks.sh";
constexpr std::string_view kFinalScript = "final.sh";
constexpr std::string_view kFinalLog = "final.log";
constexpr std::string_view kReportText = "report.txt";
constexpr std::string_view kReportJson = "report.json";
constexpr std::string_view kUnreadableFolder = "unreadable";
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// scontrol failing this long in a row while --wait polls: the controller is gone.
constexpr auto kControllerGrace = std::chrono::seconds(60);

// Has to match the task-%a.log that RunSubmit gives sbatch: the array task id is the chunk number,
// so chunk 3 logs to task-3.log and RunCheck finds the file without asking Slurm.
std::string TaskLogName(int64_t chunk) { return "task-" + std::to_string(chunk) + ".log"; }

// One word for a POSIX shell, whatever it holds: inside single quotes only the
// single quote itself needs care.
std::string ShellWord(std::string_view word) {
  // A single quote cannot stand inside single quotes, so it closes the quoted part, adds an
  // escaped quote and opens a new part: it's becomes 'it'\''s'. An empty word becomes '', which
  // the shell still passes as an argument.
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A real path as pattern text: '%' doubled. A '#' cannot be escaped.
std::string PatternText(const fs::path& path, std::string_view option) {
  const std::string text = path.string();
  if (text.find('#') != std::string::npos) {
    throw plates::UsageError(std::string(option) + ": " + plates::Quoted(text) +
                             " holds a '#', which would read as a frame number field; "
                             "give an absolute path without one");
  }
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// A log file name for sbatch, whose %-patterns apply to the whole path: '%'
// doubled. A backslash would turn every pattern off.
std::string LogPath(const fs::path& folder, std::string_view patterns) {
  std::string escaped;
  for (const char c : folder.string()) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  // Only the folder is escaped; `patterns` goes in as it is, so that Slurm expands it. The folder
  // /a/50% with %A/task-%a.log gives /a/50%%/%A/task-%a.log.
  return escaped + "/" + std::string(patterns);
}

// The nodes may start in any folder: patterns are made absolute.
std::string AbsolutePattern(const std::string& text, std::string_view option) {
  // Empty or absolute text comes back untouched. Otherwise only the current folder is escaped,
  // since `text` is a pattern already and its field must survive: in /a/50%, out.####.png becomes
  // /a/50%%/out.####.png.
  if (text.empty() || fs::path(text).is_absolute()) return text;
  return PatternText(fs::current_path(), option) + "/" + text;
}

// Chunk i holds frames i x size to (i + 1) x size - 1 of the list (by place
// in the list); the last chunk may be shorter. Made one at a time: a list may
// hold far more chunks than a cluster takes.
int64_t ChunkCount(const tool::FrameSet& frames, int64_t size) {
  return frames.count() / size + (frames.count() % size != 0 ? 1 : 0);
}
tool::FrameSet ChunkAt(const tool::FrameSet& frames, int64_t size, int64_t i) {
  return frames.Slice(i * size, std::min((i + 1) * size, frames.count()));
}

std::string SystemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// 128 random bits as hex: tells this submission's report from any other.
std::string NewShotId() {
  std::random_device random;
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = random();
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(word >> shift) & 15];
  }
  return id;
}

// Where the frames of a GIF wait for the final job: in the jobs folder.
std::string GifFramesPattern(const fs::path& root, const std::string& gif) {
  return PatternText(root / (fs::path(gif).filename().string() + ".frames"), "-o") +
         "/frame.####.png";
}

// Throws ToolError unless `st` is a folder of this user that no one else may
// write to; `what` names it.
void CheckOwnFolder(const struct stat& st, const std::string& what) {
  if (!S_ISDIR(st.st_mode)) throw plates::ToolError(what + " is not a folder");
  if (st.st_uid != ::geteuid()) {
    throw plates::ToolError(
        what + " belongs to another user; only the submitter's own jobs folder is used");
  }
  if ((st.st_mode & S_IWOTH) != 0) throw plates::ToolError(what + " can be written by every user");
}

// Makes the folder `path` (mode 0700), or takes the one there when it is
// this user's own folder; a link is never followed.
void MakeOwnFolder(const fs::path& path) {
  const std::string what = "the jobs folder " + plates::Quoted(path.string());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw plates::ToolError("cannot make " + what + ": " + SystemText(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw plates::ToolError("cannot make " + what + ": " + SystemText(errno));
  if (S_ISLNK(st.st_mode)) {
    throw plates::ToolError(
        what + " is a symbolic link; submit makes that folder itself (remove the link)");
  }
  CheckOwnFolder(st, what);
}

// Opens `name` in the folder `dir` for reading, never through a link and
// never blocking on a pipe; only a regular file. -1 with errno otherwise.
int OpenRegularAt(int dir, const std::string& name) {
  const int fd =
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// At most the last `limit` bytes of the regular file `name` in `dir`.
std::optional<std::string> ReadTailAt(int dir, const std::string& name, size_t limit) {
  const plates::FileDescriptor file(OpenRegularAt(dir, name));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  const off_t size = st.st_size;
  const off_t start = size > off_t(limit) ? size - off_t(limit) : 0;
  std::string text(size_t(size - start), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(file.get(), text.data() + got, text.size() - got, start + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  text.resize(got);
  return text;
}

// Ascending numbers as runs: "0-7,9" (Slurm's --array list) or "19-24 30".
template <typename Number>
std::string Runs(const std::vector<Number>& numbers, std::string_view separator) {
  std::string list;
  for (size_t i = 0; i < numbers.size();) {
    // j moves from i to the last number of a consecutive run: 4 5 6 9 with a comma as separator
    // gives 4-6 on the first pass and ,9 on the second. A repeated number ends the run, and an
    // empty list gives an empty string.
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!list.empty()) list += separator;
    list += std::to_string(numbers[i]);
    if (j > i) list += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return list;
}

std::string ArrayList(const std::vector<int64_t>& ids) { return Runs(ids, ","); }
std::string FramesText(const std::vector<int32_t>& frames) { return Runs(frames, " "); }

// The shot as the final job and --wait read it back from the jobs folder.
struct Shot {
  std::string shot_id;         // random; the report carries it
  std::string jobs_folder;     // <outputs' folder>/.speckwell-jobs/<job id>
  std::string outputs_real;    // the outputs' folder with the links of submission resolved
  std::string output;          // as the user named it, absolute
  std::string frames_pattern;  // what the tasks write (a GIF's frames: in the jobs folder)
  std::string gif;             // the GIF to assemble, or empty
  int fps = 10;
  tool::FrameSet frames;
  int64_t chunk = 1;
  std::vector<int64_t> submitted;  // chunks the array job renders, = its task ids
  std::string array_job;           // empty when every frame existed
  std::string final_job;
};

ordered_json ShotJson(const Shot& shot) {
  return ordered_json{{"shot_id", shot.shot_id},
                      {"jobs_folder", shot.jobs_folder},
                      {"outputs_real", shot.outputs_real},
                      {"output", shot.output},
                      {"frames_pattern", shot.frames_pattern},
                      {"gif", shot.gif},
                      {"fps", shot.fps},
                      {"frames", shot.frames.ListText()},
                      {"chunk", shot.chunk},
                      {"submitted_chunks", shot.submitted},
                      {"array_job", shot.array_job},
                      {"final_job", shot.final_job}};
}

// shot.json of the jobs folder open as `dir`.
Shot ReadShot(int dir, const fs::path& file) {
  // A shot of a million chunks is a few MB.
  constexpr size_t kMaxShotBytes = size_t(256) << 20;
  const std::optional<std::string> text =
      ReadTailAt(dir, file.filename().string(), kMaxShotBytes + 1);
  if (!text)
    throw plates::ToolError(plates::Quoted(file.string()) +
                            " cannot be read: " + SystemText(errno));
  if (text->size() > kMaxShotBytes)
    throw plates::ToolError(plates::Quoted(file.string()) + " is too large");
  try {
    const ordered_json doc = ordered_json::parse(*text);
    Shot shot;
    shot.shot_id = doc.at("shot_id").get<std::string>();
    shot.jobs_folder = doc.at("jobs_folder").get<std::string>();
    shot.outputs_real = doc.at("outputs_real").get<std::string>();
    shot.output = doc.at("output").get<std::string>();
    shot.frames_pattern = doc.at("frames_pattern").get<std::string>();
    shot.gif = doc.at("gif").get<std::string>();
    shot.fps = doc.at("fps").get<int>();
    shot.frames = tool::FrameSet::Parse(doc.at("frames").get<std::string>());
    shot.chunk = doc.at("chunk").get<int64_t>();
    shot.submitted = doc.at("submitted_chunks").get<std::vector<int64_t>>();
    shot.array_job = doc.at("array_job").get<std::string>();
    shot.final_job = doc.at("final_job").get<std::string>();
    if (shot.chunk < 1) throw plates::ToolError("chunk below 1");
    return shot;
  } catch (const std::exception& e) {
    throw plates::ToolError(plates::Quoted(file.string()) +
                            " is not a shot description: " + e.what());
  }
}

void WriteText(const fs::path& path, const std::string& text, mode_t mode = 0666) {
  plates::AtomicOutput file(path, mode);
  file.Write(text.data(), text.size());
  file.Commit();
}

// The last non-empty line of a task's log in the jobs folder `dir`: usually
// the tool's own error. Only a regular file is read, and only its end.
std::string LastLogLine(int dir, const std::string& log) {
  const std::optional<std::string> tail = ReadTailAt(dir, log, 64 * 1024);
  if (!tail) return "";
  std::string last;
  for (size_t start = 0; start < tail->size();) {
    const size_t end = std::min(tail->find('\n', start), tail->size());
    const std::string line = tail->substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    start = end + 1;
  }
  return last;
}

// The render options as render itself parses and checks them; a bad option
// fails here with render's message, not on the cluster.
struct CheckedRender {
  tool::RenderOptions options;
  // The options again, every value as typed, minus those a task sets itself.
  std::vector<std::string> task_words;
};

CheckedRender ParseRender(const std::vector<std::string>& args) {
  CLI::App parser{"", "speckwell"};
  CheckedRender checked;
  CLI::App* render = AddRenderCommand(parser, checked.options);
  std::vector<std::string> words(args.rbegin(), args.rend());
  words.push_back(kRenderName);
  try {
    parser.parse(words);
  } catch (const CLI::CallForHelp&) {
    throw plates::UsageError(std::string("submit: see speckwell ") + kRenderName +
                             " --help for the render options");
  } catch (const CLI::ParseError& e) {
    // Render's own message, as `speckwell render` gives it for the same options.
    throw plates::UsageError(ParseErrorText(e, parser, render));
  }
  ApplyPresetOption(*render, checked.options);
  tool::CheckRender(checked.options);
  // A dry run and the preset's saving are the submission's, not each task's.
  const std::set<const CLI::Option*> replaced = {
      render->get_option("--input"),   render->get_option("--output"),
      render->get_option("--frames"),  render->get_option("--jobs"),
      render->get_option("--dry-run"), render->get_option("--save-preset")};
  const CLI::Option* preset = render->get_option("--preset");
  for (const CLI::Option* option : render->get_options()) {
    if (option->count() == 0 || replaced.count(option) > 0) continue;
    for (const std::string& value : option->results()) {
      // The nodes start in the jobs folder: the preset is named from the root.
      checked.task_words.push_back(option->get_name() + "=" +
                                   (option == preset ? fs::absolute(value).string() : value));
    }
  }
  return checked;
}

// What every array task runs, its chunk's frames in $frames.
std::string TaskCommand(const fs::path& tool, const fs::path& plugin,
                        const std::vector<std::string>& render_words) {
  std::string command =
      ShellWord(tool.string()) + " --plugin " + ShellWord(plugin.string()) + " " + kRenderName;
  for (const std::string& word : render_words) command += " " + ShellWord(word);
  // The task renders on as many threads as Slurm gave it CPUs.
  return command + " --frames=\"$frames\" --jobs=\"${SLURM_CPUS_PER_TASK:-0}\"";
}

std::string SubmitScript(const fs::path& tool, const fs::path& plugin, const tool::FrameSet& frames,
                         int64_t chunk, const std::vector<int64_t>& submitted,
                         const std::vector<std::string>& render_words) {
  std::string script =
      "#!/bin/sh\n"
      "# One chunk of frames per array task (see shot.json next to this file).\n"
      "case \"$SLURM_ARRAY_TASK_ID\" in\n";
  for (const int64_t i : submitted) {
    script += "  " + std::to_string(i) +
              ") frames=" + ShellWord(ChunkAt(frames, chunk, i).ListText()) + " ;;\n";
  }
  script +=
      "  *) echo \"speckwell: array task $SLURM_ARRAY_TASK_ID is no chunk of this shot\" >&2; "
      "exit 2 ;;\n"
      "esac\n"
      "SPECKWELL_PLUGIN=" +
      ShellWord(plugin.string()) + "\nexport SPECKWELL_PLUGIN\nexec " +
      TaskCommand(tool, plugin, render_words) + "\n";
  return script;
}

// `folder_word` is already a shell word.
std::string FinalScript(const fs::path& tool, const fs::path& plugin,
                        const std::string& folder_word) {
  return "#!/bin/sh\n"
         "# Checks the shot's outputs and writes report.txt (see shot.json).\n"
         "SPECKWELL_PLUGIN=" +
         ShellWord(plugin.string()) + "\nexport SPECKWELL_PLUGIN\n" + "exec " +
         ShellWord(tool.string()) + " --plugin " + ShellWord(plugin.string()) + " " + kCheckName +
         " --job-folder " + folder_word + " --jobs=\"${SLURM_CPUS_PER_TASK:-0}\"\n";
}

// Submits `script` held, makes its jobs folder <root>/<id>/ and keeps the
// script there as `name`. The job cannot start before Release.
std::string SubmitHeld(const fs::path& root, const std::string& script, std::string_view name,
                       std::vector<std::string> options, std::string_view what) {
  const fs::path staged = root / ("." + std::string(name) + "-" + std::to_string(::getpid()));
  WriteText(staged, script);
  options.insert(options.begin(), "--hold");
  std::string id;
  try {
    id = slurm::Submit(options, staged, what);
  } catch (...) {
    fs::remove(staged);
    throw;
  }
  try {
    // A job id that comes again (a cluster made anew) finds its earlier
    // folder: it is taken only when it is this user's own.
    MakeOwnFolder(root / id);
    fs::rename(staged, root / id / name);
  } catch (const fs::filesystem_error& e) {
    slurm::Cancel(id);
    fs::remove(staged);
    throw plates::ToolError("cannot make the jobs folder " + plates::Quoted((root / id).string()) +
                            ": " + e.code().message());
  } catch (...) {
    slurm::Cancel(id);
    std::error_code ignored;
    fs::remove(staged, ignored);
    throw;
  }
  return id;
}

// Waits until the job has ended; the controller keeps ended jobs for a while
// and then forgets them, which also means ended.
std::string WaitForEnd(const std::string& job) {
  auto failing_since = std::chrono::steady_clock::time_point::max();
  for (;;) {
    try {
      const std::optional<std::string> state = slurm::JobState(job);
      if (!state) return "ENDED";
      if (slurm::IsEnded(*state)) return *state;
      failing_since = std::chrono::steady_clock::time_point::max();
    } catch (const plates::ToolError&) {
      const auto now = std::chrono::steady_clock::now();
      if (failing_since == std::chrono::steady_clock::time_point::max()) failing_since = now;
      if (now - failing_since > kControllerGrace) throw;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// --wait: the final job's report once it has ended; 0 when every frame is there.
// Only a report that carries this submission's shot id is its report: an
// earlier job of the same id (a cluster made anew) may have left one.
int WaitForReport(const std::string& final_job, const fs::path& job_folder,
                  const std::string& shot_id) {
  const std::string state = WaitForEnd(final_job);
  std::ifstream report_json(job_folder / kReportJson);
  const ordered_json report = ordered_json::parse(report_json, nullptr, false);
  if (!report_json.is_open() || report.is_discarded() || !report.is_object() ||
      report.value("shot_id", "") != shot_id) {
    throw plates::ToolError("the final job " + final_job + " ended (" + state +
                            ") without writing its report; see " +
                            plates::Quoted((job_folder / kFinalLog).string()));
  }
  std::ifstream text(job_folder / kReportText);
  std::fputs(std::string(std::istreambuf_iterator<char>(text), {}).c_str(), stdout);
  return report.contains("complete") && report["complete"] == true ? 0 : plates::kExitFailure;
}

// --dry-run: what RunSubmit would submit, from the same values it submits.
std::string SubmitPlan(const Shot& shot, const tool::FrameSet& range,
                       const std::vector<std::string>& common, const std::string& task_command,
                       const fs::path& root) {
  std::string text = "dry run: every check passes; nothing is submitted or written\n";
  text += "frames: " + range.ListText() + " (" + std::to_string(range.count()) + "), " +
          std::to_string(ChunkCount(range, shot.chunk)) + " chunks of at most " +
          std::to_string(shot.chunk) + "\n";
  if (!shot.submitted.empty()) {
    text += "array job: " + std::to_string(shot.submitted.size()) +
            " tasks, --array=" + ArrayList(shot.submitted) + "\n";
    for (const int64_t i : shot.submitted) {
      text += "  task " + std::to_string(i) + ": frames " +
              ChunkAt(range, shot.chunk, i).ListText() + "\n";
    }
    text += "task command (frames=the task's frames): " + task_command + "\n";
  } else {
    text += "array job: none, every frame exists\n";
  }
  text += "final job: checks every output and writes the report";
  text += shot.gif.empty() ? "\n" : ", then assembles " + plates::Quoted(shot.gif) + "\n";
  text += "sbatch options:";
  for (const std::string& option : common) text += " " + option;
  text +=
      "\njobs folder: " + plates::Quoted((root / "<job id>").string()) + ", made at submission\n";
  return text;
}

}  // namespace

CLI::App* AddSubmitCommand(CLI::App& app, SubmitOptions& o) {
  CLI::App* cmd = app.add_subcommand(
      kSubmitName,
      "Render a frame sequence on a Slurm cluster in chunks: submit --chunk N -- <render options>");
  cmd->add_option("--scheduler", o.scheduler, "The cluster's scheduler")
      ->default_val("slurm")
      ->check(CLI::IsMember({"slurm"}));
  cmd->add_option("--chunk", o.chunk, "Frames per array task")
      ->required()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--partition", o.partition, "Partition of every job (default: the cluster's)");
  cmd->add_option("--cpus-per-task", o.cpus_per_task,
                  "CPUs, and render threads, per task (default: the render's --jobs, else one "
                  "per frame of a chunk)")
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--wait", o.wait,
                "Wait for the final job; exit status 1 unless every frame is there");
  cmd->add_flag("--dry-run", o.dry_run,
                "Make every check and print the chunks, tasks, jobs folder and task command "
                "that would be submitted; submit and write nothing");
  cmd->add_option("render-options", o.render_args, "The render command's options, after --");
  return cmd;
}

int RunSubmit(const SubmitOptions& s, const fs::path& plugin) {
  if (s.render_args.empty()) {
    throw plates::UsageError(
        "submit: give the render options after --, e.g. speckwell submit --chunk 8 -- "
        "-i shot.####.exr -o out.####.png --frames 1-48");
  }
  const CheckedRender parsed = ParseRender(s.render_args);
  const tool::RenderOptions& r = parsed.options;

  if (r.frames.empty())
    throw plates::UsageError(
        "submit: the render options need --frames; a cluster renders frame ranges");
  const tool::FrameSet range = tool::FrameSet::Parse(r.frames);
  const bool gif = tool::WritesAnimatedGif(r);
  const std::string output = AbsolutePattern(r.output, "-o");
  const tool::FramePattern output_pattern(output, "-o");
  if (!gif && !output_pattern.has_field()) {
    throw plates::UsageError(
        "-o: " + plates::Quoted(r.output) +
        " names one file; submit renders a frame pattern (####, %04d) or a .gif");
  }
  const fs::path folder = fs::path(output_pattern.Format(range.at(0))).parent_path();
  if (fs::path(output_pattern.Format(0)).parent_path() !=
      fs::path(output_pattern.Format(1)).parent_path()) {
    throw plates::UsageError("-o: " + plates::Quoted(r.output) +
                             " has its frame number field in a folder's name; submit needs every "
                             "frame in one folder");
  }
  const fs::path root = folder / kJobsFolder;
  if (root.string().find('\\') != std::string::npos) {
    throw plates::UsageError(
        "-o: the folder " + plates::Quoted(folder.string()) +
        " has a backslash in its path, which Slurm's log file names cannot hold");
  }

  Shot shot;
  shot.shot_id = NewShotId();
  shot.output = output;
  shot.frames = range;
  shot.chunk = s.chunk;
  shot.fps = r.fps;
  if (gif) {
    shot.gif = output_pattern.Format(0);
    shot.frames_pattern = GifFramesPattern(root, shot.gif);
  } else {
    shot.frames_pattern = output;
  }
  const tool::FramePattern frames_pattern(shot.frames_pattern, "-o");
  if (gif && r.skip_existing && tool::OutputIsDone(shot.gif)) {
    std::printf("nothing to submit: %s exists\n", plates::Quoted(shot.gif).c_str());
    return 0;
  }
  // Array task ids run below the cluster's MaxArraySize: a list of more
  // chunks is refused before any chunk is made.
  const int64_t chunk_count = ChunkCount(range, s.chunk);
  const int64_t max_array = slurm::MaxArraySize();
  if (chunk_count > max_array) {
    throw plates::UsageError("submit: --chunk " + std::to_string(s.chunk) + " makes " +
                             std::to_string(chunk_count) + " array tasks of " +
                             std::to_string(range.count()) + " frames; the cluster takes at most " +
                             std::to_string(max_array) + " (MaxArraySize): give a larger --chunk");
  }
  // A frame made with other values is rendered again, as render does.
  const tool::OutputMatches matches = tool::RecordedValuesCheck(r);
  for (int64_t i = 0; i < chunk_count; ++i) {
    const tool::FrameSet chunk = ChunkAt(range, s.chunk, i);
    bool missing = !r.skip_existing;
    for (int64_t k = 0; k < chunk.count() && !missing; ++k) {
      const std::string frame = frames_pattern.Format(chunk.at(k));
      missing = !tool::OutputIsDone(frame) || (!gif && !matches(frame, chunk.at(k)));
    }
    if (missing) shot.submitted.push_back(i);
  }
  if (shot.submitted.empty() && !gif) {
    std::printf("nothing to submit: every frame of %s exists\n", plates::Quoted(output).c_str());
    return 0;
  }

  const fs::path tool = fs::read_symlink("/proc/self/exe");
  const fs::path plugin_path = fs::absolute(plugin);
  // The final job gets as many CPUs as a task: it reads every frame.
  const int cpus = s.cpus_per_task > 0
                       ? s.cpus_per_task
                       : (r.jobs > 0 ? r.jobs : int(std::min<int64_t>(s.chunk, range.count())));
  std::vector<std::string> common = {"--chdir=" + root.string(),
                                     "--cpus-per-task=" + std::to_string(cpus)};
  if (!s.partition.empty()) common.push_back("--partition=" + s.partition);
  std::vector<std::string> task_words = parsed.task_words;
  if (!r.input.empty()) task_words.push_back("--input=" + AbsolutePattern(r.input, "-i"));
  task_words.push_back("--output=" + shot.frames_pattern);
  const auto note_shared_storage = [&] {
    plates::Notice("the cluster's nodes must reach " + plates::Quoted(folder.string()) +
                   " and the inputs at these same paths (shared storage)");
  };
  if (s.dry_run || r.dry_run) {
    note_shared_storage();
    std::string plan =
        SubmitPlan(shot, range, common, TaskCommand(tool, plugin_path, task_words), root);
    if (!r.save_preset.empty()) {
      plan += "preset: would be saved to " + plates::Quoted(r.save_preset) + "\n";
    }
    std::fputs(plan.c_str(), stdout);
    return 0;
  }
  if (!r.save_preset.empty()) tool::SavePreset(r, r.save_preset);

  // The jobs folder is made here, never taken over: whoever controls it
  // controls what the final job does.
  MakeOwnFolder(root);
  if (gif) MakeOwnFolder(fs::path(frames_pattern.Format(0)).parent_path());
  std::error_code error;
  shot.outputs_real = fs::canonical(folder, error).string();
  if (error) {
    throw plates::ToolError("cannot resolve the folder " + plates::Quoted(folder.string()) + ": " +
                            error.message());
  }
  note_shared_storage();

  std::string first_job;
  bool released = false;
  try {
    fs::path job_folder;
    if (!shot.submitted.empty()) {
      std::vector<std::string> options = common;
      options.insert(options.end(),
                     {"--job-name=speckwell", "--array=" + ArrayList(shot.submitted),
                      "--output=" + LogPath(root, "%A/task-%a.log"), "--open-mode=append"});
      shot.array_job = SubmitHeld(
          root, SubmitScript(tool, plugin_path, range, s.chunk, shot.submitted, task_words),
          kTaskScript, options, "array job");
      first_job = shot.array_job;
      job_folder = root / shot.array_job;
      WriteText(job_folder / kFinalScript,
                FinalScript(tool, plugin_path, ShellWord(job_folder.string())));
      std::vector<std::string> final_options = common;
      final_options.insert(final_options.end(),
                           {"--job-name=speckwell-check", "--dependency=afterany:" + shot.array_job,
                            "--output=" + LogPath(root / shot.array_job, kFinalLog)});
      shot.final_job = slurm::Submit(final_options, job_folder / kFinalScript, "final job");
    } else {
      // A GIF whose frames are all there: only the final job, to assemble it.
      std::vector<std::string> final_options = common;
      final_options.insert(final_options.end(),
                           {"--job-name=speckwell-check",
                            "--output=" + LogPath(root, "%j/" + std::string(kFinalLog))});
      // The folder is named after the job, so the script finds it by its id.
      shot.final_job = SubmitHeld(
          root, FinalScript(tool, plugin_path, ShellWord(root.string()) + "/\"$SLURM_JOB_ID\""),
          kFinalScript, final_options, "final job");
      first_job = shot.final_job;
      job_folder = root / shot.final_job;
    }
    shot.jobs_folder = job_folder.string();
    WriteText(job_folder / kShotFile, ShotJson(shot).dump(2) + "\n");
    slurm::Release(first_job);
    released = true;

    if (!shot.array_job.empty()) {
      std::printf("array job %s: chunks %s of %lld frames (frames %s)\n", shot.array_job.c_str(),
                  ArrayList(shot.submitted).c_str(), static_cast<long long>(s.chunk),
                  range.ListText().c_str());
    }
    std::printf("final job %s\njobs folder %s\n", shot.final_job.c_str(),
                job_folder.string().c_str());
    std::fflush(stdout);
    if (!s.wait) return 0;

    return WaitForReport(shot.final_job, job_folder, shot.shot_id);
  } catch (...) {
    // Nothing may run from a half-made submission.
    if (!released) {
      if (!first_job.empty()) slurm::Cancel(first_job);
      if (!shot.final_job.empty()) slurm::Cancel(shot.final_job);
      // Folders made for this submission go again when they stayed empty.
      std::error_code ignored;
      if (gif) fs::remove(fs::path(frames_pattern.Format(0)).parent_path(), ignored);
      fs::remove(root, ignored);
    }
    throw;
  }
}

CLI::App* AddCheckCommand(CLI::App& app, CheckOptions& o) {
  CLI::App* cmd = app.add_subcommand(kCheckName, "Check a submitted shot's outputs");
  cmd->add_option("--job-folder", o.job_folder, "The submission's jobs folder")->required();
  cmd->add_option("-j,--jobs", o.jobs, "Frames read at once (0 = one per core)");
  return cmd;
}

namespace {

// The jobs folder as the final job holds it: each level opened from the one
// above without following a link, each checked to be the submitter's own.
struct JobsFolder {
  fs::path path;     // <outputs>/.speckwell-jobs/<job id>, as submit named it
  fs::path outputs;  // the outputs' folder
  plates::FileDescriptor outputs_dir, root_dir, job_dir;
};

JobsFolder OpenJobsFolder(const fs::path& path) {
  JobsFolder jobs;
  jobs.path = path;
  const fs::path root = path.parent_path();
  const std::string what = "--job-folder: " + plates::Quoted(path.string());
  if (root.filename() != kJobsFolder || path.filename().empty()) {
    throw plates::ToolError(what + " is not a jobs folder that submit made");
  }
  jobs.outputs = root.parent_path();
  jobs.outputs_dir =
      plates::FileDescriptor(::open(jobs.outputs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (jobs.outputs_dir.get() < 0)
    throw plates::ToolError(what + " cannot be opened: " + SystemText(errno));
  const auto open_own = [&](const plates::FileDescriptor& dir, const fs::path& name) {
    plates::FileDescriptor folder(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
      throw plates::ToolError(what + " cannot be opened (" + plates::Quoted(name.string()) + ": " +
                              SystemText(errno) + "; a link is not followed)");
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
      throw plates::ToolError(what + " cannot be read: " + SystemText(errno));
    CheckOwnFolder(st, what + " (" + plates::Quoted(name.string()) + ")");
    return folder;
  };
  jobs.root_dir = open_own(jobs.outputs_dir, kJobsFolder);
  jobs.job_dir = open_own(jobs.root_dir, path.filename());
  return jobs;
}

// Throws ToolError unless every path of the shot lies where submit puts it:
// the frames in the outputs' folder (a GIF's in the jobs folder), the GIF in
// the outputs' folder, and the outputs' folder resolves as it did then.
void CheckShotPlace(const Shot& shot, const JobsFolder& jobs) {
  const std::string what = plates::Quoted((jobs.path / kShotFile).string());
  if (shot.jobs_folder != jobs.path.string()) {
    throw plates::ToolError(what + " describes the jobs folder " +
                            plates::Quoted(shot.jobs_folder) + ", not this one");
  }
  std::error_code error;
  const fs::path real = fs::canonical(jobs.outputs, error);
  if (error || real.string() != shot.outputs_real) {
    throw plates::ToolError("the outputs' folder " + plates::Quoted(jobs.outputs.string()) +
                            " no longer resolves to " + plates::Quoted(shot.outputs_real) +
                            " as at submission; nothing is checked");
  }
  const auto in_outputs = [&](const std::string& file) {
    return fs::path(file).parent_path() == jobs.outputs && !fs::path(file).filename().empty();
  };
  const tool::FramePattern output(shot.output, "output");
  const tool::FramePattern frames(shot.frames_pattern, "frames");
  bool placed;
  if (shot.gif.empty()) {
    placed = shot.frames_pattern == shot.output && frames.has_field() &&
             in_outputs(frames.Format(0)) && in_outputs(frames.Format(1));
  } else {
    placed = in_outputs(shot.gif) && shot.gif == output.Format(0) &&
             shot.frames_pattern == GifFramesPattern(jobs.path.parent_path(), shot.gif);
  }
  if (!placed) throw plates::ToolError(what + " names files outside the folders submit uses");
}

enum class FrameState { kMissing, kUnreadable, kGood };

struct ReadFrames {
  std::vector<FrameState> states;
  std::vector<host::Image8> gif_frames;
};

// Every frame read under render -i's rules, on the CPUs the final job was
// given (reading is most of its time); any failure is an unreadable frame.
ReadFrames ReadShotFrames(const Shot& shot, int frames_dir, int jobs) {
  const tool::FramePattern pattern(shot.frames_pattern, "frames");
  const int64_t expected = shot.frames.count();
  ReadFrames read;
  read.states.assign(size_t(expected), FrameState::kMissing);
  read.gif_frames.resize(shot.gif.empty() ? 0 : size_t(expected));
  const int64_t threads =
      std::clamp<int64_t>(jobs > 0 ? jobs : host::UsableCores(), 1, std::max<int64_t>(expected, 1));
  const plates::ReadLimits limits{plates::FormatPolicy{},
                                  plates::DefaultMemoryBudget() / double(threads)};
  std::atomic<int64_t> next{0};
  const auto read_frames = [&] {
    for (int64_t i; (i = next++) < expected;) {
      const fs::path path = pattern.Format(shot.frames.at(i));
      struct stat st {};
      if (frames_dir < 0 ||
          (::fstatat(frames_dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT)) {
        continue;
      }
      read.states[size_t(i)] = FrameState::kUnreadable;
      try {
        // The frames of a GIF are the tool's own 8-bit straight files: their
        // encoded frame holds the bytes as stored.
        plates::Plate plate = plates::ReadPlate(path, "-o", plates::PlateOptions{}, 0, limits);
        if (!shot.gif.empty()) read.gif_frames[size_t(i)] = plates::EncodePlate(plate).frame;
        read.states[size_t(i)] = FrameState::kGood;
      } catch (...) {
      }
    }
  };
  std::vector<std::jthread> readers;
  for (int64_t t = 1; t < threads; ++t) readers.emplace_back(read_frames);
  read_frames();
  return read;
}

// The folder frames are moved into, made in the jobs folder; -1 when it
// cannot be had without following a link.
plates::FileDescriptor AsideFolder(int job_dir) {
  if (::mkdirat(job_dir, std::string(kUnreadableFolder).c_str(), 0700) != 0 && errno != EEXIST) {
    return plates::FileDescriptor();
  }
  return plates::FileDescriptor(::openat(job_dir, std::string(kUnreadableFolder).c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void WriteReports(const fs::path& folder, const ordered_json& report, const std::string& text) {
  // The text holds lines of the task logs: for the submitter's eyes only.
  // Log lines and names are any bytes: what is not UTF-8 is replaced, not a failure.
  WriteText(folder / kReportJson,
            report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n", 0600);
  WriteText(folder / kReportText, text, 0600);
}

int CheckShot(const Shot& shot, const JobsFolder& jobs, int threads) {
  const fs::path& folder = jobs.path;
  const tool::FramePattern pattern(shot.frames_pattern, "frames");
  const std::set<int64_t> submitted(shot.submitted.begin(), shot.submitted.end());
  // A GIF's frames are in a folder of the jobs folder, the others with the outputs.
  const std::string gif_folder =
      shot.gif.empty() ? "" : fs::path(pattern.Format(0)).parent_path().filename().string();
  const plates::FileDescriptor gif_dir(
      shot.gif.empty() ? -1
                       : ::openat(jobs.root_dir.get(), gif_folder.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int frames_dir = shot.gif.empty() ? jobs.outputs_dir.get() : gif_dir.get();
  ReadFrames read = ReadShotFrames(shot, frames_dir, threads);
  const int64_t expected = shot.frames.count();

  ordered_json failed = ordered_json::array();
  std::string details;
  int64_t done = 0;
  plates::FileDescriptor aside;
  const int64_t chunk_count = ChunkCount(shot.frames, shot.chunk);
  for (int64_t i = 0, place = 0; i < chunk_count; ++i) {
    const tool::FrameSet chunk = ChunkAt(shot.frames, shot.chunk, i);
    std::vector<int32_t> missing, unreadable, kept;
    for (int64_t k = 0; k < chunk.count(); ++k, ++place) {
      const int32_t frame = chunk.at(k);
      if (read.states[size_t(place)] == FrameState::kGood) {
        ++done;
      } else if (read.states[size_t(place)] == FrameState::kMissing) {
        missing.push_back(frame);
      } else {
        // Moved aside, not deleted, so that a rerun with --skip-existing
        // renders the frame again.
        unreadable.push_back(frame);
        if (aside.get() < 0) aside = AsideFolder(jobs.job_dir.get());
        const std::string name = fs::path(pattern.Format(frame)).filename().string();
        if (aside.get() < 0 ||
            ::renameat(frames_dir, name.c_str(), aside.get(), name.c_str()) != 0) {
          kept.push_back(frame);
        }
      }
    }
    if (missing.empty() && unreadable.empty()) continue;
    ordered_json entry{{"chunk", i},
                       {"frames", chunk.ListText()},
                       {"missing", missing},
                       {"unreadable", unreadable}};
    details += "chunk " + std::to_string(i) + " (frames " + chunk.ListText() + ") failed";
    if (submitted.count(i) > 0) {
      const std::string log_name = TaskLogName(i);
      const fs::path log = folder / log_name;
      entry["task"] = shot.array_job + "_" + std::to_string(i);
      entry["log"] = log.string();
      details +=
          ": task " + entry["task"].get<std::string>() + ", log " + plates::Quoted(log.string());
      const std::string last = LastLogLine(jobs.job_dir.get(), log_name);
      if (!last.empty()) details += "\n  last line of the log: " + last;
    } else {
      details += ": not rendered by this submission (its frames existed when it was submitted)";
    }
    if (!missing.empty()) details += "\n  missing frames: " + FramesText(missing);
    if (unreadable.size() > kept.size()) {
      details += "\n  unreadable frames, moved to " +
                 plates::Quoted((folder / kUnreadableFolder).string()) + ": " +
                 FramesText(unreadable);
    }
    if (!kept.empty())
      details += "\n  unreadable frames that could not be moved: " + FramesText(kept);
    details += "\n";
    failed.push_back(entry);
  }

  bool complete = done == expected;
  ordered_json gif_entry = nullptr;
  if (!shot.gif.empty()) {
    gif_entry = {{"path", shot.gif}, {"written", false}};
    if (complete) {
      try {
        plates::WriteAnimatedGif(shot.gif, read.gif_frames, shot.fps);
        gif_entry["written"] = true;
        details += "GIF " + plates::Quoted(shot.gif) + " written\n";
        // The frames were only the way there: each one goes, then their folder
        // if nothing else is in it.
        for (int64_t i = 0; i < expected; ++i) {
          const std::string name = fs::path(pattern.Format(shot.frames.at(i))).filename().string();
          ::unlinkat(frames_dir, name.c_str(), 0);
        }
        ::unlinkat(jobs.root_dir.get(), gif_folder.c_str(), AT_REMOVEDIR);
      } catch (const plates::ToolError& e) {
        complete = false;
        gif_entry["error"] = e.what();
        details += "GIF not written: " + std::string(e.what()) + "\n";
      }
    } else {
      details += "GIF " + plates::Quoted(shot.gif) + " not written: frames are missing\n";
    }
  }
  if (!complete) {
    details +=
        "rerun the same submit command with --skip-existing to render only what is "
        "missing\n";
  }

  const std::string text = "shot " + plates::Quoted(shot.output) + ": " + std::to_string(done) +
                           " of " + std::to_string(expected) + " frames done\n" + details;
  const ordered_json report{
      {"shot_id", shot.shot_id}, {"output", shot.output},      {"frames_expected", expected},
      {"frames_done", done},     {"complete", complete},       {"failed_chunks", failed},
      {"gif", gif_entry},        {"array_job", shot.array_job}};
  WriteReports(folder, report, text);
  std::fputs(text.c_str(), stdout);
  return complete ? 0 : plates::kExitFailure;
}

}  // namespace

int RunCheck(const CheckOptions& o) {
  // Refused before anything is read or written when the folder is not the
  // submitter's own.
  const JobsFolder jobs = OpenJobsFolder(fs::absolute(o.job_folder));
  std::string shot_id;
  try {
    const Shot shot = ReadShot(jobs.job_dir.get(), jobs.path / kShotFile);
    shot_id = shot.shot_id;
    CheckShotPlace(shot, jobs);
    return CheckShot(shot, jobs, o.jobs);
  } catch (const std::exception& e) {
    // The report is always written: --wait and the user look for it.
    const std::string why = plates::OneLine(e.what());
    WriteReports(jobs.path, ordered_json{{"shot_id", shot_id}, {"complete", false}, {"error", why}},
                 "shot not checked: " + why + "\n");
    throw plates::ToolError(why);
  }
}

}  // namespace speckwell::cli
