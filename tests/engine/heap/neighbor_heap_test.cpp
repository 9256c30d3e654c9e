#include "heap/neighbor_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace quelm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::int32_t> ids_of(const NeighborHeap& h, std::uint64_t r) {
    auto s = h.indices_row(r);
    return {s.begin(), s.end()};
}
std::vector<float> dists_of(const NeighborHeap& h, std::uint64_t r) {
    auto s = h.distances_row(r);
    return {s.begin(), s.end()};
}
std::vector<int> flags_of(const NeighborHeap& h, std::uint64_t r) {
    auto s = h.flags_row(r);
    return {s.begin(), s.end()};
}

// Exact float comparison that treats NaN as equal to NaN.
void expect_same_floats(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "slot " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "slot " << i;
    }
}

TEST(NeighborHeap, NewHeapIsEmpty) {
    NeighborHeap h = NeighborHeap::create(3, 2);
    EXPECT_EQ(h.n_points, 3u);
    EXPECT_EQ(h.n_neighbors, 2u);
    EXPECT_EQ(h.indices, std::vector<std::int32_t>(6, -1));
    EXPECT_EQ(h.distances, std::vector<float>(6, INF));
    EXPECT_EQ(h.flags, std::vector<std::uint8_t>(6, 0));

    for (auto [n, k] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}}) {
        NeighborHeap e(n, k);
        EXPECT_EQ(e.n_points, n);
        EXPECT_EQ(e.n_neighbors, k);
        EXPECT_TRUE(e.indices.empty());
        EXPECT_TRUE(e.distances.empty());
        EXPECT_TRUE(e.flags.empty());
        EXPECT_EQ(e.indices.capacity(), 0u);
        e.sort_rows();  // nothing to do, no failure
    }
}

TEST(NeighborHeap, UnrepresentableSizeIsCapacityOverflow) {
    for (auto [n, k] : {std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{1} << 61, 1},
                        {std::uint64_t{1} << 32, std::uint64_t{1} << 32},
                        {std::uint64_t{1} << 31, std::uint64_t{1} << 30}}) {
        try {
            NeighborHeap h(n, k);
            FAIL() << "no failure for " << n << " x " << k;
        } catch (const InternalFailure& e) {
            EXPECT_STREQ(e.what(), "capacity overflow");
        }
    }
}

TEST(NeighborHeap, PushSequenceEvictsWorstAndRejectsDuplicatesAndTies) {
    NeighborHeap h(1, 4);
    EXPECT_TRUE(h.push(0, 7, 2.0f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{-1, -1, -1, 7}));
    EXPECT_TRUE(h.push(0, 8, 1.0f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{-1, 7, -1, 8}));
    EXPECT_TRUE(h.push(0, 9, 3.0f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{-1, 7, 9, 8}));
    EXPECT_TRUE(h.push(0, 10, 0.5f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{9, 7, 10, 8}));
    EXPECT_EQ(dists_of(h, 0), (std::vector<float>{3.0f, 2.0f, 0.5f, 1.0f}));
    EXPECT_TRUE(h.push(0, 11, 2.5f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{11, 7, 10, 8}));
    EXPECT_EQ(dists_of(h, 0), (std::vector<float>{2.5f, 2.0f, 0.5f, 1.0f}));
    EXPECT_EQ(flags_of(h, 0), (std::vector<int>{1, 1, 1, 1}));

    EXPECT_FALSE(h.push(0, 11, 0.1f));  // present: never updated, even when closer
    EXPECT_FALSE(h.push(0, 12, 3.0f));  // not below the worst
    EXPECT_FALSE(h.push(0, 12, 2.5f));  // equal to the worst
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{11, 7, 10, 8}));
    EXPECT_EQ(dists_of(h, 0), (std::vector<float>{2.5f, 2.0f, 0.5f, 1.0f}));

    // A NaN passes the worst test, sinks along the larger children and evicts the worst.
    EXPECT_TRUE(h.push(0, 13, NaN));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{7, 8, 10, 13}));
    expect_same_floats(dists_of(h, 0), {2.0f, 1.0f, 0.5f, NaN});

    h.sort_rows();
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{10, 8, 7, 13}));
    expect_same_floats(dists_of(h, 0), {0.5f, 1.0f, 2.0f, NaN});
}

TEST(NeighborHeap, NaNInTheRowSteersLaterSifts) {
    // A NaN root fails the worst test, so the push goes on; a NaN in the left child is
    // chosen and moved up, a NaN in the right child is never chosen.
    NeighborHeap h(1, 3);
    h.indices = {1, 2, 3};
    h.distances = {NaN, NaN, 5.0f};
    h.flags = {0, 0, 0};
    EXPECT_TRUE(h.push(0, 4, 1.0f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{2, 4, 3}));
    expect_same_floats(dists_of(h, 0), {NaN, 1.0f, 5.0f});
    EXPECT_EQ(flags_of(h, 0), (std::vector<int>{0, 1, 0}));

    h.indices = {1, 2, 3};
    h.distances = {9.0f, 4.0f, NaN};
    EXPECT_TRUE(h.push(0, 4, 1.0f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{2, 4, 3}));
    expect_same_floats(dists_of(h, 0), {4.0f, 1.0f, NaN});
}

TEST(NeighborHeap, EqualChildrenAndEqualEntries) {
    NeighborHeap h(1, 3);
    h.indices = {1, 2, 3};
    h.distances = {9.0f, 4.0f, 4.0f};
    h.flags = {1, 0, 1};
    EXPECT_TRUE(h.push(0, 5, 1.0f));  // equal children: the left one moves up
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{2, 5, 3}));
    EXPECT_EQ(flags_of(h, 0), (std::vector<int>{0, 1, 1}));  // moved flags travel unchanged

    h.indices = {1, 2, 3};
    h.distances = {9.0f, 4.0f, 3.0f};
    EXPECT_TRUE(h.push(0, 5, 4.0f));  // equal to the larger child: stays above it
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{5, 2, 3}));
    EXPECT_EQ(dists_of(h, 0), (std::vector<float>{4.0f, 4.0f, 3.0f}));
}

TEST(NeighborHeap, FiniteExtremesAndSingleSlot) {
    NeighborHeap h(1, 2);
    EXPECT_FALSE(h.push(0, 1, INF));
    EXPECT_TRUE(h.push(0, 1, FLT_MAX));
    EXPECT_TRUE(h.push(0, 2, 7.0f));
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{1, 2}));
    EXPECT_FALSE(h.push(0, 3, INF));

    NeighborHeap one(1, 1);
    EXPECT_TRUE(one.push(0, 4, 3.0f));
    EXPECT_TRUE(one.push(0, 5, 2.0f));
    EXPECT_FALSE(one.push(0, 6, 2.0f));
    EXPECT_EQ(ids_of(one, 0), (std::vector<std::int32_t>{5}));
    EXPECT_EQ(flags_of(one, 0), (std::vector<int>{1}));
}

TEST(NeighborHeap, BrokenRowsAreInternalFailures) {
    std::vector<std::int32_t> ids;
    std::vector<float> d;
    std::vector<std::uint8_t> f;
    try {
        checked_flagged_push(ids, d, f, 1, 1.0f);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 0 but the index is 0");
    }
    std::vector<std::int32_t> ids3{-1, -1, -1};
    std::vector<float> d3(3, INF);
    std::vector<std::uint8_t> f2(2, 0);
    EXPECT_THROW(checked_flagged_push(ids3, d3, f2, 1, 1.0f), InternalFailure);
    EXPECT_EQ(ids3, (std::vector<std::int32_t>{-1, -1, -1}));

    NeighborHeap h(2, 2);
    EXPECT_THROW(h.push(2, 0, 1.0f), InternalFailure);
}

TEST(NeighborHeap, SortRowsIsStableAndKeepsTriplesTogether) {
    NeighborHeap h(2, 4);
    h.indices = {10, 11, 12, 13, 20, -1, 21, -1};
    h.distances = {5.0f, 3.0f, 4.0f, 3.0f, 2.0f, INF, 1.0f, INF};
    h.flags = {1, 0, 1, 1, 0, 0, 1, 0};
    h.sort_rows();
    EXPECT_EQ(ids_of(h, 0), (std::vector<std::int32_t>{11, 13, 12, 10}));
    EXPECT_EQ(dists_of(h, 0), (std::vector<float>{3.0f, 3.0f, 4.0f, 5.0f}));
    EXPECT_EQ(flags_of(h, 0), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(ids_of(h, 1), (std::vector<std::int32_t>{21, 20, -1, -1}));
    EXPECT_EQ(dists_of(h, 1), (std::vector<float>{1.0f, 2.0f, INF, INF}));
    EXPECT_EQ(flags_of(h, 1), (std::vector<int>{1, 0, 0, 0}));
}

// Row of k entries with distances `d`, ids 100 + slot, flags = slot parity.
NeighborHeap one_row(const std::vector<float>& d) {
    NeighborHeap h(1, d.size());
    h.distances = d;
    for (std::size_t j = 0; j < d.size(); ++j) {
        h.indices[j] = static_cast<std::int32_t>(100 + j);
        h.flags[j] = static_cast<std::uint8_t>(j % 2);
    }
    return h;
}

TEST(NeighborHeap, SortRowsWithNaNAtTwentyAndTwentyOneEntries) {
    // 20 entries: insertion under plain less-than. The NaN at slot 8 stays put and
    // splits the row into two separately sorted runs.
    std::vector<float> d20;
    for (int j = 0; j < 20; ++j) d20.push_back(static_cast<float>((j * 7) % 20));
    d20[8] = NaN;
    NeighborHeap h20 = one_row(d20);
    h20.sort_rows();
    std::vector<std::pair<float, std::int32_t>> left, right;
    for (int j = 0; j < 8; ++j) left.push_back({d20[j], 100 + j});
    for (int j = 9; j < 20; ++j) right.push_back({d20[j], 100 + j});
    std::stable_sort(left.begin(), left.end(), [](auto a, auto b) { return a.first < b.first; });
    std::stable_sort(right.begin(), right.end(), [](auto a, auto b) { return a.first < b.first; });
    std::vector<std::int32_t> want_ids;
    std::vector<float> want_d;
    for (auto [dd, id] : left) want_ids.push_back(id), want_d.push_back(dd);
    want_ids.push_back(108), want_d.push_back(NaN);
    for (auto [dd, id] : right) want_ids.push_back(id), want_d.push_back(dd);
    EXPECT_EQ(ids_of(h20, 0), want_ids);
    expect_same_floats(dists_of(h20, 0), want_d);

    // 21 entries: the stable sort for long rows places the NaN entries after every
    // number (infinities included), in their array order, and sorts the rest fully.
    std::vector<float> d21;
    for (int j = 0; j < 21; ++j) d21.push_back(static_cast<float>((j * 5) % 7));
    d21[3] = NaN;
    d21[15] = NaN;
    d21[7] = INF;
    d21[9] = -0.0f;
    NeighborHeap h21 = one_row(d21);
    h21.sort_rows();
    std::vector<std::pair<float, std::int32_t>> nums;
    for (int j = 0; j < 21; ++j)
        if (!std::isnan(d21[j])) nums.push_back({d21[j], 100 + j});
    std::stable_sort(nums.begin(), nums.end(), [](auto a, auto b) { return a.first < b.first; });
    want_ids.clear();
    want_d.clear();
    for (auto [dd, id] : nums) want_ids.push_back(id), want_d.push_back(dd);
    want_ids.push_back(103), want_d.push_back(NaN);
    want_ids.push_back(115), want_d.push_back(NaN);
    EXPECT_EQ(ids_of(h21, 0), want_ids);
    expect_same_floats(dists_of(h21, 0), want_d);
    // -0.0 and 0 are equal distances: array order decides between them.
    auto out = ids_of(h21, 0);
    EXPECT_LT(std::find(out.begin(), out.end(), 100) - out.begin(),
              std::find(out.begin(), out.end(), 109) - out.begin());
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_EQ(h21.flags[j], (out[j] - 100) % 2);
}

// Random pushes, including duplicates, ties and FLT_MAX, into rows of several widths:
// every row keeps heap order, and once sorted holds exactly the k smallest distinct
// ids (each with the distance of its first accepted push), ascending.
TEST(NeighborHeap, RandomPushesKeepTheKSmallestDistinctIds) {
    std::mt19937_64 rng(1234);
    for (std::uint64_t k : {1u, 2u, 3u, 7u, 16u, 20u, 21u, 33u}) {
        for (int trial = 0; trial < 20; ++trial) {
            NeighborHeap h(1, k);
            // Each id has one fixed distance (as in a build), drawn from a small set so
            // that ties occur; a few ids sit at FLT_MAX.
            std::map<std::int32_t, float> dist_of;
            const int n_ids = 1 + static_cast<int>(rng() % 60);
            for (int id = 0; id < n_ids; ++id)
                dist_of[id] = (rng() % 10 == 0) ? FLT_MAX : static_cast<float>(rng() % 25) * 0.5f;
            const int pushes = static_cast<int>(rng() % 200);
            std::set<std::int32_t> offered;
            for (int p = 0; p < pushes; ++p) {
                const std::int32_t id = static_cast<std::int32_t>(rng() % n_ids);
                offered.insert(id);
                h.push(0, id, dist_of[id]);
                auto d = h.distances_row(0);
                for (std::size_t c = 1; c < k; ++c) ASSERT_GE(d[(c - 1) / 2], d[c]);
            }
            h.sort_rows();
            // Reference: ascending distances of the offered ids; the row holds k of
            // them whose distance multiset is the k smallest.
            std::vector<float> want;
            for (auto id : offered) want.push_back(dist_of[id]);
            std::sort(want.begin(), want.end());
            if (want.size() > k) want.resize(k);
            auto ids = ids_of(h, 0);
            auto d = dists_of(h, 0);
            std::set<std::int32_t> distinct;
            for (std::size_t j = 0; j < k; ++j) {
                if (j < want.size()) {
                    ASSERT_EQ(d[j], want[j]) << "k=" << k << " slot " << j;
                    ASSERT_TRUE(offered.count(ids[j]));
                    ASSERT_EQ(dist_of[ids[j]], d[j]);
                    distinct.insert(ids[j]);
                } else {
                    ASSERT_EQ(ids[j], -1);
                    ASSERT_EQ(d[j], INF);
                }
            }
            ASSERT_EQ(distinct.size(), want.size());
            // Every offered id left out is not closer than the row's worst.
            if (!want.empty())
                for (auto id : offered)
                    if (!distinct.count(id)) ASSERT_GE(dist_of[id], want.back());
        }
    }
}

}  // namespace
}  // namespace quelm
