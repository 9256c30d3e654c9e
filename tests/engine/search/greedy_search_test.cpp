// The greedy graph search: agreement with a plain model, seeds and draws, the bound
// rules, the edge cases of small and empty graphs, and batched versus one-row scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "core/internal_failure.hpp"
#include "search/greedy_search_impl.hpp"
#include "search_fixture.hpp"

namespace quelm {
namespace {

using test::Adjacency;
using test::DataKind;

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Squared euclidean that records which rows it scored (for this test file only).
struct CountingKernel {
    // Declares no four-row batch, so every score goes through distance below and is recorded one
    // row at a time.
    static constexpr bool HAS_BATCH4 = false;
    // Shared by every call and never cleared here, so each test must clear it before a run.
    static inline std::vector<const float*> scored;
    static float distance(const float* x, const float* y, std::size_t n) {
        // Records the data row's address, so the test can compare it with &index.data[id * dim] to
        // see which vertex was scored and in what order.
        scored.push_back(y);
        return SqeuclideanKernel::distance(x, y, n);
    }
};

// Passes the index's graph, trees, leaf budget and distance floor straight through, with Automatic
// batching unless a test asks otherwise.
template <class Kernel>
std::vector<Neighbor> run(const Index& index, const std::vector<float>& query, std::uint64_t k, float epsilon,
                          SeededGenerator& gen, QueryWorkspace& ws,
                          DistanceBatching batching = DistanceBatching::Automatic) {
    return greedy_search<Kernel>(query, index.data, index.dim, index.search_graph, index.search_trees,
                                 index.search_tree_leaf_budget, k, epsilon, index.distance_floor, gen, ws, batching);
}

// Keeps the result's storage order rather than sorting, so comparisons of these lists also check
// the order of entries.
std::vector<std::uint32_t> ids_of(const std::vector<Neighbor>& entries) {
    std::vector<std::uint32_t> ids;
    for (const Neighbor& e : entries) ids.push_back(e.id);
    return ids;
}

// The cases fit bound = worst + (worst - floor) * epsilon. For example 4 + (4 - 1) * 0.5 = 5.5,
// and -2 + (-2 - -3) * 1 = -1. An infinite floor makes the product -inf, so the bound is -inf.
TEST(GreedySearch, BoundIsThreeSeparateOperations) {
    constexpr float FMAX = std::numeric_limits<float>::max();
    struct Case {
        float worst, floor, epsilon, bound;
    };
    const Case cases[] = {
        {4.0f, 1.0f, 0.5f, 5.5f},
        {FMAX, 0.0f, 3e-8f, INF},      // the product reaches half an ulp of FLT_MAX
        {FMAX, 0.0f, 1e-8f, FMAX},     // ... or not
        {FMAX, 0.0f, 0.0f, FMAX},
        {2.0f, INF, 0.1f, -INF},
        {INF, 0.0f, 0.1f, INF},
        {-2.0f, -3.0f, 1.0f, -1.0f},
    };
    // EXPECT_EQ works here because no case's bound is NaN; the NaN cases follow separately, since
    // NaN never compares equal.
    for (const Case& c : cases) EXPECT_EQ(search_bound(c.worst, c.floor, c.epsilon), c.bound) << c.worst;
    EXPECT_TRUE(std::isnan(search_bound(2.0f, INF, 0.0f)));  // -inf x 0
    EXPECT_TRUE(std::isnan(search_bound(INF, 0.0f, 0.0f)));  // k = 0 with epsilon 0
    EXPECT_TRUE(std::isnan(search_bound(NaN, 0.0f, 0.1f)));
    // Rounded product, then rounded sum: 1.5 x (1 + 2^-23) rounds before 1 is added.
    const float w = 1.0f + 0x1p-23f;
    // volatile forces the product to be stored as a rounded float before the addition, so the
    // expected value uses two separate roundings rather than one fused multiply-add.
    const volatile float product = (w - 0.0f) * 1.5f;
    EXPECT_EQ(search_bound(w, 0.0f, 1.5f), product + w);
}

// Compares the search with a plain model over 3 graphs, 3 leaf budgets, 5 values of k, 4 epsilons
// and 4 floors, which is 720 cases. Both the ids in storage order and the generator state after
// the run must match.
TEST(GreedySearch, MatchesPlainModelOverRandomGraphsTreesAndBounds) {
    const std::size_t n = 150, dim = 5;
    const auto data = test::make_data(n, dim, 11, DataKind::Gaussian);
    const std::uint64_t ks[] = {0, 1, 4, 12, 40};
    const float epsilons[] = {0.0f, 0.1f, 0.5f, -0.05f};
    const float floors[] = {0.0f, 0.7f, INF, -3.0f};
    // Sized for 7 vertices and k = 2 while the index has 150 vertices and k reaches 40, so each
    // run must resize the workspace itself.
    QueryWorkspace shared_ws(7, 2);  // reused across all cases, sized for something else at first
    int case_no = 0;
    for (std::uint32_t graph_seed = 0; graph_seed < 3; ++graph_seed) {
        Adjacency adj = test::random_adjacency(n, 9, graph_seed);
        adj[3].push_back(-1);  // entries with the top bit set are skipped
        // Both added values have the top bit set, so they test skipping rather than bounds
        // failures.
        adj[3].push_back(std::numeric_limits<std::int32_t>::min());
        std::vector<FlatTree> trees;
        // Graph seed 0 has no trees, seed 1 has one and seed 2 has two. The first tree's leaves
        // include a negative entry and a repeated 9.
        if (graph_seed >= 1) {
            std::vector<std::int32_t> leaves = {5, 9, -1, 14, 9, 33, 2, 71, 100};
            trees.push_back(test::two_leaf_tree({1, 0, 0, 0, 0}, leaves, 4));
        }
        if (graph_seed == 2) trees.push_back(test::two_leaf_tree({0, 1, -1, 0, 0}, {33, 40, 41, 5, 149}, 2));
        for (std::uint64_t budget : {0, 1, 2}) {
            Index index = test::make_index(data, dim, adj, {}, budget);
            // The trees are cloned because the same trees are attached again for each leaf budget.
            for (const FlatTree& t : trees) index.search_trees.push_back(clone_flat_tree(t));
            for (std::uint64_t k : ks) {
                for (float eps : epsilons) {
                    for (float floor : floors) {
                        index.distance_floor = floor;
                        // case_no is read for the query seed and then incremented, so the
                        // generator seed below is one larger than the query seed and every case
                        // gets fresh values.
                        const auto query = test::make_data(1, dim, 1000 + case_no++, DataKind::Gaussian);
                        SeededGenerator g1 = seed_generator_from_u64(case_no);
                        // A copy of the generator, so the model consumes the same random stream;
                        // equal states afterwards mean equal numbers of draws.
                        SeededGenerator g2 = g1;
                        const auto got = run<SqeuclideanKernel>(index, query, k, eps, g1, shared_ws);
                        const auto want = test::model_search<SqeuclideanKernel>(
                            query, data, dim, adj, index.search_trees, budget, k, eps, floor, g2);
                        ASSERT_EQ(ids_of(got), ids_of(want)) << "k=" << k << " eps=" << eps << " floor=" << floor;
                        ASSERT_EQ(g1, g2);
                        ASSERT_LE(got.size(), k);
                    }
                }
            }
        }
    }
}

// Vertex 7 is repeated in one adjacency row and within and across trees, so this checks that
// repeats never cause a second score.
TEST(GreedySearch, EveryVertexScoredOnceAndExactlyKDraws) {
    const std::size_t n = 60, dim = 3;
    const auto data = test::make_data(n, dim, 5, DataKind::Gaussian);
    Adjacency adj = test::random_adjacency(n, 12, 9);
    // Vertex 7 twice in one row, and in both trees.
    adj[0] = {7, 7, 8, 7};
    std::vector<FlatTree> trees;
    // The distinct seeds in first-seen order across both trees are 7, 8, 0 and 9, which the checks
    // below expect as the first four scores.
    trees.push_back(test::one_leaf_tree(dim, {7, 8, 7, 0}));
    trees.push_back(test::one_leaf_tree(dim, {0, 7, 9}));
    const Index index = test::make_index(data, dim, adj, std::move(trees), 1);
    for (std::uint64_t k : {1, 5, 30}) {
        // The log is static, so it is cleared before each k.
        CountingKernel::scored.clear();
        QueryWorkspace ws(n, k);
        SeededGenerator gen = seed_generator_from_u64(k);
        run<CountingKernel>(index, test::make_data(1, dim, 77, DataKind::Gaussian), k, 0.3f, gen, ws);
        // A set of the scored addresses has the same size as the log only if no row was scored
        // twice.
        const std::set<const float*> unique(CountingKernel::scored.begin(), CountingKernel::scored.end());
        EXPECT_EQ(unique.size(), CountingKernel::scored.size());
        // The four distinct tree seeds come first, in tree and leaf order.
        ASSERT_GE(CountingKernel::scored.size(), 4u);
        EXPECT_EQ(CountingKernel::scored[0], &index.data[7 * dim]);
        EXPECT_EQ(CountingKernel::scored[1], &index.data[8 * dim]);
        EXPECT_EQ(CountingKernel::scored[2], &index.data[0 * dim]);
        EXPECT_EQ(CountingKernel::scored[3], &index.data[9 * dim]);
    }
    // Without trees exactly k - 0 draws are made, rejected outputs included.
    const Index bare = test::make_index(data, dim, Adjacency(n));
    for (std::uint64_t k : {1, 7, 25}) {
        QueryWorkspace ws(n, k);
        SeededGenerator gen = seed_generator_from_u64(5);
        SeededGenerator replay = gen;
        std::set<std::uint32_t> drawn;
        // Repeated draws collapse in the set. The distinct draws never exceed k, so all of them
        // fit in a result heap of limit k and the result ids must equal this set.
        for (std::uint64_t i = 0; i < k; ++i) drawn.insert(static_cast<std::uint32_t>(replay.uniform_index(n)));
        const auto got = run<SqeuclideanKernel>(bare, {0, 0, 0}, k, 0.1f, gen, ws);
        // Equal generator states show that the search made exactly the k draws replayed above.
        EXPECT_EQ(gen, replay);
        const auto ids = ids_of(got);
        EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()), drawn);
    }
}

TEST(GreedySearch, KZeroAndEmptyGraphs) {
    const std::size_t dim = 2;
    const Index index = test::make_index(test::make_data(10, dim, 1, DataKind::Gaussian), dim,
                                         test::random_adjacency(10, 4, 2));
    // Sized for k = 0, and later reused with k = 3 on the empty index.
    QueryWorkspace ws(10, 0);
    for (float eps : {0.0f, 0.5f}) {
        SeededGenerator gen = seed_generator_from_u64(1);
        const SeededGenerator before = gen;
        EXPECT_TRUE(run<SqeuclideanKernel>(index, {0.5f, 0.5f}, 0, eps, gen, ws).empty());
        EXPECT_EQ(gen, before);  // no draws for k = 0
    }

    // With no data and no vertices, k = 0 still returns empty without drawing, but k = 3 must draw
    // and fails.
    const Index empty = test::make_index({}, dim, Adjacency{});
    SeededGenerator gen = seed_generator_from_u64(3);
    const SeededGenerator before = gen;
    EXPECT_TRUE(run<SqeuclideanKernel>(empty, {1.0f, 2.0f}, 0, 0.1f, gen, ws).empty());
    try {
        run<SqeuclideanKernel>(empty, {1.0f, 2.0f}, 3, 0.1f, gen, ws);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "cannot sample empty range");
    }
    // Neither call changed the generator, so the failure comes before any draw is consumed.
    EXPECT_EQ(gen, before);
    EXPECT_EQ(ws.sized_k(), 3u);  // the reset happened before the failure
}

TEST(GreedySearch, EpsilonZeroWalksTheChainToTheNearestEnd) {
    // Points 0..19 on a line, each linked to its two neighbours; any start reaches 19.
    const std::size_t n = 20;
    // A one-dimensional chain: vertex i sits at coordinate i and links to i - 1 and i + 1, so
    // distance to 19.2 falls strictly along the chain toward 19.
    std::vector<float> data(n);
    Adjacency adj(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = static_cast<float>(i);
        if (i > 0) adj[i].push_back(static_cast<std::int32_t>(i - 1));
        if (i + 1 < n) adj[i].push_back(static_cast<std::int32_t>(i + 1));
    }
    const Index index = test::make_index(data, 1, adj);
    // With k = 1 and epsilon 0 the bound equals the one seed's distance, so the seed
    // itself stops the search; with k = 2 the nearer seed walks.
    QueryWorkspace ws(n, 1);
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        SeededGenerator gen = seed_generator_from_u64(seed);
        SeededGenerator replay = gen;
        const auto one = run<SqeuclideanKernel>(index, {19.2f}, 1, 0.0f, gen, ws);
        ASSERT_EQ(one.size(), 1u);
        // The single result is the first random draw, which shows the search stopped at its seed.
        EXPECT_EQ(one[0].id, replay.uniform_index(n));
        // gen continues from after the first call, so this run starts from different draws but
        // must still end at 18 and 19.
        const auto two = run<SqeuclideanKernel>(index, {19.2f}, 2, 0.0f, gen, ws);
        ASSERT_EQ(two.size(), 2u);
        // Vertex 19 lies at 0.2² = 0.04 and vertex 18 at 1.2² = 1.44, so 18, the worst entry, sits
        // at the max-heap root, index 0.
        EXPECT_EQ(two[1].id, 19u);  // the nearer entry is the heap's last
        EXPECT_EQ(two[0].id, 18u);
    }
}

// With an infinite floor, search_bound gives -inf at epsilon 0.2 and NaN at epsilon 0 (see the
// first test), so no neighbour passes the bound. Only the tree seeds 3 and 4 and the random draws
// can appear.
TEST(GreedySearch, InfiniteFloorKeepsOnlySeedsAndDraws) {
    const std::size_t n = 80, dim = 4;
    const auto data = test::make_data(n, dim, 8, DataKind::Gaussian);
    std::vector<FlatTree> trees;
    trees.push_back(test::one_leaf_tree(dim, {3, 4}));
    const Index index = test::make_index(data, dim, test::random_adjacency(n, 10, 4), std::move(trees), 1, 42, INF);
    for (float eps : {0.0f, 0.2f}) {
        QueryWorkspace ws(n, 6);
        SeededGenerator gen = seed_generator_from_u64(9);
        SeededGenerator replay = gen;
        std::set<std::uint32_t> allowed = {3, 4};
        // k = 6 minus the two tree seeds leaves four draws, which are replayed here.
        for (int i = 0; i < 4; ++i) allowed.insert(static_cast<std::uint32_t>(replay.uniform_index(n)));
        for (std::uint32_t id : ids_of(run<SqeuclideanKernel>(index, {0, 0, 0, 0}, 6, eps, gen, ws)))
            EXPECT_TRUE(allowed.count(id)) << id;
    }
}

TEST(GreedySearch, NaNSeedBlocksEveryLaterEntry) {
    const std::size_t n = 30, dim = 2;
    auto data = test::make_data(n, dim, 2, DataKind::Gaussian);
    // Only vertex 5's first coordinate is NaN, so its distance to any query is NaN.
    data[5 * dim] = NaN;
    // A complete graph, so every vertex is reachable from the seed and only the NaN blocking can
    // keep the others out.
    Adjacency adj(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j) adj[i].push_back(static_cast<std::int32_t>(j));
    std::vector<FlatTree> trees;
    trees.push_back(test::one_leaf_tree(dim, {5}));
    const Index index = test::make_index(data, dim, adj, std::move(trees), 1);
    QueryWorkspace ws(n, 1);
    SeededGenerator gen = seed_generator_from_u64(1);
    const auto got = run<SqeuclideanKernel>(index, {0.0f, 0.0f}, 1, 0.1f, gen, ws);
    ASSERT_EQ(got.size(), 1u);
    // The NaN seed entered the heap below its limit of 1 and became the root. After that no finite
    // distance compares smaller, so vertex 5 stays the only result.
    EXPECT_EQ(got[0].id, 5u);
    EXPECT_TRUE(std::isnan(got[0].distance));
}

TEST(GreedySearch, BoundTiesAreRejectedAndStop) {
    // Query at 0; seed vertex 0 at distance 4 (k = 1, eps = 0, bound = 4). Its neighbour 1
    // also lies at distance 4 (on the other side) and must not be pushed, so its own
    // neighbour 2 at distance 0 is never reached.
    const std::vector<float> data = {2.0f, -2.0f, 0.0f};
    // Edges run 0 to 1 and 1 to 2, so vertex 2 is reachable only through vertex 1.
    const Adjacency adj = {{1}, {2}, {}};
    std::vector<FlatTree> trees;
    trees.push_back(test::one_leaf_tree(1, {0}));
    const Index index = test::make_index(data, 1, adj, std::move(trees), 1);
    QueryWorkspace ws(3, 1);
    SeededGenerator gen = seed_generator_from_u64(0);
    const auto got = run<SqeuclideanKernel>(index, {0.0f}, 1, 0.0f, gen, ws);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0u);
}

// One workspace is first used on the 40-vertex index with k = 3, then on the 200-vertex index with
// k = 7 and k = 3. Each answer must equal one from a fresh workspace, so no state from an earlier
// query may leak into the next.
TEST(GreedySearch, ReusedWorkspaceAnswersLikeAFreshOne) {
    const std::size_t dim = 6;
    const auto small = test::make_data(40, dim, 3, DataKind::Gaussian);
    const auto large = test::make_data(200, dim, 4, DataKind::Gaussian);
    const Index a = test::make_index(small, dim, test::knn_adjacency<SqeuclideanKernel>(small, 40, dim, 5));
    const Index b = test::make_index(large, dim, test::knn_adjacency<SqeuclideanKernel>(large, 200, dim, 5));
    const auto query = test::make_data(1, dim, 99, DataKind::Gaussian);
    QueryWorkspace used(40, 3);
    for (int round = 0; round < 3; ++round) {
        SeededGenerator g = seed_generator_from_u64(round);
        run<SqeuclideanKernel>(a, query, 3, 0.1f, g, used);
        for (std::uint64_t k : {7, 3}) {
            SeededGenerator g1 = seed_generator_from_u64(17), g2 = g1;
            QueryWorkspace fresh(200, k);
            const auto want = run<SqeuclideanKernel>(b, query, k, 0.2f, g1, fresh);
            const auto got = run<SqeuclideanKernel>(b, query, k, 0.2f, g2, used);
            EXPECT_EQ(ids_of(got), ids_of(want));
        }
    }
}

template <class Kernel>
void check_batched_equals_one_row(DataKind kind) {
    // Dimensions on either side of 32 exercise row lengths that are and are not multiples of the
    // row length 32.
    for (std::size_t dim : {31, 32, 33}) {
        const std::size_t n = 300;
        const auto data = test::make_data(n, dim, static_cast<std::uint32_t>(dim), kind);
        // A tree whose two leaves seed 41 points (one negative entry, one repeat) and
        // a second tree that repeats some of them.
        std::vector<std::int32_t> leaves;
        // v * 7 % 300 for v below 40 gives 40 distinct ids from 0 to 273. The inserted -1, the
        // repeated 7 and the added 299 then make 41 distinct seeds.
        for (std::int32_t v = 0; v < 40; ++v) leaves.push_back(v * 7 % static_cast<std::int32_t>(n));
        leaves.insert(leaves.begin() + 5, -1);
        leaves.push_back(7);
        leaves.push_back(299);
        std::vector<float> normal(dim, 0.0f);
        normal[0] = 1.0f;
        std::vector<FlatTree> trees;
        trees.push_back(test::two_leaf_tree(normal, leaves, 17));
        // The second tree repeats 14 and 299 from the first and adds 3, 5 and 6.
        trees.push_back(test::one_leaf_tree(dim, {14, 3, 299, 5, 6}));
        const Index index =
            test::make_index(data, dim, test::random_adjacency(n, 14, 5), std::move(trees), 2, 42, -0.5f);
        QueryWorkspace ws(n, 10);
        for (std::uint32_t q = 0; q < 5; ++q) {
            const auto query = test::make_data(1, dim, 500 + q, kind);
            // Three copies of one generator, so every batching mode sees the same random draws.
            SeededGenerator g1 = seed_generator_from_u64(q), g2 = g1, g3 = g1;
            const auto one = run<Kernel>(index, query, 10, 0.1f, g1, ws, DistanceBatching::Never);
            const auto four = run<Kernel>(index, query, 10, 0.1f, g2, ws, DistanceBatching::Always);
            const auto automatic = run<Kernel>(index, query, 10, 0.1f, g3, ws);
            ASSERT_EQ(one.size(), four.size());
            for (std::size_t i = 0; i < one.size(); ++i) {
                // Whole entries are compared, so the batched distances must equal the one-row
                // distances as well as the ids.
                EXPECT_EQ(one[i], four[i]) << dim;
                EXPECT_EQ(one[i], automatic[i]) << dim;
            }
        }
    }
}

TEST(GreedySearch, BatchedScoringEqualsOneRowScoring) {
    check_batched_equals_one_row<SqeuclideanKernel>(DataKind::Gaussian);
    // The direct cosine kernel is run on unit data, matching the unit rows the recall test gives
    // it.
    check_batched_equals_one_row<CosineDirectKernel>(DataKind::Unit);
    check_batched_equals_one_row<DotLogKernel>(DataKind::Gaussian);
}

// The graph arrays are overwritten after make_index. The first case has neighbour 5 with 2
// vertices. The second has offsets that decrease. The third has an offset past the neighbour
// array. The fourth has one data value for two vertices. The fifth has seed 1 reading offsets[2]
// from a length-2 array. The sixth has seed 2 with only 2 vertices.
TEST(GreedySearch, BrokenGraphsAreInternalFailures) {
    const std::size_t dim = 1;
    struct Case {
        std::vector<std::int32_t> offsets, neighbors;
        std::uint64_t n_vertices;
        std::size_t n_data;
        std::vector<std::int32_t> seeds;
        const char* message;
    };
    const Case cases[] = {
        {{0, 1, 1}, {5}, 2, 2, {0}, "index out of bounds: the len is 2 but the index is 5"},
        {{0, 2, 1}, {1, 0}, 2, 2, {0}, "slice index starts at 2 but ends at 1"},
        {{0, 3, 3}, {1, 0}, 2, 2, {0}, "range end index 3 out of range for slice of length 2"},
        {{0, 1, 1}, {1}, 2, 1, {0}, "range end index 2 out of range for slice of length 1"},
        {{0, 1}, {0}, 2, 2, {0, 1}, "index out of bounds: the len is 2 but the index is 2"},
        {{0, 0, 0}, {}, 2, 2, {0, 2}, "index out of bounds: the len is 2 but the index is 2"},
    };
    for (const Case& c : cases) {
        Index index = test::make_index(std::vector<float>(c.n_data, 1.0f), dim, Adjacency(c.n_vertices));
        index.search_graph.row_offsets = c.offsets;
        index.search_graph.neighbors = c.neighbors;
        index.search_trees.push_back(test::one_leaf_tree(dim, c.seeds));
        QueryWorkspace ws(c.n_vertices, 1);
        SeededGenerator gen = seed_generator_from_u64(0);
        try {
            // The seeds are expanded under a huge bound.
            run<SqeuclideanKernel>(index, {0.0f}, 1, 1e30f, gen, ws);
            FAIL() << c.message;
        } catch (const InternalFailure& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace quelm
