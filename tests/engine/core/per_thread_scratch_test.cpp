#include "core/per_thread_scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/worker_pool.hpp"

namespace quelm {
namespace {

// A value that counts the bodies using it right now; the count lives outside the value
// so that moving the value keeps it.
struct Counted {
    std::shared_ptr<std::atomic<int>> users = std::make_shared<std::atomic<int>>(0);
    int uses = 0;
};

struct LoopCounts {
    std::atomic<int> made{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> uses{0};
};

// A body long enough that the pool's threads all take part and overlap.
void use_for_a_while(Counted& value, LoopCounts& counts) {
    if (value.users->fetch_add(1) != 0) ++counts.overlaps;
    ++value.uses;
    volatile int spin = 0;
    for (int i = 0; i < 20000; ++i) spin = spin + i;
    value.users->fetch_sub(1);
    ++counts.uses;
}

TEST(PerThreadScratch, AtMostOneValuePerPoolThreadAndNeverSharedAtOnce) {
    struct Case {
        int threads;
        std::size_t items;
    };
    for (const Case c : {Case{1, 300}, Case{2, 300}, Case{4, 1000}, Case{16, 5}, Case{3, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.items << " items");
        WorkerPool pool(c.threads);
        LoopCounts counts;
        const std::size_t made = pool.execute([&] {
            PerThreadScratch<Counted> scratch;
            parallel_for_each_index(c.items, [&](std::size_t) {
                scratch.with(
                    [&] {
                        ++counts.made;
                        return Counted{};
                    },
                    [&](Counted& value) { use_for_a_while(value, counts); });
            });
            return scratch.made();
        });
        EXPECT_EQ(counts.uses.load(), static_cast<long>(c.items));
        EXPECT_EQ(counts.overlaps.load(), 0);
        EXPECT_GE(counts.made.load(), 1);
        EXPECT_LE(counts.made.load(), std::min<int>(c.threads, static_cast<int>(c.items)));
        EXPECT_EQ(made, static_cast<std::size_t>(counts.made.load()));
    }
}

TEST(PerThreadScratch, ABodyThatRunsAnotherLoopGetsValuesOfItsOwn) {
    // Each outer body waits inside an inner loop over the same store, so its thread may
    // pick up further bodies while its own value is in use: those must get another.
    WorkerPool pool(4);
    LoopCounts counts;
    pool.execute([&] {
        PerThreadScratch<Counted> scratch;
        parallel_for_each_index(8, [&](std::size_t) {
            scratch.with([] { return Counted{}; },
                         [&](Counted& outer) {
                             if (outer.users->fetch_add(1) != 0) ++counts.overlaps;
                             parallel_for_each_index(64, [&](std::size_t) {
                                 scratch.with([] { return Counted{}; },
                                              [&](Counted& inner) { use_for_a_while(inner, counts); });
                             });
                             outer.users->fetch_sub(1);
                         });
        });
    });
    EXPECT_EQ(counts.uses.load(), 8 * 64);
    EXPECT_EQ(counts.overlaps.load(), 0);
}

TEST(PerThreadScratch, AFailingBodyLeavesItsValueUsableAndReturnsValuesThrough) {
    WorkerPool pool(1);
    pool.execute([&] {
        PerThreadScratch<Counted> scratch;
        int made = 0;
        const auto make = [&] {
            ++made;
            return Counted{};
        };
        EXPECT_THROW(scratch.with(make, [](Counted&) -> int { throw std::runtime_error("row failed"); }),
                     std::runtime_error);
        // The value is not left marked busy: the next body reuses it.
        EXPECT_EQ(scratch.with(make, [](Counted& value) { return ++value.uses; }), 1);
        EXPECT_EQ(scratch.with(make, [](Counted& value) { return ++value.uses; }), 2);
        EXPECT_EQ(made, 1);
    });
    // Outside any pool the thread runs on the shared one, and it still gets a value.
    PerThreadScratch<Counted> outside;
    EXPECT_EQ(outside.with([] { return Counted{}; }, [](Counted& value) { return ++value.uses; }), 1);
}

}  // namespace
}  // namespace quelm
