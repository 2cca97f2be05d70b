// A one-line progress bar on standard error: frames done of total, rate and
// time left. Draws only when standard error is a terminal; otherwise silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace speckwell::cli {

class Progress {
 public:
  // `total` frames to do; the bar stays off for fewer than two frames.
  explicit Progress(int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more frame done; safe to call from any thread.
  void Advance();
  // Clears the bar (before an error message, or at the end).
  void Finish();

 private:
  void Draw(bool force);

  std::mutex mutex_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  bool enabled_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace speckwell::cli
