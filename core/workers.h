// Worker threads that live as long as the effect: kept in the global data,
// started on the first render that wants them, stopped at global teardown.
// They change how fast rows are done, never what a row holds.
#pragma once

#include <cstdint>

namespace speckwell {

struct WorkerPool;

// A pool that may start up to max_threads threads of its own; it starts none
// yet. Null when there is no memory for it: renders then start threads of
// their own, as they do without global data.
WorkerPool* CreateWorkerPool(int32_t max_threads) noexcept;

// Stops the pool's threads, waits for them and frees the pool. Null is
// allowed. No render may be using the pool.
void DestroyWorkerPool(WorkerPool* pool) noexcept;

// Runs job(argument) on the calling thread and on up to `helpers` of the
// pool's threads at once, starting the threads it lacks; returns when every
// one of them has returned from the job. A thread that cannot be started only
// means fewer helpers, and a helper that wakes after the calling thread is
// done does not run the job at all, so the job must share its work out (a
// counter, say) rather than count on any helper. Returns false, running
// nothing, when another render holds the pool: one render at a time uses it,
// the others run on threads of their own. Returns the number of the pool's
// threads that ran the job through `ran` when that is not null.
bool RunOnPool(WorkerPool* pool, int32_t helpers, void (*job)(void*), void* argument,
               int32_t* ran = nullptr) noexcept;

// How many threads the pool has started so far.
int32_t PoolThreads(const WorkerPool* pool) noexcept;

}  // namespace speckwell
