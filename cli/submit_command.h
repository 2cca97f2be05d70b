// speckwell submit: renders a frame sequence on a Slurm cluster, one array
// task per chunk of frames, and a final job that checks every output, writes
// a report and assembles an animated GIF. The outputs' folder is assumed to be
// shared storage that every node reaches at the same path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace speckwell::cli {

struct SubmitOptions {
  std::string scheduler;
  int chunk = 0;
  std::string partition;
  int cpus_per_task = 0;  // 0: the render's --jobs, else one per frame of a chunk
  bool wait = false;
  bool dry_run = false;                  // print what would be submitted; submit and write nothing
  std::vector<std::string> render_args;  // the words after "--"
};

inline constexpr char kSubmitName[] = "submit";
inline constexpr char kCheckName[] = "check";

// Adds the "submit" subcommand with its options bound to `options`.
CLI::App* AddSubmitCommand(CLI::App& app, SubmitOptions& options);

// Submits the shot and prints the job ids; with --wait, waits for the final
// job and returns 1 unless every frame is there. Throws UsageError or ToolError.
int RunSubmit(const SubmitOptions& options, const std::filesystem::path& plugin);

// The final job's step (hidden "check" subcommand): checks the outputs of the
// shot described in a jobs folder, moves unreadable ones aside, assembles the
// GIF, writes the report. Returns 0 when every frame is there, 1 otherwise.
struct CheckOptions {
  std::string job_folder;
  int jobs = 0;  // frames read at once; 0: one per core
};
CLI::App* AddCheckCommand(CLI::App& app, CheckOptions& options);
int RunCheck(const CheckOptions& options);

}  // namespace speckwell::cli
