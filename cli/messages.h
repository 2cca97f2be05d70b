// What the tool prints on standard error: one line per message. Libraries
// (libpng, the HEVC decoder, OpenImageIO's debug lines) write to standard
// error on their own; their text is captured and folded into the tool's line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace speckwell::cli {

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

// Prints "speckwell: note: TEXT" on one line.
void Notice(std::string_view text);

// Line breaks and runs of spaces folded into one space; "unknown error" for nothing.
std::string OneLine(std::string text);

// 'name' with control characters escaped (\n, \t, \xHH), so that a file name
// cannot break the one line of a message.
std::string Quoted(std::string_view text);

}  // namespace speckwell::cli
