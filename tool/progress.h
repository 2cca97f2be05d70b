// What a run shows while it works and when it ends, on standard error: a
// progress bar that fits the terminal and redraws in place, an elapsed-time
// line for a single frame that takes a while, and one summary line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plates/messages.h"

namespace speckwell::tool {

// The terminal's width in columns: the window size of `fd`, else $COLUMNS,
// else 80.
int TerminalColumns(int fd);

// The bar's line for `done` of `total` frames after `seconds`, within
// `columns` (one column is left free, so that no terminal wraps it), counting
// `unit` ("frames"). A total of one gives an elapsed-time line with a spinner
// (`tick` turns it).
std::string ProgressLine(int64_t done, int64_t total, double seconds, int columns, int64_t tick,
                         std::string_view unit = "frames");

// Shown only when standard error is a terminal and not under --quiet: for two
// frames or more a bar from the start, for a single frame an elapsed-time line
// once it has taken a second. Messages printed meanwhile go above it.
class Progress : public plates::StatusLine {
 public:
  explicit Progress(int64_t total, std::string unit = "frames");
  ~Progress() override;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more frame done; safe to call from any thread.
  void Advance();
  // Takes the bar off the screen for good (before an error message, or at
  // the end).
  void Finish();

  void Clear() override;
  void Redraw() override;

 private:
  void Draw(bool force);  // with ToolOutputLock held
  void Tick(std::stop_token stop);

  int64_t total_ = 0;
  std::string unit_;
  int64_t done_ = 0;  // guarded by ToolOutputLock, as is everything drawn
  int64_t ticks_ = 0;
  bool enabled_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  std::jthread ticker_;  // keeps the time and the spinner moving between frames
};

// What a run did, for its summary line.
struct RunCounts {
  int64_t written = 0;
  int64_t skipped = 0;
  int64_t held = 0;
};

// "speckwell: done: 12 frames written, 3 skipped, 0 held in 4.2 s (2.9 frames
// per second)".
std::string SummaryLine(const RunCounts& counts, double seconds);

// The summary on a terminal, or always under --verbose; never under --quiet.
void PrintSummary(const RunCounts& counts, double seconds);

}  // namespace speckwell::tool
