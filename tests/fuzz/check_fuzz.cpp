// The final job's `check` under fuzzed frames and jobs folders: a jobs folder
// as submit makes it, whose frames, task log and (when the flags say so)
// shot.json come from the input. check either writes its report or refuses
// with ToolError or UsageError, and touches nothing outside the shot's
// folders; a crash, a sanitizer report, a hang, another exception, a missing
// report or a file outside changed is a finding.
//
// Input: a flags byte, then pieces separated by "SPKW": the task log, then
// one piece per frame (1 to 4 frames, flags bits 0-1). Bit 2: the first frame
// is a link to itself; bit 3: the shot is a GIF (its frames in the jobs
// folder); bit 4: the last piece is shot.json itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/submit_command.h"
#include "plates/errors.h"

namespace {

using namespace speckwell::cli;
using namespace speckwell::plates;
namespace fs = std::filesystem;

constexpr std::string_view kSentinelText = "outside the shot";

fs::path& Base() {
  static fs::path base;
  return base;
}

void RemoveBase() {
  std::error_code ignored;
  fs::remove_all(Base(), ignored);
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "check fuzz: %s\n", what.c_str());
  std::abort();
}

void Spit(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), std::streamsize(bytes.size()));
  if (!file) Finding("cannot write " + path.string());
}

std::vector<std::string_view> Pieces(std::string_view data) {
  std::vector<std::string_view> pieces;
  for (size_t at; (at = data.find("SPKW")) != std::string_view::npos; data.remove_prefix(at + 4))
    pieces.push_back(data.substr(0, at));
  pieces.push_back(data);
  return pieces;
}

std::string Slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/speckwell-check-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Finding("no temporary folder");
  Base() = pattern;
  std::atexit(RemoveBase);
  // A frame's budget far below the fuzzer's memory limit.
  ::setenv("SPECKWELL_MEMORY_AVAILABLE", "256M", 1);
  Spit(Base() / "sentinel", kSentinelText);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (Base().empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const unsigned flags = size > 0 ? data[0] : 0;
  const std::vector<std::string_view> pieces = Pieces(size > 0 ? bytes.substr(1) : bytes);

  const fs::path out = Base() / "out";
  std::error_code error;
  fs::remove_all(out, error);
  const fs::path root = out / ".speckwell-jobs";
  const fs::path job = root / "1";
  fs::create_directory(out);
  ::mkdir(root.c_str(), 0700);
  ::mkdir(job.c_str(), 0700);
  const bool gif = (flags & 8) != 0;
  const fs::path frames = gif ? root / "anim.gif.frames" : out;
  if (gif) ::mkdir(frames.c_str(), 0700);

  const int count = 1 + int(flags & 3);
  Spit(job / "task-0.log", pieces[0]);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, gif ? "frame.%04d.png" : "o.%04d.png", i + 1);
    if (i == 0 && (flags & 4) != 0) {
      fs::create_symlink(frames / name, frames / name, error);
    } else if (size_t(i) + 1 < pieces.size()) {
      Spit(frames / name, pieces[size_t(i) + 1]);
    }
  }
  nlohmann::ordered_json shot{
      {"shot_id", "fuzz"},
      {"jobs_folder", job.string()},
      {"outputs_real", fs::canonical(out).string()},
      {"output", (out / (gif ? "anim.gif" : "o.####.png")).string()},
      {"frames_pattern", (frames / (gif ? "frame.####.png" : "o.####.png")).string()},
      {"gif", gif ? (out / "anim.gif").string() : ""},
      {"fps", 10},
      {"frames", "1-" + std::to_string(count)},
      {"chunk", 2},
      {"submitted_chunks", {0, 1}},
      {"array_job", "1"},
      {"final_job", "2"}};
  if ((flags & 16) != 0 && pieces.size() > 1) {
    Spit(job / "shot.json", pieces.back());
  } else {
    Spit(job / "shot.json", shot.dump());
  }

  try {
    CheckOptions options;
    options.job_folder = job.string();
    options.jobs = 2;
    RunCheck(options);
  } catch (const ToolError&) {
  } catch (const UsageError&) {
  } catch (const std::exception& e) {
    Finding(std::string("check threw ") + e.what());
  }
  if (!fs::is_regular_file(job / "report.json", error)) Finding("no report.json");
  if (!fs::is_regular_file(job / "report.txt", error)) Finding("no report.txt");
  if (Slurp(Base() / "sentinel") != kSentinelText) Finding("a file outside the shot changed");
  for (const auto& entry : fs::directory_iterator(Base())) {
    const std::string name = entry.path().filename().string();
    if (name != "out" && name != "sentinel") Finding("check made " + entry.path().string());
  }
  return 0;
}
