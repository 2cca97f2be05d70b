#include "core/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace speckwell {

struct WorkerPool {
  int32_t max_threads = 0;
  // Held by the one render that uses the pool; another render that finds it
  // set does not wait for it.
  std::atomic<bool> busy{false};

  mutable std::mutex mutex;
  std::condition_variable wake;  // a new job, or stop
  std::condition_variable idle;  // the last helper of a job has returned
  std::vector<std::thread> threads;
  // The job on offer, all under the mutex. A thread joins the job of a
  // generation once, while fewer than `wanted` have joined.
  uint64_t generation = 0;
  void (*job)(void*) = nullptr;
  void* argument = nullptr;
  int32_t wanted = 0;
  int32_t joined = 0;
  int32_t running = 0;
  bool stopping = false;
};

namespace {

void Serve(WorkerPool& pool) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  // Generations count from 1, so a thread started for a job joins that job.
  uint64_t seen = 0;
  for (;;) {
    pool.wake.wait(lock, [&] {
      return pool.stopping || (pool.generation != seen && pool.joined < pool.wanted);
    });
    if (pool.stopping) return;
    seen = pool.generation;
    ++pool.joined;
    ++pool.running;
    void (*job)(void*) = pool.job;
    void* argument = pool.argument;
    lock.unlock();
    job(argument);
    lock.lock();
    if (--pool.running == 0) pool.idle.notify_all();
  }
}

// Starts threads until the pool has `count` or one cannot be started.
void StartThreads(WorkerPool& pool, int32_t count) {
  count = std::min(count, pool.max_threads);
  while (static_cast<int32_t>(pool.threads.size()) < count) {
    try {
      pool.threads.emplace_back([&pool] { Serve(pool); });
    } catch (const std::system_error&) {
      return;
    } catch (const std::bad_alloc&) {
      return;
    }
  }
}

}  // namespace

WorkerPool* CreateWorkerPool(int32_t max_threads) noexcept {
  WorkerPool* pool = new (std::nothrow) WorkerPool;
  if (pool != nullptr) pool->max_threads = std::max(max_threads, int32_t{0});
  return pool;
}

void DestroyWorkerPool(WorkerPool* pool) noexcept {
  if (pool == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stopping = true;
  }
  pool->wake.notify_all();
  for (std::thread& t : pool->threads) t.join();
  delete pool;
}

bool RunOnPool(WorkerPool* pool, int32_t helpers, void (*job)(void*), void* argument,
               int32_t* ran) noexcept {
  if (pool == nullptr || pool->busy.exchange(true, std::memory_order_acquire)) return false;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    StartThreads(*pool, helpers);
    pool->job = job;
    pool->argument = argument;
    pool->wanted =
        std::min(std::max(helpers, int32_t{0}), static_cast<int32_t>(pool->threads.size()));
    pool->joined = 0;
    pool->running = 0;
    ++pool->generation;
  }
  pool->wake.notify_all();
  job(argument);
  int32_t joined = 0;
  {
    std::unique_lock<std::mutex> lock(pool->mutex);
    // No helper joins from now on; those that did are waited for, as the
    // job's argument lives only as long as this call.
    pool->wanted = pool->joined;
    joined = pool->joined;
    pool->idle.wait(lock, [&] { return pool->running == 0; });
    pool->job = nullptr;
    pool->argument = nullptr;
  }
  pool->busy.store(false, std::memory_order_release);
  if (ran != nullptr) *ran = joined;
  return true;
}

int32_t PoolThreads(const WorkerPool* pool) noexcept {
  if (pool == nullptr) return 0;
  std::lock_guard<std::mutex> lock(pool->mutex);
  return static_cast<int32_t>(pool->threads.size());
}

}  // namespace speckwell
