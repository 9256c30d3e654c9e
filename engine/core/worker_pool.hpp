#pragma once
// The engine's fork-join layer over oneTBB. A call runs on "the pool of the calling
// thread": the arena it was entered from (a private WorkerPool) or TBB's default
// arena (the shared pool). Results may depend on the pool's thread count T, read
// through pool_thread_count(), and on task indices, never on which OS thread ran a
// task. An exception thrown in a task reaches the thread that waits for the loop.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace quelm {

// T: the thread count of the pool that runs the current call.
inline std::size_t pool_thread_count() {
    const int t = oneapi::tbb::this_task_arena::max_concurrency();
    return t > 0 ? static_cast<std::size_t>(t) : 1;
}

// body(i) for every i in [0, n), in parallel.
template <class Body>
void parallel_for_each_index(std::size_t n, Body&& body) {
    if (n == 0) return;
    if (n == 1) {
        body(std::size_t{0});
        return;
    }
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
        },
        oneapi::tbb::auto_partitioner());
}

// body(begin, end) over subranges of [0, n) of at least `grain` items, in parallel.
template <class Body>
void parallel_for_range(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain) {
        body(std::size_t{0}, n);
        return;
    }
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); },
        oneapi::tbb::auto_partitioner());
}

// Ordered map-collect: slot i of the result holds map(i), whatever thread ran it.
template <class Map>
auto parallel_map_collect(std::size_t n, Map&& map) {
    using T = std::decay_t<std::invoke_result_t<Map&, std::size_t>>;
    std::vector<T> out(n);
    parallel_for_each_index(n, [&](std::size_t i) { out[i] = map(i); });
    return out;
}

// Runs f while this thread may not pick up unrelated outer tasks; needed around
// parallel loops that run under a lock.
template <class F>
decltype(auto) run_isolated(F&& f) {
    return oneapi::tbb::this_task_arena::isolate(std::forward<F>(f));
}

// Lifts oneTBB's process-wide cap on worker threads (by default the processor count),
// so that a private pool larger than the machine gets all its threads and the library
// prints no warning about ignored requests. Held for the life of the process;
// idempotent. Programs that size pools for real work (the Python module, the benchmark
// tools) call it at start: when it runs before anything else uses oneTBB, pools up to
// 65535 threads get them all, otherwise up to 256. Without it a pool larger than the
// machine runs on the processor count while still reporting its own thread count.
void lift_worker_thread_limit();

// Logical processors in this process's affinity mask (at least 1).
int available_processor_count();

// Raised when a private pool cannot have all its threads at once; what() is the
// operating system's text for the error that stopped a thread from starting.
class ThreadStartFailure : public std::runtime_error {
public:
    explicit ThreadStartFailure(int error);
    int error() const { return error_; }

private:
    int error_;
};

// Starts `count` threads with the stack size oneTBB gives its workers, all alive at
// the same time, then lets them end and joins them. Throws ThreadStartFailure with
// the error of the first thread that could not start, after joining those that did.
void confirm_threads_can_start(int count);

// A private pool of exactly `threads` threads (the calling thread counts as one of
// them while it waits inside execute()).
//
// oneTBB starts an arena's threads lazily, inside the first execute(), and a thread
// that cannot start there ends the process. So the constructor first starts, with
// confirm_threads_can_start, as many threads as oneTBB will have to start anew for
// this pool (its threads-1 workers beyond the most that live pools, the shared
// pool's workers included, have needed so far: those are parked, ready for reuse),
// and throws ThreadStartFailure, with nothing left running, when the system refuses
// one.
//
// The destructor lets go of the arena and waits (bounded) until oneTBB has freed it,
// which it does once every worker has left. oneTBB parks idle workers in one
// process-wide store and starts new ones only when none is parked; without the wait
// the next pool would find this pool's workers still on their way out, and maybe
// this arena still asking for workers, and start fresh threads: dropped pools would
// pile threads up.
class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int thread_count() const { return threads_; }

    // Runs f inside the pool and blocks until it returns; its exception is rethrown here.
    template <class F>
    decltype(auto) execute(F&& f) {
        return arena_.execute(std::forward<F>(f));
    }

private:
    class ArenaRelease;

    int threads_;
    oneapi::tbb::task_arena arena_;
    std::unique_ptr<ArenaRelease> release_;
};

// Runs `work` inside `pool` when there is one (inline when the calling thread already
// works for that pool), else on the calling thread, whose parallel loops then use its
// own pool or the shared one. The work's result comes back here; so does its
// exception, with its type, once the work has finished.
template <class F>
decltype(auto) run_in_private_pool(WorkerPool* pool, F&& work) {
    if (pool == nullptr) return std::forward<F>(work)();
    return pool->execute(std::forward<F>(work));
}

}  // namespace quelm
