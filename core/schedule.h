// How a kernel's rows are walked. Kernels hand their per-row body to RunRows
// and know nothing of the schedule.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

#include "core/context.h"
#include "core/threads.h"
#include "core/workers.h"

namespace speckwell {

// When the tuning leaves the thread count open, every worker gets at least
// this many pixels, so a small frame stays on the calling thread. Starting and
// joining a thread costs about 50 microseconds on a loaded machine. Measured
// with the benchmark's --sweep rows on Uniform, the vector path (the fastest
// full kind, about 23 ns a pixel): a second thread breaks even at about 8K
// pixels and saves a quarter at 16K. Twice the break-even keeps each worker's
// share several times the cost of its thread, also for the lighter Grain steps.
inline constexpr int64_t kMinPixelsPerWorker = 16384;

// Workers take bands of about this many pixels (whole rows) one after another
// until none is left, so that a worker on a busy core simply does fewer bands
// instead of holding everyone up at the end.
inline constexpr int64_t kPixelsPerBand = 16384;

// The one rule for how many workers a region gets when its caller leaves the
// count open: one per hardware thread, but each with at least
// `min_pixels_per_worker` of the region's `pixels` (a small region stays on
// the calling thread), never more than `max_workers` (whatever the split
// cannot use) and never fewer than one. Each operation passes the minimum it
// was measured with.
inline int32_t WorkersFor(int64_t pixels, int64_t min_pixels_per_worker, int64_t max_workers,
                          unsigned hardware_threads) {
  int64_t workers = std::max(hardware_threads, 1u);
  workers =
      std::min(workers, std::max<int64_t>(pixels, 0) / std::max<int64_t>(min_pixels_per_worker, 1));
  workers = std::min(workers, max_workers);
  return static_cast<int32_t>(std::max<int64_t>(workers, 1));
}

// The number of workers RunRows uses for `rows` rows of `cols` pixels.
// threads > 0 asks for exactly that many (tests rely on it to exercise the
// split on small frames); threads <= 0 takes WorkersFor with
// kMinPixelsPerWorker. Never more workers than rows, never fewer than one.
inline int32_t RowWorkerCount(int32_t threads, int32_t rows, int32_t cols,
                              unsigned hardware_threads) {
  if (rows <= 0) return 1;
  if (threads > 0) return std::min(threads, rows);
  const int64_t pixels = static_cast<int64_t>(rows) * std::max(cols, int32_t{0});
  return WorkersFor(pixels, kMinPixelsPerWorker, rows, hardware_threads);
}

// Rows per band: about kPixelsPerBand pixels, but small enough that every
// worker gets a band. One worker takes all rows in one band.
inline int32_t RowsPerBand(int32_t rows, int32_t cols, int32_t workers) {
  if (rows <= 0) return 1;
  if (workers <= 1) return rows;
  const int64_t by_pixels = (kPixelsPerBand + std::max(cols, 1) - 1) / std::max(cols, 1);
  const int64_t by_workers = rows / workers;
  return static_cast<int32_t>(std::max<int64_t>(std::min(by_pixels, by_workers), 1));
}

namespace schedule_detail {

// Bands [0, bands) of band_rows rows each (the last may be shorter), handed
// out in order to whichever worker asks next.
template <typename Body>
struct BandQueue {
  const Body& body;
  int32_t rows;
  int32_t band_rows;
  int32_t bands;
  std::atomic<int32_t> next{0};

  void Drain() {
    for (;;) {
      const int32_t band = next.fetch_add(1, std::memory_order_relaxed);
      if (band >= bands) return;
      const int64_t begin = static_cast<int64_t>(band) * band_rows;
      const int64_t end = std::min<int64_t>(begin + band_rows, rows);
      body(static_cast<int32_t>(begin), static_cast<int32_t>(end));
    }
  }
};

// Runs `workers` workers on the queue: half of them start from a new thread,
// which splits its share the same way, the rest from this one. Halving keeps
// the chain of thread starts before the last worker begins about log2(workers)
// long. A thread that cannot be started only means fewer workers: the bands
// are still all taken, by those that run.
template <typename Queue>
void RunWorkers(Queue& queue, int32_t workers) {
  if (workers <= 1) {
    queue.Drain();
    return;
  }
  const int32_t helpers = workers / 2;
  std::thread helper;
  try {
    helper = std::thread([&queue, helpers] { RunWorkers(queue, helpers); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // Joined on every way out, so that a thread never outlives the queue.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{helper};
  RunWorkers(queue, workers - helpers);
}

}  // namespace schedule_detail

// Calls body(row_begin, row_end) over [0, rows) so that every row is covered
// exactly once, in contiguous bands; cols is the width of the walk, for sizing
// the split. The calling thread is one of the workers; the others come from
// tuning.workers when it is free, else they are threads started for this call
// and joined before it returns. A frame that needs one worker is done in a
// single call on the calling thread. Rows are independent, so any split, in
// any order, gives the same bytes. The body must not throw.
template <typename Body>
void RunRows(const RenderTuning& tuning, int32_t rows, int32_t cols, const Body& body) {
  if (rows <= 0) return;
  const int32_t workers = RowWorkerCount(tuning.threads, rows, cols,
                                         AllowedThreads(tuning.thread_limit, HardwareThreads()));
  if (workers <= 1) {
    body(int32_t{0}, rows);
    return;
  }
  const int32_t band_rows = RowsPerBand(rows, cols, workers);
  const auto bands = static_cast<int32_t>((static_cast<int64_t>(rows) + band_rows - 1) / band_rows);
  using Queue = schedule_detail::BandQueue<Body>;
  Queue queue{body, rows, band_rows, bands};
  // The pool's helpers and the calling thread drain one queue; a helper that
  // comes late finds it empty. A pool busy with another render is left to it.
  if (RunOnPool(
          tuning.workers, workers - 1, [](void* q) { static_cast<Queue*>(q)->Drain(); }, &queue)) {
    return;
  }
  schedule_detail::RunWorkers(queue, workers);
}

}  // namespace speckwell
