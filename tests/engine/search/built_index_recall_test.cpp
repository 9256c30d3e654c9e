// Queries over indexes that were built and prepared: recall@10 against brute force on
// small seeded data, for the main metrics, and the effect of epsilon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/worker_pool.hpp"
#include "index/build_config.hpp"
#include "search/query_one_point.hpp"
#include "search_fixture.hpp"
#include "test_support/index_fixtures.hpp"

namespace quelm {
namespace {

// One recall@10 value per entry of EPSILONS, in the same order, so by_epsilon[e] belongs to
// EPSILONS[e].
struct Recall {
    std::vector<double> by_epsilon;  // recall@10 at each epsilon of EPSILONS
};

// Kept in ascending order, because the test requires recall never to drop from one entry to the
// next and the last, largest epsilon to reach 0.9.
const float EPSILONS[] = {0.0f, 0.05f, 0.1f, 0.3f};

template <class Kernel>
Recall built_recall(MetricCode metric, DistanceCorrection correction, bool unit_rows) {
    const std::size_t n = 2000, n_queries = 50, dim = 16, k = 10;
    // 2050 rows come from one clustered set: the first 2000 are indexed and the last 50 become
    // queries, so queries follow the data's distribution.
    auto all = test::make_clustered(n + n_queries, dim, 8, 5);
    // Normalising before the split makes the queries unit rows as well.
    if (unit_rows) test::normalise_rows(all, dim);
    const std::vector<float> queries(all.begin() + n * dim, all.end());
    std::vector<float> data(all.begin(), all.begin() + n * dim);

    // The same data vector later serves as the brute-force reference, so it must stay the indexed
    // rows.
    BuildConfig config = test_support::default_build_config(data, n, dim, 15);
    config.metric = metric;
    WorkerPool pool(2);
    // Build and prepare both run inside the two-worker pool, and the index is queried only after
    // prepare has run.
    Index index = pool.execute([&] {
        Index built = Index::build<Kernel>(std::move(config), correction);
        built.template prepare<Kernel>();
        return built;
    });

    Recall recall;
    for (float eps : EPSILONS)
        recall.by_epsilon.push_back(test::brute_force_recall<Kernel>(index, data, queries, dim, k, eps));
    return recall;
}

// Each row pairs a kernel with its metric code and distance correction. Only the direct cosine and
// dot kernels get unit rows.
TEST(BuiltIndexQueries, RecallAgainstBruteForceAndMonotoneInEpsilon) {
    using C = DistanceCorrection;
    struct Row {
        const char* name;
        Recall recall;
    };
    const Row rows[] = {
        {"euclidean", built_recall<SqeuclideanKernel>(0, C::Sqrt, false)},
        {"cosine log", built_recall<CosineLogKernel>(7, C::LogSimilarity, false)},
        {"cosine direct", built_recall<CosineDirectKernel>(7, C::None, true)},
        {"dot", built_recall<DotLogKernel>(9, C::LogSimilarity, true)},
        {"manhattan", built_recall<ManhattanKernel>(3, C::None, false)},
    };
    for (const Row& row : rows) {
        EXPECT_GE(row.recall.by_epsilon.back(), 0.9) << row.name;
        // Starts at 1 so each epsilon is compared with the one before it.
        for (std::size_t e = 1; e < row.recall.by_epsilon.size(); ++e)
            EXPECT_GE(row.recall.by_epsilon[e], row.recall.by_epsilon[e - 1]) << row.name << " epsilon " << EPSILONS[e];
    }
}

}  // namespace
}  // namespace quelm
