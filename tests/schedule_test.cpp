// The row schedule: how RunRows splits a walk into bands over threads, and
// that a render's bytes do not depend on the split.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/schedule.h"
#include "core/threads.h"
#include "core/workers.h"
#include "frame/effect.h"
#include "render/driver.h"

namespace speckwell {
namespace {

struct BandCall {
  int32_t begin;
  int32_t end;
  std::thread::id thread;
};

// Every call RunRows makes, in the order the calls finished.
std::vector<BandCall> RecordBands(int32_t threads, int32_t rows, int32_t cols) {
  std::mutex mutex;
  std::vector<BandCall> calls;
  RenderTuning tuning;
  tuning.threads = threads;
  RunRows(tuning, rows, cols, [&](int32_t begin, int32_t end) {
    const std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({begin, end, std::this_thread::get_id()});
  });
  return calls;
}

TEST(RowSchedule, WorkerCount) {
  const int64_t m = kMinPixelsPerWorker;
  struct Case {
    int32_t threads, rows, cols;
    unsigned hardware;
    int32_t expected;
  };
  const Case cases[] = {
      // Explicit counts are taken as they are, up to one band per row.
      {1, 100, 100, 16, 1},
      {2, 100, 1, 16, 2},
      {7, 3, 1000, 16, 3},
      {7, 7, 1, 1, 7},
      {64, 1000, 10, 4, 64},
      // Left open: one per hardware thread, each with at least m pixels.
      {0, 64, 64, 16, 1},
      {0, 1, static_cast<int32_t>(2 * m - 1), 16, 1},
      {0, 2, static_cast<int32_t>(m), 16, 2},
      {0, 2160, 3840, 16, 16},
      {0, 2160, 3840, 1, 1},
      {0, 2160, 3840, 0, 1},  // hardware_concurrency may report 0
      {0, 4, static_cast<int32_t>(4 * m), 16, 4},
      {0, 3, static_cast<int32_t>(10 * m), 16, 3},
      {-5, 2160, 3840, 8, 8},  // negative is left open too
      {0, 2160, -3840, 16, 1},
      // No rows: one (empty) band.
      {4, 0, 100, 16, 1},
      {0, -3, 100, 16, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RowWorkerCount(c.threads, c.rows, c.cols, c.hardware), c.expected)
        << "threads " << c.threads << ", " << c.rows << " x " << c.cols << ", hardware "
        << c.hardware;
  }
}

TEST(RowSchedule, RowsPerBand) {
  const int64_t b = kPixelsPerBand;
  struct Case {
    int32_t rows, cols, workers, expected;
  };
  const Case cases[] = {
      {2160, 3840, 1, 2160},  // one worker: one band
      {2160, 3840, 15, static_cast<int32_t>((b + 3839) / 3840)},
      {64, 64, 7, 9},  // small frame, explicit threads: every worker gets a band
      {7, 1, 7, 1},
      {1000, static_cast<int32_t>(b), 4, 1},
      {1000, static_cast<int32_t>(4 * b), 4, 1},  // rows wider than a band stay whole
      {1000, 1, 2, 500},
      {1000, 0, 3, 333},
      {8, 1, 7, 1},  // 8 bands: as many as workers at least
      {0, 100, 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RowsPerBand(c.rows, c.cols, c.workers), c.expected)
        << c.rows << " x " << c.cols << " on " << c.workers;
  }
}

TEST(RowSchedule, EveryRowOnceInContiguousBands) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const int32_t threads[] = {0, 1, 2, 3, 7, 16, 33};
  const int32_t sizes[][2] = {{1, 1},   {2, 5},     {7, 3},       {8, 1},      {13, 100},
                              {100, 7}, {255, 257}, {1000, 1000}, {2160, 3840}};
  for (int32_t t : threads) {
    for (const auto& size : sizes) {
      const int32_t rows = size[0], cols = size[1];
      SCOPED_TRACE(testing::Message() << "threads " << t << ", " << rows << " x " << cols);
      std::vector<BandCall> calls = RecordBands(t, rows, cols);
      const int32_t workers = RowWorkerCount(t, rows, cols, hardware);
      const int32_t band_rows = RowsPerBand(rows, cols, workers);
      EXPECT_EQ(static_cast<int32_t>(calls.size()), (rows + band_rows - 1) / band_rows);
      if (workers > 1) {
        EXPECT_GE(static_cast<int32_t>(calls.size()), workers) << "a worker without a band";
      }
      std::sort(calls.begin(), calls.end(),
                [](const BandCall& a, const BandCall& b) { return a.begin < b.begin; });
      int32_t next = 0;
      for (const BandCall& call : calls) {
        EXPECT_EQ(call.begin, next);
        // Every band is band_rows long but the last, which may be shorter.
        if (call.end != rows) {
          EXPECT_EQ(call.end - call.begin, band_rows);
        } else {
          EXPECT_GE(call.end - call.begin, 1);
          EXPECT_LE(call.end - call.begin, band_rows);
        }
        next = call.end;
      }
      EXPECT_EQ(next, rows);
      std::vector<std::thread::id> ids;
      for (const BandCall& call : calls) ids.push_back(call.thread);
      std::sort(ids.begin(), ids.end());
      EXPECT_LE(std::unique(ids.begin(), ids.end()) - ids.begin(), workers);
    }
  }
}

TEST(RowSchedule, NoRowsNoCall) {
  EXPECT_TRUE(RecordBands(4, 0, 100).empty());
  EXPECT_TRUE(RecordBands(0, -1, 100).empty());
}

TEST(RowSchedule, SmallFramesStayOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  // Every one holds fewer than two workers' minimum of pixels.
  const auto m = static_cast<int32_t>(kMinPixelsPerWorker);
  const int32_t sizes[][2] = {{64, 64}, {1, 1}, {1, 2 * m - 1}, {8, m / 4 - 1}, {2 * m - 1, 1}};
  for (const auto& size : sizes) {
    const std::vector<BandCall> calls = RecordBands(0, size[0], size[1]);
    ASSERT_EQ(calls.size(), 1u) << size[0] << " x " << size[1];
    EXPECT_EQ(calls[0].begin, 0);
    EXPECT_EQ(calls[0].end, size[0]);
    EXPECT_EQ(calls[0].thread, caller);
  }
}

TEST(RowSchedule, BandsSpreadOverThreads) {
  // Each band holds its worker long enough for the others to start and take
  // the remaining bands.
  std::mutex mutex;
  std::vector<std::thread::id> ids;
  RenderTuning tuning;
  tuning.threads = 5;
  RunRows(tuning, 50, 10, [&](int32_t, int32_t) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_EQ(ids.size(), 5u);
  std::sort(ids.begin(), ids.end());
  const auto distinct = std::unique(ids.begin(), ids.end()) - ids.begin();
  EXPECT_GE(distinct, 2) << "every band ran on one thread";
  EXPECT_LE(distinct, 5);
}

// ---------------------------------------------------------------------------
// The thread limit and the workers kept between renders.

TEST(ThreadLimit, ReadsWholeNumbersAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<int32_t> limit;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"8", 8},
      {"007", 7},
      {"999999999", 999999999},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"2x", std::nullopt},
      {"all", std::nullopt},
      {"1.5", std::nullopt},
      {"1000000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadLimitFromText(c.text), c.limit) << "'" << c.text << "'";
    EXPECT_EQ(ThreadLimitForVariable(c.text), c.limit.value_or(0)) << "'" << c.text << "'";
  }
  EXPECT_EQ(ThreadLimitFromText(nullptr), std::nullopt);
  EXPECT_EQ(ThreadLimitForVariable(nullptr), 0);

  EXPECT_EQ(AllowedThreads(0, 15), 15u);
  EXPECT_EQ(AllowedThreads(4, 15), 4u);
  EXPECT_EQ(AllowedThreads(40, 15), 15u);
  EXPECT_EQ(AllowedThreads(0, 0), 1u);  // an unknown count is one thread
  EXPECT_EQ(AllowedThreads(1, 15), 1u);
}

TEST(ThreadLimit, CapsTheWorkersOfAnOpenCount) {
  std::vector<BandCall> calls;
  std::mutex mutex;
  RenderTuning tuning;
  tuning.thread_limit = 1;
  RunRows(tuning, 2160, 3840, [&](int32_t begin, int32_t end) {
    const std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({begin, end, std::this_thread::get_id()});
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  // An explicit count is not capped: tests rely on it.
  tuning.threads = 3;
  calls.clear();
  RunRows(tuning, 30, 10, [&](int32_t begin, int32_t end) {
    const std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({begin, end, std::this_thread::get_id()});
  });
  EXPECT_EQ(calls.size(), 3u);
}

struct PoolDeleter {
  void operator()(WorkerPool* pool) const { DestroyWorkerPool(pool); }
};
using Pool = std::unique_ptr<WorkerPool, PoolDeleter>;

TEST(WorkerPool, StartsThreadsOnFirstUseAndKeepsThem) {
  Pool pool(CreateWorkerPool(3));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(PoolThreads(pool.get()), 0) << "threads before any render wanted them";
  RenderTuning tuning;
  tuning.threads = 4;
  tuning.workers = pool.get();
  std::set<std::thread::id> all_ids;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> hits(40, 0);
    std::mutex mutex;
    RunRows(tuning, 40, 10, [&](int32_t begin, int32_t end) {
      for (int32_t r = begin; r < end; ++r) ++hits[static_cast<size_t>(r)];
      const std::lock_guard<std::mutex> lock(mutex);
      all_ids.insert(std::this_thread::get_id());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 40) << "round " << round;
    EXPECT_EQ(PoolThreads(pool.get()), 3);
  }
  // The same three threads and the caller every round, never new ones.
  EXPECT_GE(all_ids.size(), 2u);
  EXPECT_LE(all_ids.size(), 4u);
  // Never more than the pool may start, whatever is asked.
  tuning.threads = 9;
  RunRows(tuning, 90, 10, [](int32_t, int32_t) {});
  EXPECT_EQ(PoolThreads(pool.get()), 3);
}

TEST(WorkerPool, ABusyPoolIsLeftToItsRender) {
  Pool pool(CreateWorkerPool(2));
  std::atomic<int> inner_runs{0};
  std::atomic<int> refused{0};
  int32_t ran = -1;
  struct Job {
    WorkerPool* pool;
    std::atomic<int>* inner_runs;
    std::atomic<int>* refused;
  } job{pool.get(), &inner_runs, &refused};
  // The job itself asks the pool again, as a second render would while the
  // first holds it: refused at once, no wait.
  ASSERT_TRUE(RunOnPool(
      pool.get(), 2,
      [](void* a) {
        auto* j = static_cast<Job*>(a);
        if (!RunOnPool(
                j->pool, 2, [](void* b) { ++*static_cast<std::atomic<int>*>(b); }, j->inner_runs)) {
          ++*j->refused;
        }
      },
      &job, &ran));
  EXPECT_EQ(inner_runs.load(), 0);
  EXPECT_GE(refused.load(), 1);
  EXPECT_EQ(refused.load(), 1 + ran) << "every thread that ran the job found the pool held";
  // Free again afterwards; null is no pool at all.
  int calls = 0;
  EXPECT_TRUE(RunOnPool(
      pool.get(), 0, [](void* c) { ++*static_cast<int*>(c); }, &calls));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(RunOnPool(
      nullptr, 2, [](void* c) { ++*static_cast<int*>(c); }, &calls));
  EXPECT_EQ(calls, 1);
}

TEST(WorkerPool, SeveralRendersAtOnceShareIt) {
  // Host threads walking at once with one effect's pool: one of them holds
  // it, the others run on threads of their own; every walk covers its rows.
  Pool pool(CreateWorkerPool(4));
  constexpr int kHostThreads = 6;
  constexpr int kRounds = 30;
  std::atomic<int> bad{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHostThreads; ++h) {
    hosts.emplace_back([&] {
      RenderTuning tuning;
      tuning.threads = 5;
      tuning.workers = pool.get();
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::atomic<int>> hits(64);
        RunRows(tuning, 64, 100, [&](int32_t begin, int32_t end) {
          for (int32_t r = begin; r < end; ++r) ++hits[static_cast<size_t>(r)];
        });
        for (const auto& h : hits) {
          if (h.load() != 1) ++bad;
        }
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(PoolThreads(pool.get()), 4);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child process whose address space is capped at what it already uses,
// so that no thread stack can be mapped and every thread start fails.
int RowsWithoutThreads() {
  std::vector<int> hits(100, 0);
  std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) return 10;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  try {
    std::thread probe([] {});
    probe.join();
    return 12;  // the cap did not stop threads: nothing would be shown
  } catch (const std::system_error&) {
  }
  RenderTuning tuning;
  tuning.threads = 8;
  RunRows(tuning, 100, 10, [&](int32_t begin, int32_t end) {
    for (int32_t r = begin; r < end; ++r) ++hits[static_cast<size_t>(r)];
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  for (int h : hits) {
    if (h != 1) return 13;
  }
  // A pool that cannot start its threads leaves the rows to the caller too.
  WorkerPool* pool = CreateWorkerPool(7);
  if (pool == nullptr) return 15;
  tuning.workers = pool;
  std::fill(hits.begin(), hits.end(), 0);
  RunRows(tuning, 100, 10, [&](int32_t begin, int32_t end) {
    for (int32_t r = begin; r < end; ++r) ++hits[static_cast<size_t>(r)];
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  const int32_t started = PoolThreads(pool);
  DestroyWorkerPool(pool);
  for (int h : hits) {
    if (h != 1) return 16;
  }
  if (started != 0) return 17;
  return elsewhere ? 14 : 0;
}

TEST(RowScheduleDeathTest, ThreadsThatCannotStartLeaveTheirBandsToTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RowsWithoutThreads()), testing::ExitedWithCode(0), "");
}
#endif

// ---------------------------------------------------------------------------
// Whole renders: the bytes do not depend on the thread count.

class ThreadedRender : public testing::Test {
 protected:
  static constexpr int32_t kWidth = 517;  // odd, and no multiple of a vector width
  static constexpr int32_t kHeight = 389;
  static constexpr int32_t kPad = 3;  // pixels past the width in every row

  HostInput in{};
  HostOutput out{};
  SwUtilityCallbacks utils{};
  ParamDef params[PARAM_COUNT]{};
  ParamDef* list[PARAM_COUNT]{};
  std::vector<Pixel8> input;

  static SwError NoCopy(void*, const Layer8*, Layer8*, const void*, const void*) { return -100; }

  void SetUp() override {
    utils.copy_layer = NoCopy;
    in.utils = &utils;
    in.width = kWidth;
    in.height = kHeight;
    in.downsample_x = SwRatio{1, 1};
    in.downsample_y = SwRatio{1, 1};
    in.origin_x = 13;
    in.origin_y = -7;
    for (int i = 0; i < PARAM_COUNT; ++i) {
      params[i].id = i;
      list[i] = &params[i];
    }
    std::mt19937 random(20240611);
    input.resize(static_cast<size_t>((kWidth + kPad) * kHeight));
    for (Pixel8& p : input) {
      const uint32_t bits = static_cast<uint32_t>(random());
      std::memcpy(&p, &bits, sizeof p);
      if (bits % 17 == 0) p.alpha = 0;
    }
    params[PARAM_INPUT].u.layer = Layer8{input.data(), (kWidth + kPad) * 4, kWidth, kHeight};
    params[PARAM_HUE].u.fslider.value = 12.5;
    params[PARAM_LIGHTNESS].u.fslider.value = 30.0;
    params[PARAM_SATURATION].u.fslider.value = 45.0;
    params[PARAM_GRAIN_SIZE].u.fixed.value = 3 * 65536;
    params[PARAM_NOISE_PHASE].u.angle.value = -1234567;
  }

  // The parameters are set before renders start; renders only read them.
  void SetMode(int32_t mode) { params[PARAM_NOISE_TYPE].u.popup.value = mode; }

  std::vector<Pixel8> Render(int32_t mode, int32_t threads, Isa isa,
                             WorkerPool* workers = nullptr) {
    SetMode(mode);
    return RenderAsSet(threads, isa, workers);
  }

  std::vector<Pixel8> RenderAsSet(int32_t threads, Isa isa, WorkerPool* workers) {
    std::vector<Pixel8> pixels(input.size(), Pixel8{1, 2, 3, 4});
    Layer8 output{pixels.data(), (kWidth + kPad) * 4, kWidth, kHeight};
    HostOutput record{};
    RenderTuning tuning;
    tuning.threads = threads;
    tuning.isa = isa;
    tuning.workers = workers;
    EXPECT_EQ(RenderNoiseTuned(&in, &record, list, SliderKind::Float, &output, tuning),
              SW_ERR_NONE);
    return pixels;
  }
};

TEST_F(ThreadedRender, SameBytesForEveryThreadCount) {
  // The frame is large enough that leaving the count open splits it too.
  ASSERT_GT(RowWorkerCount(0, kHeight, kWidth, 2), 1);
  Pool pool(CreateWorkerPool(6));
  for (int32_t mode : {MODE_UNIFORM, MODE_CUBIC}) {
    const std::vector<Pixel8> reference = Render(mode, 1, Isa::Plain);
    for (Isa isa : {Isa::Plain, Isa::Auto}) {
      for (WorkerPool* workers : {static_cast<WorkerPool*>(nullptr), pool.get()}) {
        for (int32_t threads : {1, 2, 7, 0}) {
          const std::vector<Pixel8> pixels = Render(mode, threads, isa, workers);
          EXPECT_EQ(std::memcmp(pixels.data(), reference.data(), pixels.size() * sizeof(Pixel8)), 0)
              << "mode " << mode << ", set " << IsaName(isa) << ", threads " << threads
              << (workers != nullptr ? ", kept workers" : "");
        }
      }
    }
  }
}

TEST_F(ThreadedRender, RendersAtOnceOnOneEffectsWorkersGiveTheSameBytes) {
  Pool pool(CreateWorkerPool(4));
  for (int32_t mode : {MODE_SQUARED, MODE_LINEAR}) {
    SetMode(mode);
    const std::vector<Pixel8> reference = RenderAsSet(1, Isa::Plain, nullptr);
    constexpr int kHostThreads = 4;
    std::vector<std::vector<Pixel8>> results(kHostThreads);
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHostThreads; ++h) {
      hosts.emplace_back([&, h] {
        for (int round = 0; round < 3; ++round)
          results[static_cast<size_t>(h)] = RenderAsSet(0, Isa::Auto, pool.get());
      });
    }
    for (std::thread& t : hosts) t.join();
    for (int h = 0; h < kHostThreads; ++h) {
      EXPECT_EQ(std::memcmp(results[static_cast<size_t>(h)].data(), reference.data(),
                            reference.size() * sizeof(Pixel8)),
                0)
          << "mode " << mode << ", host thread " << h;
    }
  }
}

}  // namespace
}  // namespace speckwell
