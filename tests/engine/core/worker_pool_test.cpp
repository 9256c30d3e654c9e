#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/internal_failure.hpp"

namespace quelm {
namespace {

// Distinct threads that ran the items of one parallel loop, each item long enough
// that every pool thread gets some.
std::size_t threads_used_by_a_loop() {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    parallel_for_each_index(512, [&](std::size_t) {
        {
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    return ids.size();
}

TEST(WorkerPool, WorkSeesThePoolsThreadCount) {
    WorkerPool one(1);
    EXPECT_EQ(run_in_private_pool(&one, [] { return pool_thread_count(); }), 1u);
    EXPECT_EQ(run_in_private_pool(&one, [] { return threads_used_by_a_loop(); }), 1u);
    WorkerPool three(3);
    EXPECT_EQ(run_in_private_pool(&three, [] { return pool_thread_count(); }), 3u);
    EXPECT_LE(run_in_private_pool(&three, [] { return threads_used_by_a_loop(); }), 3u);
    // Without a pool the work runs here, on the shared pool.
    const auto here = std::this_thread::get_id();
    EXPECT_EQ(run_in_private_pool(nullptr, [] { return std::this_thread::get_id(); }), here);
    EXPECT_EQ(run_in_private_pool(nullptr, [] { return pool_thread_count(); }), pool_thread_count());
}

TEST(WorkerPool, PoolsLargerThanTheMachineGetAllTheirThreads) {
    lift_worker_thread_limit();
    const std::size_t wanted = static_cast<std::size_t>(available_processor_count()) + 4;
    WorkerPool big(static_cast<int>(wanted));
    EXPECT_EQ(run_in_private_pool(&big, [] { return pool_thread_count(); }), wanted);
    EXPECT_EQ(run_in_private_pool(&big, [] { return threads_used_by_a_loop(); }), wanted);
}

TEST(WorkerPool, FailuresReachTheCallerWithTheirTypeAndThePoolStaysUsable) {
    WorkerPool pool(2);
    EXPECT_THROW(run_in_private_pool(&pool, []() -> int { internal_failure("broken rule"); }), InternalFailure);
    try {
        run_in_private_pool(&pool, [] {
            parallel_for_each_index(64, [](std::size_t i) {
                if (i == 37) internal_failure("task 37 failed");
            });
        });
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_STREQ(failure.what(), "task 37 failed");
    }
    EXPECT_THROW(run_in_private_pool(&pool, []() -> int { throw std::bad_alloc(); }), std::bad_alloc);
    std::atomic<int> sum{0};
    run_in_private_pool(&pool, [&] { parallel_for_each_index(100, [&](std::size_t i) { sum += int(i); }); });
    EXPECT_EQ(sum.load(), 4950);
}

TEST(WorkerPool, WorkOfOnePoolCanRouteIntoAnother) {
    WorkerPool outer(2);
    WorkerPool inner(3);
    const auto counts = run_in_private_pool(&outer, [&] {
        const std::size_t in_outer = pool_thread_count();
        const std::size_t in_inner = run_in_private_pool(&inner, [] { return pool_thread_count(); });
        // Routing into the pool the thread already works for runs inline.
        const std::size_t again = run_in_private_pool(&outer, [] { return pool_thread_count(); });
        return std::array<std::size_t, 3>{in_outer, in_inner, again};
    });
    EXPECT_EQ(counts, (std::array<std::size_t, 3>{2, 3, 2}));
}

TEST(WorkerPool, AvailableProcessorsArePositive) { EXPECT_GE(available_processor_count(), 1); }

}  // namespace
}  // namespace quelm
