#include "core/worker_pool.hpp"

#include <sched.h>

#include <mutex>

#include <oneapi/tbb/global_control.h>

namespace quelm {

namespace {

// The largest private pool the module allows (65535 threads) plus the caller.
constexpr std::size_t WORKER_THREAD_LIMIT = 65536;

}  // namespace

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
