// What the tool prints on standard error: one line per message. Libraries
// (libpng, the HEVC decoder, OpenImageIO's debug lines) write to standard
// error on their own; their text is captured and folded into the tool's line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace speckwell::plates {

// From here on, whatever anything writes to file descriptor 2 is kept in
// memory, and the tool's own messages go to the original standard error
// (ToolStderr()). Call once at the start of main, before any thread.
void CaptureLibraryMessages();

// Where the tool's own messages go: the original standard error.
std::FILE* ToolStderr();
int ToolStderrFd();

// What libraries wrote since the last call, on one line ("" when nothing).
std::string TakeLibraryMessages();

// "speckwell: " + message, with the libraries' captured text appended unless
// the message already says it; one line.
void PrintError(std::string_view message);

// Prints `line` as it is, on a line of its own.
void PrintLine(std::string_view line);

// Prints "speckwell: note: TEXT" on one line (nothing under --quiet).
void Notice(std::string_view text);

// How much the tool says besides its errors: --quiet keeps to the errors,
// --verbose adds the closing summary when standard error is not a terminal.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity verbosity);
Verbosity CurrentVerbosity();

// A command's --quiet and --verbose.
struct VerbosityFlags {
  bool quiet = false;
  bool verbose = false;
  Verbosity level() const {
    return quiet ? Verbosity::kQuiet : verbose ? Verbosity::kVerbose : Verbosity::kNormal;
  }
};

// A line kept at the bottom of the terminal (the progress bar). While one is
// shown, every message clears it, takes its own line and draws it again, so a
// message never lands inside the bar. Both calls come with ToolOutputLock held.
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  virtual void Clear() = 0;
  virtual void Redraw() = 0;
};

// Held while anything is written to ToolStderr(), so that lines from several
// threads and the status line never interleave.
std::unique_lock<std::recursive_mutex> ToolOutputLock();
// The status line to keep below the messages; nullptr for none. Call with
// ToolOutputLock held.
void SetStatusLine(StatusLine* line);

// Line breaks and runs of spaces folded into one space; "unknown error" for nothing.
std::string OneLine(std::string text);

// 'name' with control characters escaped (\n, \t, \xHH), so that a file name
// cannot break the one line of a message: host::Quoted, which the hosts use too.
std::string Quoted(std::string_view text);

}  // namespace speckwell::plates
