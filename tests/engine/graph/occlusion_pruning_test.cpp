/*
 * Checks the two occlusion-pruning passes over neighbor rows: diversify_forward_row walks one
 * fixed-width row in stored order up to its first -1, and diversify_reverse_row visits one CSR row
 * by ascending distance. Both keep a candidate unless an entry already kept, with a distance above
 * 0x1p-126, lies strictly closer to it than the candidate's own distance. Both stop once the kept
 * count reaches the cap, and that is checked only after a keep, so cap 0 still keeps one entry. A
 * table-driven kernel fixes each pair distance and counts evaluations, and
 * thread_random_draw_count shows how many random draws the diversify probability cost. A final
 * test builds exact k-NN rows, prunes them forward, transposes the result and prunes it in
 * reverse, and compares both passes with a plain reference at probability 1.
 */
#include "graph/occlusion_pruning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/seeded_generator.hpp"
#include "core/thread_generator.hpp"
#include "distance/distance_kernels.hpp"

namespace quelm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
// Every ordered comparison with a quiet NaN is false, so the NaN cases show a NaN distance neither
// occludes nor is occluded.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A kernel whose distances come from a table keyed by the two row ids; each data row
// is one value, its own id. Unlisted pairs are far apart.
struct TableKernel {
    static constexpr bool HAS_BATCH4 = false;
    // Shared by every TableKernel call. Each TableFixture clears and refills it, so only the pairs
    // of the most recently built fixture are in effect.
    static inline std::map<std::pair<int, int>, float> table;
    // Counts distance calls. The reverse-pass table resets it per case to check how many pairs
    // each pruning needed.
    static inline int evaluations = 0;
    static float distance(const float* x, const float* y, std::size_t) {
        ++evaluations;
        // Row values are their ids, so x[0] and y[0] cast back to the two vertex ids. A miss
        // returns 100, which is farther than any finite candidate distance the cases use, so
        // unlisted pairs never occlude.
        const auto it = table.find({static_cast<int>(x[0]), static_cast<int>(y[0])});
        return it == table.end() ? 100.0f : it->second;
    }
};

// Builds n one-dimensional points valued 0 to n-1 and stores each given pair in both orders, so
// table distances are symmetric. The evaluation count is zeroed only here.
struct TableFixture {
    std::vector<float> data;
    explicit TableFixture(int n, std::map<std::pair<int, int>, float> pairs) {
        for (int i = 0; i < n; ++i) data.push_back(static_cast<float>(i));
        TableKernel::table.clear();
        for (const auto& [key, d] : pairs) {
            TableKernel::table[key] = d;
            TableKernel::table[{key.second, key.first}] = d;
        }
        TableKernel::evaluations = 0;
    }
};

// Prunes ids as row 0 of a one-row array whose width is ids.size(), over one-dimensional data, so
// each case reads as a single candidate row.
NeighborList forward(const TableFixture& f, std::vector<std::int32_t> ids, std::vector<float> dists, float p,
                     std::uint64_t cap) {
    return diversify_forward_row<TableKernel>(0, ids.size(), ids, dists, f.data, 1, TableKernel{}, p, cap);
}

// Wraps the entries as the only row of a CSR, with row_offsets {0, size}.
WeightedCsr one_row(std::vector<std::int32_t> ids, std::vector<float> dists) {
    WeightedCsr csr;
    csr.row_offsets = {0, static_cast<std::int32_t>(ids.size())};
    csr.sources = std::move(ids);
    csr.distances = std::move(dists);
    return csr;
}

using Pairs = std::vector<NeighborPair>;

TEST(ForwardPruning, FixtureTable) {
    // Row point 0. Vertex 2 lies at 0.05 from 1; 3 lies at 0.25 from 1 (equal to its own
    // distance); 4 at 0.1 from 1.
    const TableFixture f(10, {{{1, 2}, 0.05f}, {{1, 3}, 0.25f}, {{1, 4}, 0.1f}, {{5, 6}, 0.1f}});
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> dists;
        float p;
        std::uint64_t cap;
        Pairs expected;
        std::uint64_t draws;
    };
    // In 'occluded candidate dropped', 1 is kept first; 2 has 0.2 > 0.05 to 1 and goes; 3 has
    // 0.25, not above its 0.25 to 1, so it stays, because occlusion needs a strictly larger
    // distance. In 'p 0', 2 (0.2 > 0.05) and 4 (0.3 > 0.1) are each occluded by 1, and each costs
    // one draw that keeps it; cap 3 is then reached and 7 is never examined. At p 1 or above,
    // occluded candidates go without a draw. The negative-p result keeps 4 before 2, so the
    // forward pass never re-sorts.
    const std::vector<Case> cases = {
        {"first id -1", {-1, 1, 2}, {INF, 0.1f, 0.2f}, 1.0f, 5, {}, 0},
        {"walk ends at the first -1", {5, -1, 7}, {0.1f, INF, 0.3f}, 1.0f, 5, {{5, 0.1f}}, 0},
        {"occluded candidate dropped", {1, 2, 3}, {0.1f, 0.2f, 0.25f}, 1.0f, 5, {{1, 0.1f}, {3, 0.25f}}, 0},
        {"p above 1 acts as 1", {1, 2, 3}, {0.1f, 0.2f, 0.25f}, 5.0f, 5, {{1, 0.1f}, {3, 0.25f}}, 0},
        {"cap 0 keeps the first pair", {1, 7, 8}, {0.1f, 0.2f, 0.3f}, 1.0f, 0, {{1, 0.1f}}, 0},
        {"cap 1 keeps the first pair", {1, 7, 8}, {0.1f, 0.2f, 0.3f}, 1.0f, 1, {{1, 0.1f}}, 0},
        {"zero distance never occludes", {1, 2}, {0.0f, 0.2f}, 1.0f, 5, {{1, 0.0f}, {2, 0.2f}}, 0},
        {"subnormal and the threshold itself never occlude", {1, 4, 2}, {0x1p-127f, 0x1p-126f, 0.2f}, 1.0f, 5,
         {{1, 0x1p-127f}, {4, 0x1p-126f}, {2, 0.2f}}, 0},
        {"NaN kept entry never occludes", {1, 2}, {NaN, 0.2f}, 1.0f, 5, {{1, NaN}, {2, 0.2f}}, 0},
        {"NaN candidate is never occluded", {1, 2}, {0.1f, NaN}, 1.0f, 5, {{1, 0.1f}, {2, NaN}}, 0},
        {"+inf candidate is occluded", {1, 4}, {0.1f, INF}, 1.0f, 5, {{1, 0.1f}}, 0},
        {"p 0 keeps everything, one draw per occluder", {1, 2, 4, 7}, {0.1f, 0.2f, 0.3f, 0.4f}, 0.0f, 3,
         {{1, 0.1f}, {2, 0.2f}, {4, 0.3f}}, 2},
        {"NaN p keeps everything and still draws", {1, 2}, {0.1f, 0.2f}, NaN, 5, {{1, 0.1f}, {2, 0.2f}}, 1},
        {"negative p keeps everything and still draws", {1, 4, 2}, {0.1f, 0.3f, 0.2f}, -1.0f, 5,
         {{1, 0.1f}, {4, 0.3f}, {2, 0.2f}}, 2},
    };
    // Draws are counted as the difference of the per-thread counter around each call, so draws
    // from earlier cases don't enter a case's expected count.
    for (const Case& c : cases) {
        const std::uint64_t before = thread_random_draw_count();
        const NeighborList got = forward(f, c.ids, c.dists, c.p, c.cap);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.expected[i].id) << c.name;
            // Distances are compared bit for bit, so NaN matches NaN and the exact subnormal
            // values are checked, which float == would not allow.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].distance), std::bit_cast<std::uint32_t>(c.expected[i].distance))
                << c.name;
        }
        EXPECT_EQ(thread_random_draw_count() - before, c.draws) << c.name;
    }
}

// At p 0.5, each occluded candidate (2 and 3, both 0.01 from 1) is kept or dropped by a draw. 1
// and 5 are never occluded, so every result must begin with 1 and end with 5, and the check is
// repeated over fresh draws.
TEST(ForwardPruning, HalfProbabilityKeepsASubsequenceWithEveryUnoccludedCandidate) {
    // 1 occludes 2 and 3; 5 is occluded by nothing.
    const TableFixture f(10, {{{1, 2}, 0.01f}, {{1, 3}, 0.01f}});
    for (int trial = 0; trial < 50; ++trial) {
        const NeighborList got = forward(f, {1, 2, 3, 5}, {0.1f, 0.2f, 0.3f, 0.4f}, 0.5f, 10);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.front().id, 1);
        EXPECT_EQ(got.back().id, 5);
        // Strictly increasing ids mean the result is a subsequence of the input with no repeats.
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].id, got[i].id);
    }
}

TEST(ForwardPruning, RefusesRowsOutsideTheArraysAndIdsOutsideTheData) {
    const TableFixture f(3, {});
    const std::vector<std::int32_t> ids{1, 2};
    const std::vector<float> dists{0.1f, 0.2f};
    // Row 1 of width 2 would need entries 2 and 3 of two-element arrays.
    EXPECT_THROW(diversify_forward_row<TableKernel>(1, 2, ids, dists, f.data, 1, TableKernel{}, 1.0f, 5),
                 InternalFailure);
    const std::vector<std::int32_t> far{1, 9};
    // Id 9 names no point among the three data rows.
    EXPECT_THROW(diversify_forward_row<TableKernel>(0, 2, far, dists, f.data, 1, TableKernel{}, 1.0f, 5),
                 InternalFailure);
}

TEST(ReversePruning, FixtureTable) {
    const TableFixture f(10, {{{7, 9}, 0.15f}, {{7, 2}, 0.5f}});
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> dists;
        float p;
        std::uint64_t cap;
        Pairs expected;
        std::uint64_t draws;
        int evaluations;
    };
    // Entries are visited by ascending distance: -1 (0.05) is skipped, then 7 (0.1), 9 (0.2) and 2
    // (0.3). The nearest is kept with no evaluation. At p 0, 9 is occluded by 7 (0.2 > 0.15) and
    // kept after one draw, which fills cap 2 after one evaluation. At p 1, 9 is dropped without a
    // draw. Then 2 (0.3, not above 0.5 from 7) takes its place after a second evaluation, because
    // candidates are compared only with kept entries.
    const std::vector<Case> cases = {
        {"empty row", {}, {}, 1.0f, 5, {}, 0, 0},
        {"visited by distance, -1 skipped, cap 2 without occlusion", {2, -1, 7, 9}, {0.3f, 0.05f, 0.1f, 0.2f}, 0.0f,
         2, {{7, 0.1f}, {9, 0.2f}}, 1, 1},
        {"9 occluded by 7, then 2 follows", {2, -1, 7, 9}, {0.3f, 0.05f, 0.1f, 0.2f}, 1.0f, 2,
         {{7, 0.1f}, {2, 0.3f}}, 0, 2},
        {"all negative", {-1, -1}, {0.1f, 0.2f}, 1.0f, 5, {}, 0, 0},
        {"cap 0 keeps the nearest", {4, 3}, {0.3f, 0.2f}, 1.0f, 0, {{3, 0.2f}}, 0, 0},
        {"cap at or above the length", {4, 3, 5}, {0.3f, 0.2f, 0.1f}, 1.0f, 3, {{5, 0.1f}, {3, 0.2f}, {4, 0.3f}},
         0, 3},
        {"NaN candidate enters", {4, 3}, {NaN, 0.2f}, 1.0f, 5, {{3, 0.2f}, {4, NaN}}, 0, 1},
    };
    for (const Case& c : cases) {
        const WeightedCsr csr = one_row(c.ids, c.dists);
        // The fixture zeroes evaluations only once, so each case resets them before its call.
        TableKernel::evaluations = 0;
        const std::uint64_t before = thread_random_draw_count();
        // In 'NaN candidate enters', the NaN entry is visited after the finite 3 and compared
        // once, against 3, and NaN > 100 is false, so it is kept.
        const NeighborList got = diversify_reverse_row<TableKernel>(0, csr, f.data, 1, TableKernel{}, c.p, c.cap);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.expected[i].id) << c.name;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].distance), std::bit_cast<std::uint32_t>(c.expected[i].distance))
                << c.name;
        }
        EXPECT_EQ(thread_random_draw_count() - before, c.draws) << c.name;
        // In 'cap at or above the length', 3 is compared with 5 and 4 is compared with 5 and 3,
        // which gives 3 evaluations.
        EXPECT_EQ(TableKernel::evaluations, c.evaluations) << c.name;
    }
}

// Every third distance is NaN and the rest descend from 60 to 1, so the distance order mixes NaN
// with finite keys. No finite distance exceeds the table's 100 and NaN never occludes, so all 60
// entries must come back once each.
TEST(ReversePruning, RowWithManyNaNsVisitsEveryEntryOnce) {
    const TableFixture f(64, {});
    std::vector<std::int32_t> ids;
    std::vector<float> dists;
    for (int i = 0; i < 60; ++i) {
        ids.push_back(i);
        dists.push_back(i % 3 == 0 ? NaN : static_cast<float>(60 - i));
    }
    const WeightedCsr csr = one_row(ids, dists);
    const NeighborList got = diversify_reverse_row<TableKernel>(0, csr, f.data, 1, TableKernel{}, 1.0f, 1000);
    ASSERT_EQ(got.size(), 60u);  // nothing occludes at table distance 100
    std::vector<int> seen;
    for (const NeighborPair& p : got) seen.push_back(p.id);
    // Sorting the ids makes the check independent of the visit order.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < 60; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ReversePruning, RefusesBrokenRows) {
    const TableFixture f(3, {});
    WeightedCsr csr = one_row({1, 2}, {0.1f, 0.2f});
    // A one-row CSR has no row 1.
    EXPECT_THROW(diversify_reverse_row<TableKernel>(1, csr, f.data, 1, TableKernel{}, 1.0f, 5), InternalFailure);
    // Sources now outnumber distances.
    csr.distances.pop_back();
    EXPECT_THROW(diversify_reverse_row<TableKernel>(0, csr, f.data, 1, TableKernel{}, 1.0f, 5), InternalFailure);
    // The row's end offset is negative.
    csr.row_offsets = {0, -1};
    EXPECT_THROW(diversify_reverse_row<TableKernel>(0, csr, f.data, 1, TableKernel{}, 1.0f, 5), InternalFailure);
}

// Plain references of the two passes at diversify_prob 1, written from the rules alone.
std::vector<NeighborPair> reference_prune(const std::vector<NeighborPair>& visit, const std::vector<float>& data,
                                          std::size_t dim, std::uint64_t cap) {
    // This is the rule at probability 1, with no draws: a candidate goes if any kept u with
    // u.distance above the smallest normal float lies strictly closer to it than its own distance.
    // The cap is tested after each keep, so cap 0 keeps one entry.
    std::vector<NeighborPair> kept;
    for (const NeighborPair& c : visit) {
        bool dropped = false;
        for (const NeighborPair& u : kept) {
            const float d_uc = SqeuclideanKernel::distance(&data[u.id * dim], &data[c.id * dim], dim);
            if (u.distance > 0x1p-126f && c.distance > d_uc) {
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        kept.push_back(c);
        if (kept.size() >= cap) break;
    }
    return kept;
}

TEST(OcclusionPruning, BothPassesAgreeWithAPlainReferenceWithoutDraws) {
    const std::size_t n = 120, dim = 5, k = 12;
    // Seed 9 makes the 120 random points the same on every run.
    SeededGenerator g = seed_generator_from_u64(9);
    std::vector<float> data(n * dim);
    for (float& x : data) x = g.unit_priority();
    // Exact k-NN rows (self excluded), nearest first.
    std::vector<std::int32_t> ids(n * k);
    std::vector<float> dists(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<float, int>> all;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) all.push_back({SqeuclideanKernel::distance(&data[i * dim], &data[j * dim], dim), int(j)});
        std::sort(all.begin(), all.end());
        for (std::size_t j = 0; j < k; ++j) {
            ids[i * k + j] = all[j].second;
            dists[i * k + j] = all[j].first;
        }
    }
    ids[5 * k + 4] = -1;  // a row cut short
    const std::uint64_t cap = 7;
    const std::uint64_t before = thread_random_draw_count();
    std::vector<NeighborList> forward_lists;
    // The forward reference visits each row in stored order up to the first -1, so row 5 is walked
    // over its first four slots only.
    for (std::size_t r = 0; r < n; ++r) {
        NeighborList got = diversify_forward_row<SqeuclideanKernel>(r, k, ids, dists, data, dim, SqeuclideanKernel{},
                                                                    1.0f, cap);
        std::vector<NeighborPair> visit;
        for (std::size_t j = 0; j < k && ids[r * k + j] >= 0; ++j) visit.push_back({ids[r * k + j], dists[r * k + j]});
        ASSERT_EQ(got, reference_prune(visit, data, dim, cap)) << "row " << r;
        forward_lists.push_back(std::move(got));
    }
    // Lays the forward results out as a CSR of out-edges with their distances. The transpose then
    // lists in row v every source that kept v.
    std::vector<std::int32_t> offsets{0}, targets;
    std::vector<float> weights;
    for (const NeighborList& l : forward_lists) {
        for (const NeighborPair& p : l) {
            targets.push_back(p.id);
            weights.push_back(p.distance);
        }
        offsets.push_back(static_cast<std::int32_t>(targets.size()));
    }
    const WeightedCsr reverse = csr_transpose(offsets, targets, weights, n);
    for (std::size_t v = 0; v < n; ++v) {
        const NeighborList got =
            diversify_reverse_row<SqeuclideanKernel>(v, reverse, data, dim, SqeuclideanKernel{}, 1.0f, cap);
        std::vector<NeighborPair> visit;
        for (std::int32_t e = reverse.row_offsets[v]; e < reverse.row_offsets[v + 1]; ++e)
            visit.push_back({reverse.sources[e], reverse.distances[e]});
        // A stable sort by distance gives the reverse visit order, and ties keep the transposed
        // row's source order, which the pass is required to match.
        std::stable_sort(visit.begin(), visit.end(),
                         [](const NeighborPair& a, const NeighborPair& b) { return a.distance < b.distance; });
        ASSERT_EQ(got, reference_prune(visit, data, dim, cap)) << "vertex " << v;
    }
    // At probability 1, none of the 240 pruning calls may draw.
    EXPECT_EQ(thread_random_draw_count(), before);
}

}  // namespace
}  // namespace quelm
