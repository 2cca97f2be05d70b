/*
 * Keeps one terminal line up to date as frames finish. The mutex guards the counters and the
 * drawing; Draw does not take it, so its callers must hold it, except the constructor, which no
 * other thread can see yet.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/messages.h"

namespace speckwell::cli {
namespace {

std::string FormatDuration(double seconds) {
  // The negated test also catches NaN, and Draw's -1 for an unknown rate ends here too. 359999
  // seconds is 99:59:59.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  const long s = long(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(int64_t total)
    : total_(total),
      enabled_(total > 1 && ::isatty(ToolStderrFd()) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
  if (enabled_) Draw(true);
}

Progress::~Progress() { Finish(); }

void Progress::Advance() {
  std::lock_guard lock(mutex_);
  ++done_;
  // The last frame is drawn even within the 100 ms limit, so the bar reaches its total.
  if (enabled_) Draw(done_ == total_);
}

void Progress::Finish() {
  std::lock_guard lock(mutex_);
  if (enabled_ && drawn_) std::fputs("\r\033[K", ToolStderr());
  std::fflush(ToolStderr());
  // Finish runs again in the destructor; with this cleared, that call cannot erase a message
  // printed in between.
  enabled_ = false;
}

void Progress::Draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  constexpr int kWidth = 30;
  const int filled = total_ > 0 ? int(done_ * kWidth / total_) : 0;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? double(done_) / elapsed : 0.0;
  const double left = rate > 0 ? double(total_ - done_) / rate : -1.0;
  const std::string bar =
      std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '.');
  std::fprintf(ToolStderr(), "\r\033[K[%s] %lld/%lld frames  %.1f fps  %s left", bar.c_str(),
               static_cast<long long>(done_), static_cast<long long>(total_), rate,
               FormatDuration(left).c_str());
  std::fflush(ToolStderr());
  drawn_ = true;
}

}  // namespace speckwell::cli
