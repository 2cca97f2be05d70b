// Slurm's client commands (sbatch, scontrol, scancel), each run as a program
// with its own argument words: nothing passes through a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speckwell::cli::slurm {

// Submits `script` with sbatch's `options` and returns the job id. Throws
// ToolError with sbatch's own message when it refuses.
std::string Submit(const std::vector<std::string>& options, const std::filesystem::path& script,
                   std::string_view what);

// Lets a job submitted with --hold start. Throws ToolError.
void Release(const std::string& job);

// Cancels a job; errors are ignored (used on the way out of a failure).
void Cancel(const std::string& job) noexcept;

// The job's state as the controller records it (PENDING, RUNNING, COMPLETED,
// FAILED, ...), or none once the controller no longer knows the job (it ended
// and its record was purged). Throws ToolError when scontrol fails otherwise.
std::optional<std::string> JobState(const std::string& job);

// The cluster's MaxArraySize: array task ids run from 0 to one less. Throws
// ToolError when scontrol cannot show the configuration or it holds none.
int64_t MaxArraySize();

// True for a state in which the job will never run again.
bool IsEnded(std::string_view state);

}  // namespace speckwell::cli::slurm
