#include "core/worker_pool.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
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

std::size_t live_thread_count() {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

// Lowers this process's address-space limit to what it uses now plus `headroom`, so
// that a few threads of oneTBB's worker stack size can no longer start.
void limit_address_space(std::size_t headroom) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    setrlimit(RLIMIT_AS, &limit);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// Exit codes of the child processes below.
constexpr int REFUSED_AS_EXPECTED = 0;
constexpr int STARTED_ANYWAY = 3;
constexpr int WRONG_TEXT = 4;
constexpr int THREADS_LEFT = 5;
constexpr int POOL_BROKEN = 6;

// Runs in a child process of its own (a death test), where lowering the limit
// touches no other test.
[[noreturn]] void refuse_a_pool_then_build_one(int threads) {
    lift_worker_thread_limit();
    const std::size_t before = live_thread_count();
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    limit_address_space(std::size_t{32} << 20);
    int code = STARTED_ANYWAY;
    try {
        WorkerPool pool(threads);
    } catch (const ThreadStartFailure& failure) {
        code = failure.what() == std::generic_category().message(failure.error()) && failure.error() != 0
                   ? REFUSED_AS_EXPECTED
                   : WRONG_TEXT;
    }
    setrlimit(RLIMIT_AS, &saved);
    if (code == REFUSED_AS_EXPECTED && live_thread_count() != before) code = THREADS_LEFT;
    if (code == REFUSED_AS_EXPECTED) {
        // The refusal left no demand behind: with room again, a pool starts as usual.
        WorkerPool pool(64);
        if (run_in_private_pool(&pool, [] { return threads_used_by_a_loop(); }) != 64u)
            code = POOL_BROKEN;
    }
    std::_Exit(code);
}

TEST(WorkerPool, APoolWhoseThreadsCannotStartIsRefusedWithTheSystemsReason) {
    if (ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer reserves more address space than any limit allows";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 32 MB of headroom holds a few worker stacks of 4 MB, never 64 or 65535 of them.
    for (const int threads : {64, 65535})
        EXPECT_EXIT(refuse_a_pool_then_build_one(threads), testing::ExitedWithCode(REFUSED_AS_EXPECTED), "")
            << threads << " threads";
}

TEST(WorkerPool, DroppedPoolsLeaveTheirThreadsToTheNextPool) {
    lift_worker_thread_limit();
    constexpr int threads = 16;
    const auto cycle = [] {
        WorkerPool pool(threads);
        // Short items: enough for the pool to call up all its workers.
        run_in_private_pool(&pool, [] {
            parallel_for_each_index(256, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
        });
    };
    {
        WorkerPool pool(threads);
        EXPECT_EQ(run_in_private_pool(&pool, [] { return threads_used_by_a_loop(); }), std::size_t(threads));
    }
    const std::size_t settled = live_thread_count();
    for (int i = 0; i < 200; ++i) cycle();
    // Each pool finds the last one's workers parked; a pool that started its own
    // would add 15 threads each time.
    EXPECT_LE(live_thread_count(), settled + 2);
}

TEST(WorkerPool, AvailableProcessorsArePositive) { EXPECT_GE(available_processor_count(), 1); }

}  // namespace
}  // namespace quelm
