// Quantized query benchmark: builds one prepared cosine_direct index over unit rows
// (Gaussian clusters, each row L2-normalised, the last Q rows held out as queries) and,
// for each epsilon, reports recall@k against brute force, single-thread queries per
// second and the batch rate on a pool of each --batch-threads size, of the 8-bit mode
// (int8, sq8u or sq8p) with its candidate and rerank widths, plus the storage figures.
// --mode fp32 runs the float32 cosine path on the same index for comparison. A returned
// id counts as a hit when its exact cosine distance is no larger than the exact k-th
// distance (ties are equally good answers).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/metric_index.hpp"
#include "backend/quantized_cosine_index.hpp"
#include "bench_support.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "distance/cosine.hpp"
#include "index/index.hpp"

using namespace quelm;
using namespace quelm::bench;

const char* const quelm::bench::TOOL_NAME = "bench_quantized_query";
const char* const quelm::bench::USAGE =
    "usage: bench_quantized_query [--mode int8|sq8u|sq8p|fp32[,MODE...]] [--candidate-width C] [--rerank-width R]\n"
    "       [--int8-trees] [--release-data] [--n N] [--dim D] [--clusters C] [--n-queries Q] [--k K]\n"
    "       [--n-neighbors M] [--seed S] [--threads T] [--batch-threads T1,T2,...] [--epsilons E1,E2,...]\n"
    "       [--repeat R] [--help]\n"
    "  --repeat runs every pass R times and reports the fastest.\n"
    "  --batch-threads runs the batch passes on pools of these sizes (the index is built on --threads).\n";

namespace {

struct Options : QueryOptions {
    std::uint64_t candidate_width = 0, rerank_width = 0;
    std::vector<std::string> modes = {"int8"};
    bool int8_trees = false;
    bool release_data = false;
};

Options parse(int argc, char** argv) {
    Options o;
    const auto flag = [&](const std::string& a) {
        if (a == "--int8-trees") o.int8_trees = true;
        else if (a == "--release-data") o.release_data = true;
        else return false;
        return true;
    };
    const auto value = [&](const std::string& a, const std::string& v) {
        if (take_query_option(o, a, v)) return true;
        if (a == "--candidate-width") o.candidate_width = parse_u64(v);
        else if (a == "--rerank-width") o.rerank_width = parse_u64(v);
        else if (a == "--mode") o.modes = split(v);
        else return false;
        return true;
    };
    parse_arguments(argc, argv, flag, value);
    if (o.clusters < 1) usage("--clusters must be at least 1");
    if (o.dim < 1) usage("--dim must be at least 1");
    if (o.n_queries >= o.n) usage("--n-queries must be below --n");
    for (const std::string& m : o.modes)
        if (m != "int8" && m != "sq8u" && m != "sq8p" && m != "fp32") usage("unknown mode " + m);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // --threads above the processor count gets its threads.
    quelm::lift_worker_thread_limit();
    const Options o = parse(argc, argv);
    // Every row scaled to unit length, as the quantized cosine modes see their data.
    std::vector<float> data = gaussian_clusters(o.n, o.dim, o.clusters, o.seed);
    normalise_rows(data, o.n, o.dim);
    const std::uint64_t n = o.n - o.n_queries, dim = o.dim, k = o.k, n_queries = o.n_queries;
    const std::vector<float> queries = hold_out_queries(data, n, dim);

    WorkerPool pool(o.threads);
    // Batch passes on pools of each --batch-threads size (the build pool's size by default).
    const std::vector<int> sizes = o.batch_pool_sizes();
    std::vector<std::unique_ptr<WorkerPool>> batch_pools;
    for (const int t : sizes) batch_pools.push_back(std::make_unique<WorkerPool>(t));
    BuildConfig config = default_build_config(data, n, dim, o.n_neighbors, o.seed, 7);
    const auto build_start = Clock::now();
    const Index base = pool.execute([&] { return Index::build_and_prepare(std::move(config)); });
    const double build_seconds = seconds(build_start);

    // The exact k-th cosine distance of every query.
    const std::vector<float> kth = exact_kth_distances<CosineDirectKernel>(pool, queries, n_queries, data, n, dim, k);

    std::printf("n: %llu  dim: %llu  queries: %llu  k: %llu  n_neighbors: %llu  n_trees: %llu  threads: %d\n",
                (unsigned long long)n, (unsigned long long)dim, (unsigned long long)n_queries, (unsigned long long)k,
                (unsigned long long)o.n_neighbors, (unsigned long long)default_n_trees(n), o.threads);
    std::printf("build_seconds: %.3f  search_graph_edges: %zu\n", build_seconds, base.search_graph.neighbors.size());

    for (const std::string& mode : o.modes) {
        std::unique_ptr<IndexBackend> backend;
        const bool quantized = mode != "fp32";
        if (quantized) {
            const QuantizationKind kind = mode == "int8"   ? QuantizationKind::Int8
                                          : mode == "sq8u" ? QuantizationKind::Sq8u
                                                           : QuantizationKind::Sq8p;
            backend = encode_quantized_cosine_index(base.clone(), o.candidate_width, o.rerank_width, kind,
                                                    o.int8_trees, !o.release_data);
        } else {
            backend = wrap_metric_index<CosineDirectKernel>(base.clone());
            pool.execute([&] { backend->prepare(); });
        }
        const StorageSummary s = backend->storage_summary();
        const TreeStorage t = backend->tree_storage();
        std::printf("mode: %s  encoding: %s  candidate_width: %llu  rerank_width: %llu\n", mode.c_str(), s.encoding,
                    (unsigned long long)(quantized ? o.candidate_width : 0),
                    (unsigned long long)(quantized ? o.rerank_width : 0));
        std::printf("code_bytes: %llu  metadata_bytes: %llu  retained_fp32_bytes: %llu  released_fp32_data_bytes: %llu"
                    "  tree_code_bytes: %llu  encode_seconds: %.3f\n",
                    (unsigned long long)s.code_bytes, (unsigned long long)s.metadata_bytes,
                    (unsigned long long)s.retained_fp32_bytes, (unsigned long long)backend->released_fp32_data_bytes(),
                    (unsigned long long)t.tree_code_bytes, s.encode_seconds);
        std::printf("%8s %10s %12s %16s", "epsilon", "recall", "single_qps", "single_cpu_qps");
        for (const int t : sizes) std::printf(" %12s %9s", ("batch_qps@" + std::to_string(t)).c_str(), "/(T*1)");
        std::printf("\n");

        auto single = [&](std::span<const float> q, float eps) -> std::vector<std::int32_t> {
            if (!quantized) return backend->query_one_indices(q, k, eps);
            auto r = backend->query_one_indices_quantized(q, k, eps, o.candidate_width, o.rerank_width);
            if (const PythonError* e = std::get_if<PythonError>(&r)) usage(e->message);
            return std::get<QueryResult>(r).ids;
        };
        // The batch runs inside the pool, as the module runs it in an object's private pool.
        auto batch = [&](WorkerPool& batch_pool, float eps) -> std::vector<std::int32_t> {
            return batch_pool.execute([&] {
                if (!quantized) return backend->query(queries, n_queries, k, eps).ids;
                auto r = backend->query_quantized(queries, n_queries, k, eps, o.candidate_width, o.rerank_width);
                if (const PythonError* e = std::get_if<PythonError>(&r)) usage(e->message);
                return std::get<NeighborArrays>(r).ids;
            });
        };
        // One untimed pass brings the index into memory.
        for (std::uint64_t q = 0; q < n_queries; ++q) single({&queries[q * dim], dim}, o.epsilons.empty() ? 0.1f : o.epsilons[0]);
        for (const float eps : o.epsilons) {
            // Each pass is timed on its own and the fastest counts: on a shared machine
            // the best pass is the steadiest figure.
            std::uint64_t sink = 0;
            double single_seconds = std::numeric_limits<double>::infinity();
            double single_cpu_seconds = std::numeric_limits<double>::infinity();
            for (std::uint64_t rep = 0; rep < o.repeat; ++rep) {
                const auto single_start = Clock::now();
                const double single_cpu_start = thread_cpu_seconds();
                for (std::uint64_t q = 0; q < n_queries; ++q) {
                    const std::vector<std::int32_t> ids = single({&queries[q * dim], dim}, eps);
                    sink += static_cast<std::uint64_t>(ids.empty() ? 0 : ids[0]);
                }
                single_seconds = std::min(single_seconds, seconds(single_start));
                single_cpu_seconds = std::min(single_cpu_seconds, thread_cpu_seconds() - single_cpu_start);
            }

            std::vector<std::int32_t> ids;
            std::vector<double> batch_seconds;
            for (const auto& batch_pool : batch_pools) {
                double best = std::numeric_limits<double>::infinity();
                for (std::uint64_t rep = 0; rep < o.repeat; ++rep) {
                    const auto batch_start = Clock::now();
                    ids = batch(*batch_pool, eps);
                    best = std::min(best, seconds(batch_start));
                }
                batch_seconds.push_back(best);
            }

            const double recall = recall_at_k<CosineDirectKernel>(ids, queries, n_queries, data, n, dim, k, kth);
            const auto rate = [&](double secs) {
                return secs > 0 ? static_cast<double>(n_queries) / secs : 0.0;
            };
            std::printf("%8.3f %10.4f %12.0f %16.0f", eps, recall, rate(single_seconds), rate(single_cpu_seconds));
            for (std::size_t i = 0; i < sizes.size(); ++i)
                std::printf(" %12.0f %9.3f", rate(batch_seconds[i]),
                            rate(batch_seconds[i]) / (sizes[i] * rate(single_seconds)));
            std::printf("\n");
            std::fflush(stdout);
            if (sink == 0xFFFFFFFFFFFFFFFFull) std::puts("");
        }
    }
    return 0;
}
