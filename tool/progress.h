// What a run shows while it works and when it ends, on standard error: a
// progress bar that fits the terminal and redraws in place, an elapsed-time
// line for a single frame that takes a while, and one summary line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

// --progress json: each frame event as one JSON object on a line of its own
// on standard error, for farm monitors and wrappers (under --quiet too: it
// was asked for). Every frame gets "started", then one of "written", "held",
// "skipped" or "failed"; a run that ends well ends with "done". Safe to call
// from any thread; a line is written whole.
class JsonProgress {
 public:
  JsonProgress(bool enabled, int64_t count);

  bool enabled() const { return enabled_; }
  // Seconds since the run started.
  double Now() const;
  // The index-th frame's event; `since` is Now() when the frame started (its
  // "seconds", left out for "started"); `extra` adds fields.
  void Frame(std::string_view event, int64_t index, std::optional<int32_t> frame,
             const std::string& output, std::optional<double> since = std::nullopt,
             const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
  void Done(const RunCounts& counts, int64_t skipped_missing);

 private:
  void Print(const nlohmann::ordered_json& event) const;

  bool enabled_ = false;
  int64_t count_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace speckwell::tool
