// Result heap, candidate heap, visited set and workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/internal_failure.hpp"
#include "search/query_workspace.hpp"

namespace quelm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Returns (distance, id) pairs in the heap's array order, so tests can check the exact layout
// after each push.
std::vector<std::pair<float, std::uint32_t>> storage(const ResultHeap& heap) {
    std::vector<std::pair<float, std::uint32_t>> out;
    for (const Neighbor& n : heap.entries()) out.emplace_back(n.distance, n.id);
    return out;
}

// Cases show that -0 and 0 are ordered by id alone, that NaN follows every number including inf,
// that two NaNs are ordered by id, and that an entry is never less than itself.
TEST(NeighborOrder, NumbersThenNaNThenIds) {
    struct Case {
        Neighbor a, b;
        bool less;
    };
    const Case cases[] = {
        {{1.0f, 9}, {2.0f, 0}, true},   {{2.0f, 0}, {1.0f, 9}, false}, {{-0.0f, 1}, {0.0f, 2}, true},
        {{0.0f, 1}, {-0.0f, 2}, true},  {{0.0f, 2}, {-0.0f, 1}, false}, {{INF, 5}, {NaN, 0}, true},
        {{NaN, 0}, {INF, 5}, false},    {{NaN, 1}, {NaN, 2}, true},    {{NaN, 2}, {NaN, 1}, false},
        {{-INF, 3}, {-1e30f, 0}, true}, {{3.0f, 4}, {3.0f, 4}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(neighbor_less(c.a, c.b), c.less) << c.a.distance << "/" << c.a.id;
}

// After the three pushes the max-heap root is (3, 0). Offering 0 at the limit removes the root and
// moves the last entry (2, 2) into the hole. Sinking that hole leaves [(1, 1), (2, 2)], the climb
// swaps these to [(2, 2), (1, 1)], and (0, 3) is appended below.
TEST(ResultHeap, StorageOrderOfPushesAndReplacement) {
    ResultHeap heap(3);
    EXPECT_TRUE(heap.push_bounded(3.0f, 0));
    EXPECT_TRUE(heap.push_bounded(1.0f, 1));
    EXPECT_TRUE(heap.push_bounded(2.0f, 2));
    EXPECT_EQ(storage(heap), (std::vector<std::pair<float, std::uint32_t>>{{3.0f, 0}, {1.0f, 1}, {2.0f, 2}}));
    EXPECT_TRUE(heap.push_bounded(0.0f, 3));
    EXPECT_EQ(storage(heap), (std::vector<std::pair<float, std::uint32_t>>{{2.0f, 2}, {1.0f, 1}, {0.0f, 3}}));
    EXPECT_EQ(heap.worst(), 2.0f);
}

TEST(ResultHeap, LimitRules) {
    // A limit of 0 accepts nothing, even -1, and an empty heap reports inf as its worst value.
    ResultHeap none(0);
    EXPECT_FALSE(none.push_bounded(-1.0f, 0));
    EXPECT_EQ(none.worst(), INF);
    EXPECT_TRUE(none.empty());

    // An equal distance is rejected at the limit whatever the id; a smaller one replaces.
    ResultHeap two(2);
    two.push_bounded(1.0f, 5);
    two.push_bounded(4.0f, 6);
    EXPECT_FALSE(two.push_bounded(4.0f, 0));
    // NaN is rejected because the root's 4 > NaN is false.
    EXPECT_FALSE(two.push_bounded(NaN, 1));
    EXPECT_TRUE(two.push_bounded(3.0f, 7));
    EXPECT_EQ(storage(two), (std::vector<std::pair<float, std::uint32_t>>{{3.0f, 7}, {1.0f, 5}}));

    // A NaN enters below the limit, becomes the root and then blocks every insertion.
    ResultHeap nan_root(2);
    EXPECT_TRUE(nan_root.push_bounded(1.0f, 0));
    EXPECT_TRUE(nan_root.push_bounded(NaN, 1));
    EXPECT_TRUE(std::isnan(nan_root.worst()));
    EXPECT_FALSE(nan_root.push_bounded(-INF, 2));
    EXPECT_EQ(nan_root.entries()[0].id, 1u);

    // Limit 1: each accepted entry replaces the one entry.
    ResultHeap one(1);
    EXPECT_TRUE(one.push_bounded(5.0f, 0));
    EXPECT_TRUE(one.push_bounded(4.0f, 1));
    EXPECT_FALSE(one.push_bounded(4.0f, 2));
    EXPECT_EQ(storage(one), (std::vector<std::pair<float, std::uint32_t>>{{4.0f, 1}}));
}

// Plain model of the max-heap procedures: push climbs past strictly smaller parents;
// pop takes the last entry out, sinks a hole along the larger child (right on ties),
// stores the last entry there and climbs.
struct ModelHeap {
    // The heap array in storage order, with the largest entry under neighbor_less at index 0.
    std::vector<Neighbor> a;
    std::size_t limit;
    void climb(std::size_t p) {
        while (p > 0 && neighbor_less(a[(p - 1) / 2], a[p])) {
            std::swap(a[p], a[(p - 1) / 2]);
            p = (p - 1) / 2;
        }
    }
    bool offer(Neighbor x) {
        if (a.size() < limit) {
            a.push_back(x);
            climb(a.size() - 1);
            return true;
        }
        // a.empty() covers a limit of 0. Only a strictly smaller distance than the root's is
        // accepted, which matches the tie and NaN rejections above.
        if (a.empty() || !(a[0].distance > x.distance)) return false;
        Neighbor last = a.back();
        a.pop_back();
        if (!a.empty()) {
            std::size_t hole = 0;
            for (;;) {
                std::size_t l = 2 * hole + 1, r = l + 1;
                if (l >= a.size()) break;
                std::size_t c = l;
                // !neighbor_less(r, l) picks the right child when the two are tied.
                if (r < a.size() && !neighbor_less(a[r], a[l])) c = r;
                a[hole] = a[c];
                hole = c;
            }
            a[hole] = last;
            climb(hole);
        }
        a.push_back(x);
        climb(a.size() - 1);
        return true;
    }
};

// 200 trials with limits 0 to 11 and 60 offers each compare every accept or reject decision and
// the final storage order of ids.
TEST(ResultHeap, MatchesPlainModelOnRandomOffers) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t limit = rng() % 12;
        ResultHeap heap(limit);
        ModelHeap model{{}, limit};
        for (std::uint32_t id = 0; id < 60; ++id) {
            // Few distinct values so ties, zeros of both signs and NaN all occur.
            const float values[] = {0.0f, -0.0f, 1.0f, 2.0f, 3.0f, INF, NaN};
            // One offer in nine takes a special value and the rest are integers 0 to 5, so repeats
            // are frequent.
            const float d = (rng() % 9 == 0) ? values[rng() % 7] : static_cast<float>(rng() % 6);
            ASSERT_EQ(heap.push_bounded(d, id), model.offer(Neighbor{d, id}));
        }
        ASSERT_EQ(heap.size(), model.a.size());
        for (std::size_t i = 0; i < model.a.size(); ++i) {
            EXPECT_EQ(heap.entries()[i].id, model.a[i].id) << trial << " " << i;
        }
    }
}

// Starts at capacity 2 and receives 300 pushes, so it must grow. The ids are distinct, so the
// sorted order is a total order and pops must follow it exactly.
TEST(CandidateHeap, PopsInAscendingOrderAndGrows) {
    std::mt19937 rng(3);
    CandidateHeap heap(2);
    std::vector<Neighbor> pushed;
    for (std::uint32_t id = 0; id < 300; ++id) {
        // Every 17th id gets NaN, starting with id 0, and every other 11th id gets -0.
        const float d = (id % 17 == 0) ? NaN : (id % 11 == 0 ? -0.0f : static_cast<float>(rng() % 40));
        pushed.push_back(Neighbor{d, id});
        heap.push(pushed.back());
    }
    std::sort(pushed.begin(), pushed.end(), neighbor_less);
    for (const Neighbor& expected : pushed) {
        Neighbor got;
        ASSERT_TRUE(heap.pop(got));
        EXPECT_EQ(got.id, expected.id);
    }
    EXPECT_FALSE(heap.pop().has_value());
    EXPECT_GE(heap.capacity(), 300u);
}

TEST(VisitedSet, MarksAndGenerationWrap) {
    VisitedSet set(4);
    EXPECT_EQ(set.generation(), 1);
    EXPECT_TRUE(set.mark(1));  // stamp 1, long before the wrap
    EXPECT_TRUE(set.mark(2));
    EXPECT_FALSE(set.mark(2));
    try {
        set.mark(4);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 4 but the index is 4");
    }
    set.reset(4);
    EXPECT_EQ(set.generation(), 2);
    EXPECT_TRUE(set.mark(2));
    while (set.generation() != 65535) set.reset(4);
    EXPECT_TRUE(set.mark(0));
    set.reset(4);
    // The wrap zeroed every stamp: 0 (stamped in the previous query) and 1 (stamped
    // with the value the generation now has again) are both unvisited.
    EXPECT_EQ(set.generation(), 1);
    EXPECT_EQ(set.stamps(), (std::vector<std::uint16_t>{0, 0, 0, 0}));
    EXPECT_TRUE(set.mark(0));
    EXPECT_TRUE(set.mark(1));

    // A change of vertex count starts over with zeroed stamps.
    set.reset(6);
    EXPECT_EQ(set.generation(), 1);
    EXPECT_EQ(set.n_vertices(), 6u);
    EXPECT_EQ(set.stamps(), std::vector<std::uint16_t>(6, 0));
}

TEST(QueryWorkspace, SizesAndReset) {
    QueryWorkspace ws(10, 3);
    EXPECT_EQ(ws.sized_k(), 3u);
    EXPECT_EQ(ws.results().limit(), 3u);
    // k = 3 gives a candidate capacity of 32, and k = 100 later gives 400.
    EXPECT_EQ(ws.candidates().capacity(), 32u);
    EXPECT_EQ(ws.visited().generation(), 1);
    ws.visited().mark(5);
    ws.results().push_bounded(1.0f, 5);
    ws.candidates().push({1.0f, 5});
    // With the same sizes, a reset only advances the generation and empties both heaps, so vertex
    // 5 counts as unvisited again.
    ws.reset(10, 3);
    EXPECT_EQ(ws.visited().generation(), 2);
    EXPECT_TRUE(ws.results().empty());
    EXPECT_TRUE(ws.candidates().empty());
    EXPECT_TRUE(ws.visited().mark(5));

    // A new vertex count restarts the generation at 1, and k = 50 resizes the result limit.
    ws.reset(20, 50);
    EXPECT_EQ(ws.visited().n_vertices(), 20u);
    EXPECT_EQ(ws.visited().generation(), 1);
    EXPECT_EQ(ws.sized_k(), 50u);
    EXPECT_EQ(ws.results().limit(), 50u);
    EXPECT_EQ(QueryWorkspace(0, 100).candidates().capacity(), 400u);
}

TEST(QueryWorkspace, CapacityOverflowBeforeAnyAllocation) {
    // Each of these k values fails in the constructor with "capacity overflow", including 2^61.
    const std::uint64_t big_k[] = {std::uint64_t{1} << 62, std::uint64_t{1} << 61, ~std::uint64_t{0}};
    for (std::uint64_t k : big_k) {
        try {
            QueryWorkspace ws(4, k);
            FAIL() << k;
        } catch (const InternalFailure& e) {
            EXPECT_STREQ(e.what(), "capacity overflow");
        }
    }
    try {
        QueryWorkspace ws(std::uint64_t{1} << 62, 1);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "capacity overflow");
    }
    // A failed reset leaves the workspace as it was.
    QueryWorkspace ws(4, 2);
    EXPECT_THROW(ws.reset(4, std::uint64_t{1} << 62), InternalFailure);
    EXPECT_EQ(ws.sized_k(), 2u);
    EXPECT_EQ(ws.visited().generation(), 1);
    // The generation is still 1 after the failed reset, so this successful reset is the first to
    // advance it.
    ws.reset(4, 2);
    EXPECT_EQ(ws.visited().generation(), 2);
}

}  // namespace
}  // namespace quelm
