#include "plates/messages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "host/quoted.h"

namespace speckwell::plates {
namespace {

// The original standard error and the in-memory file that took its place.
// Set once by CaptureLibraryMessages before any thread starts.
struct Capture {
  int tool_fd = STDERR_FILENO;
  std::FILE* tool = stderr;
  int memory_fd = -1;
  off_t taken = 0;  // bytes of memory_fd already handed out
  std::mutex mutex;
};

Capture& TheCapture() {
  static Capture capture;
  return capture;
}

// What is shown on the tool's standard error besides the messages.
struct Output {
  std::recursive_mutex mutex;
  StatusLine* status = nullptr;
  std::atomic<Verbosity> verbosity{Verbosity::kNormal};
};

Output& TheOutput() {
  static Output output;
  return output;
}

// One whole line of the tool's own, below which the status line is drawn again.
void WriteLine(const std::string& line) {
  const auto lock = ToolOutputLock();
  StatusLine* status = TheOutput().status;
  if (status != nullptr) status->Clear();
  std::fputs(line.c_str(), ToolStderr());
  if (status != nullptr) status->Redraw();
  std::fflush(ToolStderr());
}

// The text kept once a library keeps writing: enough for any message.
constexpr off_t kKeptBytes = 4096;

}  // namespace

void CaptureLibraryMessages() {
  Capture& c = TheCapture();
  if (c.memory_fd >= 0) return;
  const int memory = ::memfd_create("speckwell-library-messages", MFD_CLOEXEC);
  if (memory < 0) return;  // no capture: messages stay where they were
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* tool = saved >= 0 ? ::fdopen(saved, "w") : nullptr;
  if (tool == nullptr || ::dup2(memory, STDERR_FILENO) < 0) {
    if (tool != nullptr) std::fclose(tool);
    ::close(memory);
    return;
  }
  // Every writer appends; the reader takes what came since the last take.
  ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_APPEND);
  std::setvbuf(tool, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  c.tool_fd = saved;
  c.tool = tool;
  c.memory_fd = memory;
}

std::FILE* ToolStderr() { return TheCapture().tool; }
int ToolStderrFd() { return TheCapture().tool_fd; }

std::string TakeLibraryMessages() {
  Capture& c = TheCapture();
  if (c.memory_fd < 0) return "";
  std::lock_guard lock(c.mutex);
  std::fflush(stderr);
  const off_t end = ::lseek(c.memory_fd, 0, SEEK_END);
  if (end <= c.taken) return "";
  const off_t from = std::max(c.taken, end - kKeptBytes);
  std::vector<char> bytes(size_t(end - from));
  const ssize_t got = ::pread(c.memory_fd, bytes.data(), bytes.size(), from);
  c.taken = end;
  // Nothing is kept beyond what was taken.
  if (::ftruncate(c.memory_fd, 0) == 0) c.taken = 0;
  if (got <= 0) return "";
  std::string text(bytes.data(), size_t(got));
  // Each line of the libraries' text joined with "; ".
  std::string joined;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    for (char& ch : line) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
    start = end + 1;
  }
  text = OneLine(joined);
  return text == "unknown error" ? "" : text;
}

std::string OneLine(std::string text) {
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "unknown error" : text;
}

std::string Quoted(std::string_view text) { return host::Quoted(text); }

void PrintError(std::string_view message) {
  std::string line = "speckwell: " + OneLine(std::string(message));
  const std::string library = TakeLibraryMessages();
  // A library's "<who> error: <what>" adds nothing when the line has <what>.
  const size_t colon = library.rfind(": ");
  const std::string gist = colon == std::string::npos ? library : library.substr(colon + 2);
  if (!library.empty() && line.find(gist) == std::string::npos) {
    line += " (the image library said: " + library + ")";
  }
  WriteLine(line + "\n");
}

void Notice(std::string_view text) {
  if (CurrentVerbosity() == Verbosity::kQuiet) return;
  WriteLine("speckwell: note: " + OneLine(std::string(text)) + "\n");
}

void PrintLine(std::string_view line) { WriteLine(std::string(line) + "\n"); }

void SetVerbosity(Verbosity verbosity) { TheOutput().verbosity = verbosity; }
Verbosity CurrentVerbosity() { return TheOutput().verbosity; }

std::unique_lock<std::recursive_mutex> ToolOutputLock() {
  return std::unique_lock(TheOutput().mutex);
}

void SetStatusLine(StatusLine* line) { TheOutput().status = line; }

}  // namespace speckwell::plates
