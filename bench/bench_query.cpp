// Query benchmark: builds and prepares one index, then for each epsilon reports
// recall@k against brute force (computed here), single-thread queries per second (one
// query per call on a kept workspace, as a single query does) and batch queries per
// second on a pool of each --batch-threads size (default --threads; one workspace per
// pool thread, as a batch query does), with the batch rate over T x the single rate.
// With --backend the same two passes also run through the float32 backend (its lazy
// preparation step, index lock and workspace mutex), so the cost of the locks shows
// beside the bare search.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/internal_failure.hpp"
#include "core/per_thread_scratch.hpp"
#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "backend/metric_index.hpp"
#include "distance/metric_code.hpp"
#include "index/index.hpp"
#include "search/query_one_point.hpp"

using namespace quelm;
using namespace quelm::bench;

const char* const quelm::bench::TOOL_NAME = "bench_query";
const char* const quelm::bench::USAGE =
    "usage: bench_query [--n N --dim D --clusters C | --data FILE.npy] [--queries FILE.npy | --n-queries Q]\n"
    "       [--epsilons E1,E2,...] [--metric NAME] [--k K] [--n-neighbors M] [--seed S] [--threads T]\n"
    "       [--batch-threads T1,T2,...] [--save-results FILE.npy] [--repeat R] [--backend] [--help]\n"
    "  Without --queries the last Q rows of the data are held out as queries.\n"
    "  --save-results writes the ids of the last epsilon (int32, Q x K).\n"
    "  --repeat times each query pass R times and reports the fastest.\n"
    "  --batch-threads runs the batch passes on pools of these sizes (the index is built on --threads).\n"
    "  --backend also queries through the float32 backend with its locks.\n";

namespace {

struct Options : QueryOptions {
    std::string data_file, queries_file, save_results;
    std::string metric = "euclidean";
    bool backend = false;
};

Options parse(int argc, char** argv) {
    Options o;
    const auto flag = [&](const std::string& a) {
        if (a != "--backend") return false;
        o.backend = true;
        return true;
    };
    const auto value = [&](const std::string& a, const std::string& v) {
        if (take_query_option(o, a, v)) return true;
        if (a == "--data") o.data_file = v;
        else if (a == "--queries") o.queries_file = v;
        else if (a == "--metric") o.metric = v;
        else if (a == "--save-results") o.save_results = v;
        else return false;
        return true;
    };
    parse_arguments(argc, argv, flag, value);
    if (o.clusters < 1) usage("--clusters must be at least 1");
    if (o.data_file.empty()) check_shape(o.n, o.dim, "--n x --dim");
    if (o.k > 100000) usage("--k must be at most 100000");
    return o;
}

template <class Kernel>
int run(const Options& o, std::vector<float> data, std::uint64_t n, std::uint64_t dim, std::vector<float> queries,
        std::uint64_t n_queries, MetricCode code, DistanceCorrection correction) {
    const std::uint64_t k = o.k;
    WorkerPool pool(o.threads);

    BuildConfig config = default_build_config(data, n, dim, o.n_neighbors, o.seed, code);
    const auto build_start = Clock::now();
    Index built = pool.execute([&] { return Index::build<Kernel>(std::move(config), correction); });
    const double build_seconds = seconds(build_start);
    // The backend owns the index; the bare passes read it without locks, as nothing else
    // runs meanwhile.
    MetricIndex<Kernel> backend(std::move(built));
    const auto prepare_start = Clock::now();
    pool.execute([&] { backend.prepare(); });
    const double prepare_seconds = seconds(prepare_start);
    const Index& index = backend.unguarded_index();

    const std::vector<float> kth = exact_kth_distances<Kernel>(pool, queries, n_queries, data, n, dim, k);

    std::printf("n: %llu  dim: %llu  queries: %llu  metric: %s  k: %llu  n_neighbors: %llu  n_trees: %llu  "
                "threads: %d\n",
                (unsigned long long)n, (unsigned long long)dim, (unsigned long long)n_queries, o.metric.c_str(),
                (unsigned long long)k, (unsigned long long)o.n_neighbors, (unsigned long long)default_n_trees(n),
                o.threads);
    std::printf("build_seconds: %.3f  prepare_seconds: %.3f  search_graph_edges: %zu\n", build_seconds,
                prepare_seconds, index.search_graph.neighbors.size());
    // Batch passes on pools of each --batch-threads size (the build pool's size by default).
    const std::vector<int> sizes = o.batch_pool_sizes();
    std::vector<std::unique_ptr<WorkerPool>> batch_pools;
    for (const int t : sizes) batch_pools.push_back(std::make_unique<WorkerPool>(t));
    std::printf("%8s %10s %12s %16s", "epsilon", "recall", "single_qps", "single_cpu_qps");
    for (const int t : sizes) std::printf(" %12s %9s", ("batch_qps@" + std::to_string(t)).c_str(), "/(T*1)");
    if (o.backend) {
        std::printf(" %20s", "backend_single_qps");
        for (const int t : sizes) std::printf(" %20s", ("backend_batch_qps@" + std::to_string(t)).c_str());
    }
    std::printf("\n");

    std::vector<std::int32_t> ids(n_queries * k);
    QueryWorkspace workspace(n, std::max<std::uint64_t>(1, o.n_neighbors));
    // One untimed pass brings the index and the workspace into memory.
    for (std::uint64_t q = 0; q < n_queries; ++q)
        query_one_point<Kernel>(index, {&queries[q * dim], dim}, 0, k, o.epsilons.empty() ? 0.1f : o.epsilons[0],
                                workspace);
    // Each pass is timed on its own and the fastest of --repeat counts, for single and
    // batch passes alike: on a shared machine the best pass is the steadiest figure.
    const auto fastest = [&](auto&& pass) {
        double best = std::numeric_limits<double>::infinity();
        for (std::uint64_t rep = 0; rep < o.repeat; ++rep) {
            const auto start = Clock::now();
            pass();
            best = std::min(best, seconds(start));
        }
        return best;
    };
    const auto rate = [&](double s) { return s > 0 ? static_cast<double>(n_queries) / s : 0.0; };
    std::uint64_t sink = 0;
    for (const float eps : o.epsilons) {
        // Single queries: row 0 each, one kept workspace, the calling thread only.
        double single_cpu_seconds = std::numeric_limits<double>::infinity();
        const double single_seconds = fastest([&] {
            const double cpu_start = thread_cpu_seconds();
            for (std::uint64_t q = 0; q < n_queries; ++q) {
                const QueryResult r = query_one_point<Kernel>(index, {&queries[q * dim], dim}, 0, k, eps, workspace);
                sink += static_cast<std::uint64_t>(r.ids.empty() ? 0 : r.ids[0]);
            }
            single_cpu_seconds = std::min(single_cpu_seconds, thread_cpu_seconds() - cpu_start);
        });

        // The batch: every row on the pool, rows seeded by number, one workspace per pool
        // thread for the pass, as a batch query does.
        std::vector<double> batch_seconds;
        for (const auto& batch_pool : batch_pools)
            batch_seconds.push_back(fastest([&] {
                batch_pool->execute([&] {
                    PerThreadScratch<QueryWorkspace> workspaces;
                    parallel_for_each_index(n_queries, [&](std::size_t q) {
                        workspaces.with([&] { return QueryWorkspace(n, k); },
                                        [&](QueryWorkspace& w) {
                                            const QueryResult r = batch_query_row<Kernel>(queries, index, k, eps, q, w);
                                            std::copy(r.ids.begin(), r.ids.end(),
                                                      ids.begin() + static_cast<std::ptrdiff_t>(q * k));
                                        });
                    });
                });
            }));

        const double recall = recall_at_k<Kernel>(ids, queries, n_queries, data, n, dim, k, kth);
        std::printf("%8.3f %10.4f %12.0f %16.0f", eps, recall, rate(single_seconds), rate(single_cpu_seconds));
        for (std::size_t i = 0; i < sizes.size(); ++i)
            std::printf(" %12.0f %9.3f", rate(batch_seconds[i]),
                        rate(batch_seconds[i]) / (sizes[i] * rate(single_seconds)));
        if (o.backend) {
            // The same passes through the backend: query_one on the calling thread, the
            // batch on each pool; both must answer exactly as the bare passes did.
            const double backend_single_seconds = fastest([&] {
                for (std::uint64_t q = 0; q < n_queries; ++q) {
                    const QueryResult r = backend.query_one({&queries[q * dim], dim}, k, eps);
                    sink += static_cast<std::uint64_t>(r.ids.empty() ? 0 : r.ids[0]);
                }
            });
            std::printf(" %20.0f", rate(backend_single_seconds));
            for (const auto& batch_pool : batch_pools) {
                NeighborArrays batch;
                const double backend_batch_seconds =
                    fastest([&] { batch = batch_pool->execute([&] { return backend.query(queries, n_queries, k, eps); }); });
                if (batch.ids != ids) std::fprintf(stderr, "bench_query: backend batch answers differ\n");
                std::printf(" %20.0f", rate(backend_batch_seconds));
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (sink == 0xFFFFFFFFFFFFFFFFull) std::puts("");
    if (!o.save_results.empty()) save_npy_i32(o.save_results, ids, n_queries, k);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --threads above the processor count gets its threads.
    quelm::lift_worker_thread_limit();
    const Options o = parse(argc, argv);
    std::uint64_t n = o.n, dim = o.dim;
    std::vector<float> data = load_or_generate(o.data_file, n, dim, o.clusters, o.seed);
    std::vector<float> queries;
    std::uint64_t n_queries = 0;
    if (!o.queries_file.empty()) {
        std::uint64_t qdim = 0;
        queries = load_npy(o.queries_file, n_queries, qdim);
        if (qdim != dim) usage("queries have " + std::to_string(qdim) + " columns, the data " + std::to_string(dim));
    } else {
        if (o.n_queries >= n) usage("--n-queries must be below the number of data rows");
        n_queries = o.n_queries;
        n -= n_queries;
        queries = hold_out_queries(data, n, dim);
    }

    const MetricCode code = lookup_metric_code(o.metric);
    using C = DistanceCorrection;
    try {
        switch (code) {
            case 0: case 1: return run<SqeuclideanKernel>(o, data, n, dim, queries, n_queries, code, C::Sqrt);
            case 2: return run<SqeuclideanKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 3: return run<ManhattanKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 4: return run<ChebyshevKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 5: return run<CanberraKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 6: return run<BraycurtisKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 7: return run<CosineLogKernel>(o, data, n, dim, queries, n_queries, code, C::LogSimilarity);
            case 8: return run<InnerProductKernel>(o, data, n, dim, queries, n_queries, code, C::ReciprocalDot);
            case 9: return run<DotLogKernel>(o, data, n, dim, queries, n_queries, code, C::LogSimilarity);
            case 10: return run<CorrelationKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 11: return run<TrueAngularKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 12: return run<TsssKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 23: return run<HellingerKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 24: return run<JensenShannonKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            case 25: return run<SymmetricKlKernel>(o, data, n, dim, queries, n_queries, code, C::None);
            default: usage("metric " + o.metric + " is not benchmarked here");
        }
    } catch (const InternalFailure& e) {
        std::fprintf(stderr, "bench_query: internal failure: %s\n", e.what());
        return 1;
    }
}
