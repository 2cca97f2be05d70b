/*
 * Splits a frame sequence into chunks, renders them as a Slurm array job and has a dependent final
 * job verify the result. RunSubmit checks the render options, puts its scripts into a jobs folder
 * beside the outputs, submits the first job held, writes the shot description and only then
 * releases that job. The final job runs the hidden check command, RunCheck, which rebuilds the
 * same chunks from the description, reads the frames, assembles a GIF if one was asked for and
 * writes the reports. With --wait, the submitting process polls the controller until the final job
 * has ended and prints its report.
 */
#include "cli/submit_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "cli/atomic_write.h"
#include "cli/errors.h"
#include "cli/frame_list.h"
#include "cli/image_io.h"
#include "cli/messages.h"
#include "cli/plate.h"
#include "cli/render_command.h"
#include "cli/sequence.h"
#include "cli/slurm.h"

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
    throw UsageError(std::string(option) + ": " + Quoted(text) +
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
// in the list); the last chunk may be shorter.
std::vector<FrameSet> Chunks(const FrameSet& frames, int64_t size) {
  // Size 8 over frames 1-48 gives six chunks, chunk 2 being frames 17-24. `size` must be at least
  // 1, or `begin` would never reach the end. RunSubmit and RunCheck both cut the same list by the
  // same size, so a chunk number means the same frames in both.
  std::vector<FrameSet> chunks;
  for (int64_t begin = 0; begin < frames.count(); begin += size) {
    chunks.push_back(frames.Slice(begin, std::min(begin + size, frames.count())));
  }
  return chunks;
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
  std::string output;          // as the user named it, absolute
  std::string frames_pattern;  // what the tasks write (a GIF's frames: in the jobs folder)
  std::string gif;             // the GIF to assemble, or empty
  int fps = 10;
  // The full list asked for, including frames that existed already; places in it define the chunks
  // and index RunCheck's results.
  FrameSet frames;
  int64_t chunk = 1;
  std::vector<int64_t> submitted;  // chunks the array job renders, = its task ids
  std::string array_job;           // empty when every frame existed
  std::string final_job;
};

// The keys have to agree with ReadShot, which requires each of them. The frames are stored as list
// text for FrameSet::Parse to read back.
ordered_json ShotJson(const Shot& shot) {
  return ordered_json{{"output", shot.output},
                      {"frames_pattern", shot.frames_pattern},
                      {"gif", shot.gif},
                      {"fps", shot.fps},
                      {"frames", shot.frames.ListText()},
                      {"chunk", shot.chunk},
                      {"submitted_chunks", shot.submitted},
                      {"array_job", shot.array_job},
                      {"final_job", shot.final_job}};
}

Shot ReadShot(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw ToolError(Quoted(file.string()) + " cannot be read");
  try {
    // at() throws on an absent key and get() on a wrong type, so the one handler below turns a
    // damaged or incomplete file into an error that names it.
    const ordered_json doc = ordered_json::parse(in);
    Shot shot;
    shot.output = doc.at("output").get<std::string>();
    shot.frames_pattern = doc.at("frames_pattern").get<std::string>();
    shot.gif = doc.at("gif").get<std::string>();
    shot.fps = doc.at("fps").get<int>();
    shot.frames = FrameSet::Parse(doc.at("frames").get<std::string>());
    shot.chunk = doc.at("chunk").get<int64_t>();
    shot.submitted = doc.at("submitted_chunks").get<std::vector<int64_t>>();
    shot.array_job = doc.at("array_job").get<std::string>();
    shot.final_job = doc.at("final_job").get<std::string>();
    // A step of 0 would keep the loop in Chunks from ending.
    if (shot.chunk < 1) throw ToolError("chunk below 1");
    return shot;
  } catch (const std::exception& e) {
    throw ToolError(Quoted(file.string()) + " is not a shot description: " + e.what());
  }
}

void WriteText(const fs::path& path, const std::string& text) {
  AtomicOutput file(path);
  file.Write(text.data(), text.size());
  file.Commit();
}

// The last non-empty line of a task's log: usually the tool's own error.
std::string LastLogLine(const fs::path& log) {
  // A log that cannot be opened yields no lines, so the result is empty, as for a log of blank
  // lines; RunCheck then leaves the log's last line out of its report.
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  return last;
}

// The render options as render itself parses and checks them; a bad option
// fails here with render's message, not on the cluster.
struct CheckedRender {
  RenderOptions options;
  // The options again, every value as typed, minus those a task sets itself.
  std::vector<std::string> task_words;
};

CheckedRender ParseRender(const std::vector<std::string>& args) {
  CLI::App parser{"", "speckwell"};
  CheckedRender checked;
  CLI::App* render = AddRenderCommand(parser, checked.options);
  // CLI11 takes a vector of arguments last word first. The words are therefore reversed and the
  // subcommand's name, pushed at the end, is parsed first: -i a becomes a, -i, render.
  std::vector<std::string> words(args.rbegin(), args.rend());
  words.push_back("render");
  try {
    parser.parse(words);
  } catch (const CLI::CallForHelp&) {
    // A help request is itself a ParseError in CLI11, so this handler has to stand before the
    // general one.
    throw UsageError("submit: see speckwell render --help for the render options");
  } catch (const CLI::ParseError& e) {
    throw UsageError(std::string(e.what()) + " (see speckwell --help)");
  }
  CheckRender(checked.options);
  // These four are set for the tasks elsewhere: SubmitScript adds --frames and --jobs, RunSubmit
  // the absolute --input and the --output pattern. Passing the typed values on as well would give
  // a task the same option twice.
  const std::set<const CLI::Option*> replaced = {
      render->get_option("--input"), render->get_option("--output"), render->get_option("--frames"),
      render->get_option("--jobs")};
  for (const CLI::Option* option : render->get_options()) {
    if (option->count() == 0 || replaced.count(option) > 0) continue;
    // Name and value are joined by = so that a value beginning with a dash is not taken for an
    // option. An option with several values is repeated, once per value.
    for (const std::string& value : option->results())
      checked.task_words.push_back(option->get_name() + "=" + value);
  }
  return checked;
}

std::string SubmitScript(const fs::path& tool, const fs::path& plugin,
                         const std::vector<FrameSet>& chunks,
                         const std::vector<std::string>& render_words) {
  std::string script =
      "#!/bin/sh\n"
      "# One chunk of frames per array task (see shot.json next to this file).\n"
      "case \"$SLURM_ARRAY_TASK_ID\" in\n";
  // Chunks left out of the array list get a line too, so that the task id stays equal to the chunk
  // number.
  for (size_t i = 0; i < chunks.size(); ++i)
    script += "  " + std::to_string(i) + ") frames=" + ShellWord(chunks[i].ListText()) + " ;;\n";
  // exec replaces the shell with the tool, so the tool's exit status becomes the task's.
  script +=
      "  *) echo \"speckwell: array task $SLURM_ARRAY_TASK_ID is no chunk of this shot\" >&2; "
      "exit 2 ;;\n"
      "esac\n"
      "SPECKWELL_PLUGIN=" +
      ShellWord(plugin.string()) + "\nexport SPECKWELL_PLUGIN\n" + "exec " +
      ShellWord(tool.string()) + " --plugin " + ShellWord(plugin.string()) + " render";
  // These words are quoted and reach the tool as typed; $frames and the CPU count stay outside
  // ShellWord because the node's shell has to expand them.
  for (const std::string& word : render_words) script += " " + ShellWord(word);
  // The task renders on as many threads as Slurm gave it CPUs.
  script += " --frames=\"$frames\" --jobs=\"${SLURM_CPUS_PER_TASK:-0}\"\n";
  return script;
}

// `folder_word` is already a shell word.
std::string FinalScript(const fs::path& tool, const fs::path& plugin,
                        const std::string& folder_word) {
  // `folder_word` is not quoted again because it may hold $SLURM_JOB_ID, to be expanded when the
  // job runs. Where SLURM_CPUS_PER_TASK is unset, --jobs=0 makes the check use one thread per
  // core.
  return "#!/bin/sh\n"
         "# Checks the shot's outputs and writes report.txt (see shot.json).\n"
         "SPECKWELL_PLUGIN=" +
         ShellWord(plugin.string()) + "\nexport SPECKWELL_PLUGIN\n" + "exec " +
         ShellWord(tool.string()) + " --plugin " + ShellWord(plugin.string()) +
         " check --job-folder " + folder_word + " --jobs=\"${SLURM_CPUS_PER_TASK:-0}\"\n";
}

// Submits `script` held, makes its jobs folder <root>/<id>/ and keeps the
// script there as `name`. The job cannot start before Release.
std::string SubmitHeld(const fs::path& root, const std::string& script, std::string_view name,
                       std::vector<std::string> options, std::string_view what) {
  // The folder is named after the job id, which is known only once sbatch has taken the script.
  // Until then the script lies in the root under a hidden name, and the process id in it keeps two
  // submissions from one machine apart.
  const fs::path staged = root / ("." + std::string(name) + "-" + std::to_string(::getpid()));
  WriteText(staged, script);
  // Slurm does not create the folders of a log path, so a job that started before its jobs folder
  // exists could not write its log there.
  options.insert(options.begin(), "--hold");
  std::string id;
  try {
    id = slurm::Submit(options, staged, what);
  } catch (...) {
    fs::remove(staged);
    throw;
  }
  try {
    fs::create_directory(root / id);
    // sbatch has taken its own copy of the script, so moving the file does not affect the job.
    fs::rename(staged, root / id / name);
  } catch (const fs::filesystem_error& e) {
    // The controller has the job by now, and without this it would stay in the queue, held.
    slurm::Cancel(id);
    fs::remove(staged);
    throw ToolError("cannot make the jobs folder " + Quoted((root / id).string()) + ": " +
                    e.code().message());
  }
  return id;
}

// Waits until the job has ended; the controller keeps ended jobs for a while
// and then forgets them, which also means ended.
std::string WaitForEnd(const std::string& job) {
  // max() means that the last poll worked. The first failure stores its time, later ones keep it
  // and a success resets it, so the ToolError gets out only after failures without a break for
  // more than 60 seconds.
  auto failing_since = std::chrono::steady_clock::time_point::max();
  for (;;) {
    try {
      const std::optional<std::string> state = slurm::JobState(job);
      // With the record gone the real end state is unknown. The word only fills WaitForReport's
      // error text; success is judged by the report.
      if (!state) return "ENDED";
      if (slurm::IsEnded(*state)) return *state;
      failing_since = std::chrono::steady_clock::time_point::max();
    } catch (const ToolError&) {
      const auto now = std::chrono::steady_clock::now();
      if (failing_since == std::chrono::steady_clock::time_point::max()) failing_since = now;
      if (now - failing_since > kControllerGrace) throw;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// --wait: the final job's report once it has ended; 0 when every frame is there.
int WaitForReport(const std::string& final_job, const fs::path& job_folder) {
  const std::string state = WaitForEnd(final_job);
  std::ifstream report_json(job_folder / kReportJson);
  if (!report_json) {
    throw ToolError("the final job " + final_job + " ended (" + state +
                    ") without writing its report; see " +
                    Quoted((job_folder / kFinalLog).string()));
  }
  // Parsed without exceptions, bad JSON gives a discarded value, which has to be tested before
  // value() since that throws on anything but an object. Bad JSON thus counts as a failure, while
  // the text report is still printed.
  const ordered_json report = ordered_json::parse(report_json, nullptr, false);
  std::ifstream text(job_folder / kReportText);
  std::fputs(std::string(std::istreambuf_iterator<char>(text), {}).c_str(), stdout);
  return !report.is_discarded() && report.value("complete", false) ? 0 : kExitFailure;
}

}  // namespace

// The options are bound to the fields of `o` and filled in when the app parses, so `o` has to live
// at least until then.
CLI::App* AddSubmitCommand(CLI::App& app, SubmitOptions& o) {
  CLI::App* cmd = app.add_subcommand(
      "submit",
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
  cmd->add_option("render-options", o.render_args, "The render command's options, after --");
  return cmd;
}

int RunSubmit(const SubmitOptions& s, const fs::path& plugin) {
  if (s.render_args.empty()) {
    throw UsageError(
        "submit: give the render options after --, e.g. speckwell submit --chunk 8 -- "
        "-i shot.####.exr -o out.####.png --frames 1-48");
  }
  const CheckedRender parsed = ParseRender(s.render_args);
  const RenderOptions& r = parsed.options;

  if (r.frames.empty())
    throw UsageError("submit: the render options need --frames; a cluster renders frame ranges");
  const FrameSet range = FrameSet::Parse(r.frames);
  const bool gif = WritesAnimatedGif(r);
  const std::string output = AbsolutePattern(r.output, "-o");
  const FramePattern output_pattern(output, "-o");
  if (!gif && !output_pattern.has_field()) {
    throw UsageError("-o: " + Quoted(r.output) +
                     " names one file; submit renders a frame pattern (####, %04d) or a .gif");
  }
  const fs::path folder = fs::path(output_pattern.Format(range.at(0))).parent_path();
  // Two sample numbers show whether the folder changes with the frame: shots/####/a.png would give
  // shots/0000 and shots/0001. The jobs folder needs one fixed place.
  if (fs::path(output_pattern.Format(0)).parent_path() !=
      fs::path(output_pattern.Format(1)).parent_path()) {
    throw UsageError("-o: " + Quoted(r.output) +
                     " has its frame number field in a folder's name; submit needs every "
                     "frame in one folder");
  }
  const fs::path root = folder / kJobsFolder;
  if (root.string().find('\\') != std::string::npos) {
    throw UsageError("-o: the folder " + Quoted(folder.string()) +
                     " has a backslash in its path, which Slurm's log file names cannot hold");
  }

  Shot shot;
  shot.output = output;
  shot.frames = range;
  shot.chunk = s.chunk;
  shot.fps = r.fps;
  if (gif) {
    // The tasks write PNG frames into a folder named after the GIF, not after the job, so that a
    // later submission with --skip-existing finds what an earlier one rendered. For /a/out.gif,
    // frame 7 goes to /a/.speckwell-jobs/out.gif.frames/frame.0007.png.
    shot.gif = output_pattern.Format(0);
    shot.frames_pattern =
        PatternText(root / (fs::path(shot.gif).filename().string() + ".frames"), "-o") +
        "/frame.####.png";
  } else {
    shot.frames_pattern = output;
  }
  const std::vector<FrameSet> chunks = Chunks(range, s.chunk);
  const FramePattern frames_pattern(shot.frames_pattern, "-o");
  // RunCheck removes the frames once the GIF is written, so a finished GIF has to be recognised
  // before the frames are looked for; they would all seem missing.
  if (gif && r.skip_existing && OutputIsDone(shot.gif)) {
    std::printf("nothing to submit: %s exists\n", Quoted(shot.gif).c_str());
    return 0;
  }
  // Without --skip-existing all chunks are submitted unexamined. With it, one frame that is not
  // done submits its whole chunk: if only frame 20 of 1-48 is missing at size 8, it has place 19
  // and falls into chunk 2, so the array list is just 2.
  for (size_t i = 0; i < chunks.size(); ++i) {
    bool missing = !r.skip_existing;
    for (int64_t k = 0; k < chunks[i].count() && !missing; ++k)
      missing = !OutputIsDone(frames_pattern.Format(chunks[i].at(k)));
    if (missing) shot.submitted.push_back(int64_t(i));
  }
  // A GIF goes on even with no chunk to render, as it still has to be assembled.
  if (shot.submitted.empty() && !gif) {
    std::printf("nothing to submit: every frame of %s exists\n", Quoted(output).c_str());
    return 0;
  }

  std::error_code error;
  // For a GIF this makes the frames folder, and the root on the way as its parent.
  fs::create_directories(gif ? fs::path(frames_pattern.Format(0)).parent_path() : root, error);
  if (error) {
    throw ToolError("cannot make the jobs folder " + Quoted(root.string()) + ": " +
                    error.message());
  }
  Notice("the cluster's nodes must reach " + Quoted(folder.string()) +
         " and the inputs at these same paths (shared storage)");

  // The resolved path of the running program, so that the nodes start this executable whatever
  // their PATH holds.
  const fs::path tool = fs::read_symlink("/proc/self/exe");
  const fs::path plugin_path = fs::absolute(plugin);
  // The final job gets as many CPUs as a task: it reads every frame.
  const int cpus = s.cpus_per_task > 0
                       ? s.cpus_per_task
                       : (r.jobs > 0 ? r.jobs : int(std::min<int64_t>(s.chunk, range.count())));
  // `cpus` follows an order of precedence: --cpus-per-task, then the render's --jobs, then the
  // smaller of chunk size and frame count, e.g. 5 for 5 frames in chunks of 8.
  std::vector<std::string> common = {"--chdir=" + root.string(),
                                     "--cpus-per-task=" + std::to_string(cpus)};
  if (!s.partition.empty()) common.push_back("--partition=" + s.partition);

  // `first_job` is the held job on which the submission hangs. `released` marks the point after
  // which an error, such as one during --wait, must no longer cancel anything.
  std::string first_job;
  bool released = false;
  try {
    fs::path job_folder;
    if (!shot.submitted.empty()) {
      std::vector<std::string> task_words = parsed.task_words;
      if (!r.input.empty()) task_words.push_back("--input=" + AbsolutePattern(r.input, "-i"));
      // This --output is the render's own option; the one in `options` below is sbatch's log file.
      task_words.push_back("--output=" + shot.frames_pattern);
      std::vector<std::string> options = common;
      // Slurm puts the array job's id for %A, which is also the jobs folder's name, and the task
      // id for %a, so the logs land where RunCheck looks. Append mode lets a requeued task add to
      // its log instead of replacing it.
      options.insert(options.end(),
                     {"--job-name=speckwell", "--array=" + ArrayList(shot.submitted),
                      "--output=" + LogPath(root, "%A/task-%a.log"), "--open-mode=append"});
      shot.array_job = SubmitHeld(root, SubmitScript(tool, plugin_path, chunks, task_words),
                                  kTaskScript, options, "array job");
      first_job = shot.array_job;
      job_folder = root / shot.array_job;
      WriteText(job_folder / kFinalScript,
                FinalScript(tool, plugin_path, ShellWord(job_folder.string())));
      std::vector<std::string> final_options = common;
      // afterany starts the check once the array's tasks have ended in whatever way, so failed
      // tasks are reported too. This job needs no hold of its own: it waits for the array, which
      // is still held.
      final_options.insert(final_options.end(),
                           {"--job-name=speckwell-check", "--dependency=afterany:" + shot.array_job,
                            "--output=" + LogPath(root / shot.array_job, kFinalLog)});
      shot.final_job = slurm::Submit(final_options, job_folder / kFinalScript, "final job");
    } else {
      // A GIF whose frames are all there: only the final job, to assemble it.
      std::vector<std::string> final_options = common;
      // Slurm puts the job's id for %j, the same name SubmitHeld gives the folder. There is no
      // dependency, as no array job exists to wait for.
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
    // Has to come after the submissions, whose ids it records, and before Release, because the
    // final job reads this file.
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
    // Shows the ids before a possibly long wait, also when stdout is a pipe or a file.
    std::fflush(stdout);
    if (!s.wait) return 0;

    return WaitForReport(shot.final_job, job_folder);
  } catch (...) {
    // Nothing may run from a half-made submission.
    if (!released) {
      // When only a final job was submitted, both ids are the same and it is cancelled twice;
      // Cancel ignores the error this may give.
      if (!first_job.empty()) slurm::Cancel(first_job);
      if (!shot.final_job.empty()) slurm::Cancel(shot.final_job);
      // Folders made for this submission go again when they stayed empty.
      std::error_code ignored;
      // remove() deletes a folder only if it is empty, so frames of an earlier run and other jobs
      // folders stay. The frames folder goes first because it lies inside the root.
      if (gif) fs::remove(fs::path(frames_pattern.Format(0)).parent_path(), ignored);
      fs::remove(root, ignored);
    }
    throw;
  }
}

CLI::App* AddCheckCommand(CLI::App& app, CheckOptions& o) {
  // The final job's step; not for users, so not in --help.
  CLI::App* cmd = app.add_subcommand("check", "Check a submitted shot's outputs")->group("");
  cmd->add_option("--job-folder", o.job_folder, "The submission's jobs folder")->required();
  cmd->add_option("-j,--jobs", o.jobs, "Frames read at once (0 = one per core)");
  return cmd;
}

// Works in three passes: read the frames in parallel, sum them up chunk by chunk, then assemble
// the GIF and write the reports. As FinalScript starts this with exec, the returned status is also
// the final job's.
int RunCheck(const CheckOptions& o) {
  const fs::path folder = fs::absolute(o.job_folder);
  const Shot shot = ReadShot(folder / kShotFile);
  const FramePattern pattern(shot.frames_pattern, "frames");
  const std::vector<FrameSet> chunks = Chunks(shot.frames, shot.chunk);
  const std::set<int64_t> submitted(shot.submitted.begin(), shot.submitted.end());

  // Every frame read on the CPUs the final job was given: reading is most of
  // its time.
  enum class State { kMissing, kUnreadable, kGood };
  const int64_t expected = shot.frames.count();
  // Indexed by place in the frame list, not by frame number. `gif_frames` is indexed the same way
  // and stays empty when no GIF is wanted.
  std::vector<State> states(size_t(expected), State::kMissing);
  std::vector<host::Image8> gif_frames(shot.gif.empty() ? 0 : size_t(expected));
  std::atomic<int64_t> next{0};
  const auto read_frames = [&] {
    // next++ gives each place to one thread only, so the threads write to different elements and
    // need no lock.
    for (int64_t i; (i = next++) < expected;) {
      const fs::path path = pattern.Format(shot.frames.at(i));
      if (!fs::exists(path)) continue;
      // Set before the read, so that a ToolError leaves this state behind.
      states[size_t(i)] = State::kUnreadable;
      try {
        // The frames of a GIF are the tool's own 8-bit straight files: their
        // encoded frame holds the bytes as stored.
        Plate plate = ReadPlate(path, "-o", PlateOptions{});
        if (!shot.gif.empty()) gif_frames[size_t(i)] = EncodePlate(plate).frame;
        states[size_t(i)] = State::kGood;
      } catch (const ToolError&) {
      }
    }
  };
  {
    // hardware_concurrency() may return 0, which the clamp raises to 1, and threads beyond the
    // number of frames would find no work. With 16 cores and 10 frames, 9 threads are started and
    // the calling one is the tenth.
    const int64_t threads =
        std::clamp<int64_t>(o.jobs > 0 ? o.jobs : std::thread::hardware_concurrency(), 1, expected);
    // The jthreads are joined at the end of this block, so `states` is complete before the code
    // below reads it.
    std::vector<std::jthread> readers;
    for (int64_t t = 1; t < threads; ++t) readers.emplace_back(read_frames);
    read_frames();
  }

  ordered_json failed = ordered_json::array();
  std::string details;
  int64_t done = 0;
  // `place` runs on across the chunks and matches the index in `states` because Chunks cuts the
  // list in order: at size 8, k = 3 in chunk 2 is place 19.
  for (size_t i = 0, place = 0; i < chunks.size(); ++i) {
    std::vector<int32_t> missing, unreadable;
    for (int64_t k = 0; k < chunks[i].count(); ++k, ++place) {
      const int32_t frame = chunks[i].at(k);
      if (states[place] == State::kGood) {
        ++done;
      } else if (states[place] == State::kMissing) {
        missing.push_back(frame);
      } else {
        // Moved aside, not deleted, so that a rerun with --skip-existing
        // renders the frame again.
        unreadable.push_back(frame);
        const fs::path path = pattern.Format(frame);
        const fs::path aside = folder / kUnreadableFolder;
        std::error_code error;
        fs::create_directories(aside, error);
        fs::rename(path, aside / path.filename(), error);
      }
    }
    if (missing.empty() && unreadable.empty()) continue;
    ordered_json entry{{"chunk", i},
                       {"frames", chunks[i].ListText()},
                       {"missing", missing},
                       {"unreadable", unreadable}};
    details += "chunk " + std::to_string(i) + " (frames " + chunks[i].ListText() + ") failed";
    if (submitted.count(int64_t(i)) > 0) {
      const fs::path log = folder / TaskLogName(int64_t(i));
      // Slurm's own notation for an array task: array job 1234 and chunk 2 give 1234_2.
      entry["task"] = shot.array_job + "_" + std::to_string(i);
      entry["log"] = log.string();
      details += ": task " + entry["task"].get<std::string>() + ", log " + Quoted(log.string());
      const std::string last = LastLogLine(log);
      if (!last.empty()) details += "\n  last line of the log: " + last;
    } else {
      details += ": not rendered by this submission (its frames existed when it was submitted)";
    }
    if (!missing.empty()) details += "\n  missing frames: " + FramesText(missing);
    if (!unreadable.empty()) {
      details += "\n  unreadable frames, moved to " +
                 Quoted((folder / kUnreadableFolder).string()) + ": " + FramesText(unreadable);
    }
    details += "\n";
    failed.push_back(entry);
  }

  // May still turn false below: a GIF that cannot be written makes the shot incomplete even when
  // all its frames are good.
  bool complete = done == expected;
  ordered_json gif_entry = nullptr;
  if (!shot.gif.empty()) {
    gif_entry = {{"path", shot.gif}, {"written", false}};
    if (complete) {
      try {
        WriteAnimatedGif(shot.gif, gif_frames, shot.fps);
        gif_entry["written"] = true;
        details += "GIF " + Quoted(shot.gif) + " written\n";
        std::error_code error;
        // Done only after the GIF is written; if writing fails, the frames stay and a rerun with
        // --skip-existing need not render them again.
        fs::remove_all(fs::path(pattern.Format(shot.frames.at(0))).parent_path(), error);
      } catch (const ToolError& e) {
        complete = false;
        gif_entry["error"] = e.what();
        details += "GIF not written: " + std::string(e.what()) + "\n";
      }
    } else {
      details += "GIF " + Quoted(shot.gif) + " not written: frames are missing\n";
    }
  }
  if (!complete) {
    details +=
        "rerun the same submit command with --skip-existing to render only what is "
        "missing\n";
  }

  const std::string text = "shot " + Quoted(shot.output) + ": " + std::to_string(done) + " of " +
                           std::to_string(expected) + " frames done\n" + details;
  const ordered_json report{{"output", shot.output},      {"frames_expected", expected},
                            {"frames_done", done},        {"complete", complete},
                            {"failed_chunks", failed},    {"gif", gif_entry},
                            {"array_job", shot.array_job}};
  // WaitForReport takes the result from this file and prints the text one; without this file it
  // reports that the final job wrote no report.
  WriteText(folder / kReportJson, report.dump(2) + "\n");
  WriteText(folder / kReportText, text);
  // In the final job this goes to final.log, which sbatch was given as the output.
  std::fputs(text.c_str(), stdout);
  return complete ? 0 : kExitFailure;
}

}  // namespace speckwell::cli
