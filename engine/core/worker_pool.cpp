#include "core/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace quelm {

namespace {

// The largest private pool the module allows (65535 threads) plus the caller.
constexpr std::size_t WORKER_THREAD_LIMIT = 65536;

// How long a dropped pool waits for oneTBB to free its arena. Its workers leave
// within milliseconds of the arena running out of work; the bound only keeps a
// stalled scheduler from hanging the owner's release.
constexpr std::chrono::seconds DEPARTURE_WAIT{5};

// The threads of confirm_threads_can_start wait here until all have started.
class StartGate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A probe thread allocates as a new worker does on its first task. The C library
// gives such a thread a malloc arena of its own, tens of megabytes of address space,
// kept after the thread ends and handed to the next new thread. Made here, those
// arenas count against an address-space limit while the probe can still refuse the
// pool, and the workers reuse them instead of making their own.
void* wait_at_gate(void* gate) {
    void* volatile block = std::malloc(64);
    std::free(block);
    static_cast<StartGate*>(gate)->wait();
    return nullptr;
}

// oneTBB keeps every worker it has started, parked between arenas, and starts a new
// one only when no parked worker is free. So a new pool needs fresh threads only for
// the part of the live demand that no earlier demand reached, and only that part is
// tried before its arena is made. Constructions queue on the mutex so that two new
// pools are not both counted against the same parked threads.
class WorkerDemand {
public:
    // The workers of `threads`-thread pool join the live demand, or ThreadStartFailure.
    void add_pool(int threads) {
        std::lock_guard lock(mutex_);
        const long wanted = live_ + workers_of(threads);
        // oneTBB never runs more workers than the process-wide parallelism limit allows
        // (a pool beyond it shares them), so threads past that limit are never started.
        const long startable = std::min(wanted, worker_limit());
        if (startable > reached_) {
            confirm_threads_can_start(static_cast<int>(startable - reached_));
            reached_ = startable;
        }
        live_ = wanted;
    }
    void remove_pool(int threads) {
        std::lock_guard lock(mutex_);
        live_ -= workers_of(threads);
    }

private:
    static long workers_of(int threads) { return threads > 1 ? threads - 1 : 0; }
    static long worker_limit() {
        const auto limit = oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
        return limit > 1 ? static_cast<long>(limit) - 1 : 0;
    }

    std::mutex mutex_;
    // The shared pool's workers count as live throughout: they share the store.
    long live_ = std::max(oneapi::tbb::info::default_concurrency() - 1, 0);
    long reached_ = 0;
};

// Never destroyed: pools held by objects freed late at exit still report to it.
WorkerDemand& worker_demand() {
    static WorkerDemand* demand = new WorkerDemand;
    return *demand;
}

int admitted_thread_count(int threads) {
    worker_demand().add_pool(threads);
    return threads;
}

}  // namespace

ThreadStartFailure::ThreadStartFailure(int error)
    : std::runtime_error(std::generic_category().message(error)), error_(error) {}

void confirm_threads_can_start(int count) {
    if (count <= 0) return;
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) throw ThreadStartFailure(error);
    // The stack oneTBB asks for when it starts a worker, so the same memory is needed.
    const std::size_t stack_size =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
    if (stack_size > 0) pthread_attr_setstacksize(&attributes, stack_size);

    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(count));
    StartGate gate;
    // The probe threads inherit a full signal mask, so that no signal meant for the
    // process is handled on a thread that is about to end.
    sigset_t all_signals;
    sigset_t previous_mask;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
    int failure = 0;
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        failure = pthread_create(&thread, &attributes, wait_at_gate, &gate);
        if (failure != 0) break;
        started.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    pthread_attr_destroy(&attributes);
    gate.open();
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    if (failure != 0) throw ThreadStartFailure(failure);
}

// Tells when oneTBB has freed the arena behind a task_arena: the library detaches
// the observers bound to an arena when it frees it. That happens once the owner has
// let go of the arena and the last worker that took a reference to it, to look for
// work there, has left; from then on the arena asks for no workers any more.
class WorkerPool::ArenaRelease : public oneapi::tbb::task_scheduler_observer {
public:
    explicit ArenaRelease(oneapi::tbb::task_arena& arena) : task_scheduler_observer(arena) { observe(true); }
    ~ArenaRelease() override { observe(false); }

    bool arena_freed() const { return !is_observing(); }
};

WorkerPool::WorkerPool(int threads) : threads_(admitted_thread_count(threads)), arena_(threads) {
    arena_.initialize();
    release_ = std::make_unique<ArenaRelease>(arena_);
}

WorkerPool::~WorkerPool() {
    // Nothing runs in the arena any more (its owner is going). Until the arena is
    // freed, workers on their way into or out of it are not parked and the arena may
    // still count as wanting workers, so a pool made meanwhile would get fresh
    // threads. Waiting here hands every worker back before the next pool asks.
    arena_.terminate();
    const auto deadline = std::chrono::steady_clock::now() + DEPARTURE_WAIT;
    while (!release_->arena_freed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    worker_demand().remove_pool(threads_);
}

void lift_worker_thread_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the life of the process: oneTBB applies the smallest active limit,
        // and destroying this one at exit would race with the library's own shutdown.
        new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism,
                                        WORKER_THREAD_LIMIT);
    });
}

int available_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

}  // namespace quelm
