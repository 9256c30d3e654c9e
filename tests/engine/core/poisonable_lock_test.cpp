/*
 * Exercises PoisonableMutex and PoisonableRwLock, which wrap a value and hand out guards from
 * lock, read and write. An exclusive guard released while an exception unwinds through it poisons
 * the lock. After that every acquisition throws InternalFailure, whose text is the lock's name
 * followed by a fixed poison suffix. Failures caught before the guard is released, shared guards,
 * and guards in destructors that merely run during another unwind leave the lock usable.
 * finishes_on_other_thread checks that a refused acquisition does not leave the lock held.
 */
#include "core/poisonable_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

using test_support::failure_text;

// Runs f on another thread and tells whether it finished within a few seconds: a lock
// left held by a failed acquisition would make it hang.
template <class F>
bool finishes_on_other_thread(F f) {
    // std::launch::async starts a new thread, so f contends for the lock like any other thread
    // instead of running on this one.
    auto done = std::async(std::launch::async, std::move(f));
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(PoisonableMutex, FailureUnwindingThroughTheHoldPoisonsForGood) {
    // The name given here becomes the prefix of every poison text for this mutex.
    PoisonableMutex<int> mutex("query workspace mutex", 7);
    EXPECT_THROW(
        {
            auto value = mutex.lock();
            *value = 8;
            throw std::runtime_error("search failed");
        },
        std::runtime_error);
    EXPECT_TRUE(mutex.is_poisoned());
    // Reporting the poison does not clear it: each attempt fails with the same text.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(failure_text([&] { mutex.lock(); }), "query workspace mutex poisoned: PoisonError { .. }");
    // The failed acquisitions let go of the mutex again.
    EXPECT_TRUE(finishes_on_other_thread([&] { EXPECT_THROW(mutex.lock(), InternalFailure); }));
    // unguarded reads past the poison and shows the write made before the failure was kept.
    EXPECT_EQ(mutex.unguarded(), 8);
}

TEST(PoisonableMutex, FailureCaughtInsideTheHoldOrBeforeItPoisonsNothing) {
    // The trailing arguments build the value in place: 3, 1 gives three ones, as the final check
    // expects.
    PoisonableMutex<std::vector<int>> mutex("query scratch mutex", 3, 1);
    {
        auto value = mutex.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
        // The guard outlives the caught exception and is released on a normal scope exit, so
        // nothing poisons.
        value->push_back(2);
    }
    EXPECT_FALSE(mutex.is_poisoned());
    EXPECT_EQ(*mutex.lock(), (std::vector<int>{1, 1, 1, 2}));
}

// A hold taken and released by a destructor that runs while another failure unwinds
// finished normally: it must not poison.
TEST(PoisonableMutex, HoldInsideAnUnwindingDestructorPoisonsOnlyWhenItFailsItself) {
    PoisonableMutex<int> mutex("query workspace mutex", 0);
    struct TouchOnUnwind {
        PoisonableMutex<int>* mutex;
        ~TouchOnUnwind() { *mutex->lock() += 1; }
    };
    EXPECT_THROW(
        {
            TouchOnUnwind touch{&mutex};
            throw std::runtime_error("outer");
        },
        std::runtime_error);
    // The destructor's hold began and ended during the outer unwind without a failure of its own,
    // so the lock stays clean and the increment stuck.
    EXPECT_FALSE(mutex.is_poisoned());
    EXPECT_EQ(*mutex.lock(), 1);

    struct FailOnUnwind {
        PoisonableMutex<int>* mutex;
        ~FailOnUnwind() {
            try {
                // This guard is released while the inner exception unwinds through it. Even though
                // that exception is caught within the same destructor and the outer one is also in
                // flight, this is what poisons the lock.
                auto value = mutex->lock();
                throw std::runtime_error("inner");
            } catch (const std::runtime_error&) {
            }
        }
    };
    EXPECT_THROW(
        {
            FailOnUnwind fail{&mutex};
            throw std::runtime_error("outer");
        },
        std::runtime_error);
    EXPECT_TRUE(mutex.is_poisoned());
}

TEST(PoisonableRwLock, ExclusiveFailurePoisonsBothModes) {
    PoisonableRwLock<int> lock("index lock", 1);
    EXPECT_THROW(
        {
            auto value = lock.write();
            *value = 2;
            throw std::runtime_error("prepare failed");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.is_poisoned());
    // A poisoned exclusive lock refuses shared reads as well, and later write attempts keep
    // failing with the same text.
    EXPECT_EQ(failure_text([&] { lock.write(); }), "index lock poisoned: PoisonError { .. }");
    EXPECT_EQ(failure_text([&] { lock.read(); }), "index lock poisoned: PoisonError { .. }");
    EXPECT_EQ(failure_text([&] { lock.write(); }), "index lock poisoned: PoisonError { .. }");
    EXPECT_TRUE(finishes_on_other_thread([&] { EXPECT_THROW(lock.write(), InternalFailure); }));
}

TEST(PoisonableRwLock, SharedFailureNeverPoisons) {
    PoisonableRwLock<int> lock("index lock", 5);
    EXPECT_THROW(
        {
            auto value = lock.read();
            throw std::runtime_error("query failed");
        },
        std::runtime_error);
    // A shared guard unwound by a failure leaves the lock clean, so a later write and read both
    // succeed.
    EXPECT_FALSE(lock.is_poisoned());
    *lock.write() = 6;
    EXPECT_EQ(*lock.read(), 6);
}

TEST(PoisonableRwLock, SharedHoldsOverlapAndExclusiveWaitsForThem) {
    PoisonableRwLock<int> lock("index lock", 0);
    // first keeps a shared hold open until it is moved out and destroyed further down.
    auto first = lock.read();
    // A second reader on another thread gets in while first is still held.
    EXPECT_TRUE(finishes_on_other_thread([&] { EXPECT_EQ(*lock.read(), 0); }));
    std::promise<void> writer_started;
    auto writer = std::async(std::launch::async, [&] {
        writer_started.set_value();
        *lock.write() = 1;
    });
    writer_started.get_future().wait();
    // The 50 ms is only an observation window: after signalling its start, the writer is still
    // blocked behind first.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(*first, 0);
    { auto released = std::move(first); }
    writer.get();
    // The value stored by the released writer is visible to the next reader.
    EXPECT_EQ(*lock.read(), 1);
}

}  // namespace
}  // namespace quelm
