/*
 * Draws a status line on the tool's standard error while frames finish, and writes the closing
 * summary or one JSON object per event. Free functions build the text from plain numbers, and
 * Progress decides when to draw it. Advance, called for a finished frame, and Tick, run by a
 * background thread, both take ToolOutputLock before they call Draw, so the counters change under
 * one lock. Clear and Redraw take no lock themselves. Finish has to join the ticker before it
 * takes that lock.
 */
#include "tool/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace speckwell::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Redraws are limited to this often, however fast frames come.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// A single frame shows its line once it has taken this long.
constexpr auto kStillAfter = std::chrono::seconds(1);
// The ticker wakes this often to move the time and the spinner.
constexpr auto kTickEvery = std::chrono::milliseconds(250);
// The bar's own width: at least this, or it is left out; at most that.
constexpr int kMinBar = 10;
constexpr int kMaxBar = 40;
// Carriage return and clear to the end of the line: a redraw in place.
constexpr const char kClearLine[] = "\r\033[K";

std::string FormatDuration(double seconds) {
  // Written as a negated comparison so that NaN also ends up here. ProgressLine passes -1 when it
  // has no rate yet. The upper limit is 99:59:59, so hours never need a third digit.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  // Rounds before splitting into units: 59.6 becomes 60 and prints 1:00, where rounding the
  // seconds alone would print 0:60.
  const long s = long(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// snprintf cuts the result at 127 characters; the callers here format only numbers.
std::string Printf(const char* format, auto... values) {
  char text[128];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Seconds to the microsecond: what a monitor needs, without the clock's noise
// in every line.
double Microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

}  // namespace

int TerminalColumns(int fd) {
  winsize size{};
  // A successful call can still report zero columns, which counts as unknown, so $COLUMNS is tried
  // next.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    int value = 0;
    const char* end = columns + std::strlen(columns);
    const auto [stop, ec] = std::from_chars(columns, end, value);
    // The whole text must be a number: "80x" stops early, and an empty or overflowing value sets
    // ec. All of these fall through to 80.
    if (ec == std::errc() && stop == end && value > 0 && value <= 10000) return value;
  }
  return 80;
}

std::string ProgressLine(int64_t done, int64_t total, double seconds, int columns, int64_t tick,
                         std::string_view unit) {
  // Never below 1, so a zero or negative width cannot wrap round in the cast to size_t.
  const size_t room = size_t(std::max(columns - 1, 1));
  if (total == 1) {
    static constexpr char kSpinner[] = "|/-\\";
    // The index needs a tick of zero or more; ticks_ starts at 0 and only grows.
    const std::string line =
        std::string(1, kSpinner[tick % 4]) + " rendering 1 frame, " + FormatDuration(seconds);
    return line.substr(0, room);
  }
  const double rate = seconds > 0 ? double(done) / seconds : 0.0;
  // Assumes the average rate so far goes on: 30 of 120 frames after 10 s is 3.0 a second, so the
  // other 90 take 30 s. Before the first frame the rate is 0 and the -1 shows as dashes.
  const double left = rate > 0 ? double(total - done) / rate : -1.0;
  const std::string count =
      Printf(" %lld/%lld", static_cast<long long>(done), static_cast<long long>(total));
  // The most that fits, dropping what matters least first.
  const std::vector<std::string> tails = {
      count + " " + std::string(unit) + "  " + Printf("%.1f", rate) + "/s  " +
          FormatDuration(left) + " left",
      count + " " + std::string(unit) + "  " + FormatDuration(left) + " left",
      count + "  " + FormatDuration(left),
      count,
  };
  for (const std::string& tail : tails) {
    // The 2 is for the brackets. In signed arithmetic a tail longer than the room gives a negative
    // bar and is skipped. With 30 of 120 at 40 columns, the full tail of 32 characters leaves 39 -
    // 32 - 2 = 5, too few; the next, of 25, leaves 12 and is used.
    const int bar = std::min(int(room) - int(tail.size()) - 2, kMaxBar);
    if (bar < kMinBar) continue;
    // Capping done at total keeps bar - filled from going negative. The division rounds down, so
    // 119 of 120 fills 39 of 40 cells and only the last frame fills the bar.
    const int filled = total > 0 ? int(std::min(done, total) * bar / total) : 0;
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(bar - filled), '.') + "]" +
           tail;
  }
  // No tail left space for a bar: the bare count is shown without its leading space, cut to the
  // room.
  return tails.back().substr(1, room);
}

Progress::Progress(int64_t total, std::string unit)
    : total_(total),
      unit_(std::move(unit)),
      enabled_(total > 0 && plates::CurrentVerbosity() != plates::Verbosity::kQuiet &&
               ::isatty(plates::ToolStderrFd()) == 1),
      start_(Clock::now()),
      last_draw_(start_) {
  if (!enabled_) return;
  const auto lock = plates::ToolOutputLock();
  plates::SetStatusLine(this);
  if (total_ > 1) Draw(true);
  try {
    // Started last, when the fields Tick uses are set. The lock held here makes its first draw
    // wait until the constructor is done.
    ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
  } catch (const std::system_error&) {
    // No thread to spare: the bar still moves with every frame.
  }
}

Progress::~Progress() { Finish(); }

void Progress::Advance() {
  const auto lock = plates::ToolOutputLock();
  ++done_;
  // The last frame forces a draw, or the redraw limit could leave the bar short of the total.
  if (enabled_) Draw(done_ == total_);
}

// May be called again, as the destructor does: by then the ticker is no longer joinable and
// enabled_ is false.
void Progress::Finish() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    // Joined without ToolOutputLock held, because Tick takes that lock on each wake and the two
    // would wait for each other forever. The stop request ends its wait early.
    ticker_.join();
  }
  const auto lock = plates::ToolOutputLock();
  if (!enabled_) return;
  Clear();
  plates::SetStatusLine(nullptr);
  std::fflush(plates::ToolStderr());
  enabled_ = false;
}

void Progress::Clear() {
  if (drawn_) std::fputs(kClearLine, plates::ToolStderr());
  drawn_ = false;
}

void Progress::Redraw() {
  if (enabled_) Draw(true);
}

void Progress::Draw(bool force) {
  const auto now = Clock::now();
  if (!force && now - last_draw_ < kRedrawEvery) return;
  // A single frame's line waits until the frame has taken a while, and goes
  // once it is done.
  if (total_ == 1 && (done_ >= 1 || now - start_ < kStillAfter)) {
    Clear();
    return;
  }
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string line =
      ProgressLine(done_, total_, seconds, TerminalColumns(plates::ToolStderrFd()), ticks_, unit_);
  // Clears first, since the new line may be shorter than the one it replaces.
  std::fputs(kClearLine, plates::ToolStderr());
  std::fputs(line.c_str(), plates::ToolStderr());
  std::fflush(plates::ToolStderr());
  drawn_ = true;
}

void Progress::Tick(std::stop_token stop) {
  std::unique_lock wait(wait_mutex_);
  for (;;) {
    // The predicate is constantly false, so a spurious wake does not shorten the tick; only the
    // timeout or a stop request ends the wait.
    wake_.wait_for(wait, stop, kTickEvery, [] { return false; });
    if (stop.stop_requested()) return;
    const auto lock = plates::ToolOutputLock();
    ++ticks_;
    // Not forced: a tick within 100 ms of a frame's redraw advances the spinner but draws nothing.
    Draw(false);
  }
}

std::string SummaryLine(const RunCounts& counts, double seconds) {
  const double rate = seconds > 0 ? double(counts.written) / seconds : 0.0;
  const std::string time = seconds < 60 ? Printf("%.1f s", seconds) : FormatDuration(seconds);
  return "speckwell: done: " + std::to_string(counts.written) +
         (counts.written == 1 ? " frame" : " frames") + " written, " +
         std::to_string(counts.skipped) + " skipped, " + std::to_string(counts.held) + " held in " +
         time + " (" + Printf("%.1f", rate) + " frames per second)";
}

void PrintSummary(const RunCounts& counts, double seconds) {
  const plates::Verbosity verbosity = plates::CurrentVerbosity();
  if (verbosity == plates::Verbosity::kQuiet) return;
  if (verbosity != plates::Verbosity::kVerbose && ::isatty(plates::ToolStderrFd()) != 1) return;
  plates::PrintLine(SummaryLine(counts, seconds));
}

JsonProgress::JsonProgress(bool enabled, int64_t count)
    : enabled_(enabled), count_(count), start_(Clock::now()) {}

double JsonProgress::Now() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void JsonProgress::Frame(std::string_view event, int64_t index, std::optional<int32_t> frame,
                         const std::string& output, std::optional<double> since,
                         const nlohmann::ordered_json& extra) {
  if (!enabled_) return;
  // One reading serves both "time" and "seconds", so the two agree within an event.
  const double now = Now();
  nlohmann::ordered_json line;
  line["event"] = event;
  line["index"] = index;
  line["count"] = count_;
  line["frame"] = frame ? nlohmann::ordered_json(*frame) : nlohmann::ordered_json(nullptr);
  line["output"] = output;
  line["time"] = Microseconds(now);
  if (since) line["seconds"] = Microseconds(now - *since);
  // Added last, so an extra field with the name of one above replaces its value.
  for (const auto& [key, value] : extra.items()) line[key] = value;
  Print(line);
}

void JsonProgress::Done(const RunCounts& counts, int64_t skipped_missing) {
  if (!enabled_) return;
  Print({{"event", "done"},
         {"count", count_},
         {"written", counts.written},
         {"skipped", counts.skipped},
         {"skipped_missing", skipped_missing},
         {"held", counts.held},
         {"time", Microseconds(Now())}});
}

void JsonProgress::Print(const nlohmann::ordered_json& event) const {
  // File names are any bytes: what is not UTF-8 is replaced, never a failure.
  const std::string text =
      event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // Taken only once the text is complete, so other threads wait for the write alone and not for
  // the formatting.
  const auto lock = plates::ToolOutputLock();
  std::fputs(text.c_str(), plates::ToolStderr());
  std::fflush(plates::ToolStderr());
}

}  // namespace speckwell::tool
