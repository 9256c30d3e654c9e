// Quantized query benchmark: builds one prepared cosine_direct index over unit rows
// (Gaussian clusters, each row L2-normalised, the last Q rows held out as queries) and,
// for each epsilon, reports recall@k against brute force, single-thread queries per
// second and the batch rate of the 8-bit mode (int8, sq8u or sq8p) with its candidate
// and rerank widths, plus the storage figures. --mode fp32 runs the float32 cosine path
// on the same index for comparison. A returned id counts as a hit when its exact cosine
// distance is no larger than the exact k-th distance (ties are equally good answers).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/metric_index.hpp"
#include "backend/quantized_cosine_index.hpp"
#include "core/internal_failure.hpp"
#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "distance/cosine.hpp"
#include "index/index.hpp"

using namespace quelm;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Options {
    std::uint64_t n = 100000, dim = 128, clusters = 100, n_queries = 1000;
    std::uint64_t k = 10, n_neighbors = 30, seed = 42, repeat = 1;
    std::uint64_t candidate_width = 0, rerank_width = 0;
    std::vector<float> epsilons = {0.0f, 0.05f, 0.1f, 0.2f, 0.3f};
    std::vector<std::string> modes = {"int8"};
    int threads = 2;
    bool int8_trees = false;
    bool release_data = false;
};

constexpr const char* USAGE =
    "usage: bench_quantized_query [--mode int8|sq8u|sq8p|fp32[,MODE...]] [--candidate-width C] [--rerank-width R]\n"
    "       [--int8-trees] [--release-data] [--n N] [--dim D] [--clusters C] [--n-queries Q] [--k K]\n"
    "       [--n-neighbors M] [--seed S] [--threads T] [--epsilons E1,E2,...] [--repeat R] [--help]\n"
    "  --repeat runs every pass R times and reports the fastest.\n";

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "bench_quantized_query: %s\n%s", problem.c_str(), USAGE);
    std::exit(2);
}

std::uint64_t parse_u64(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) throw std::invalid_argument(s);
    return std::stoull(s);
}

std::vector<std::string> split(const std::string& v) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        out.push_back(v.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (a == "--int8-trees") {
            o.int8_trees = true;
            continue;
        }
        if (a == "--release-data") {
            o.release_data = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + a);
        const std::string v = argv[++i];
        try {
            if (a == "--n") o.n = parse_u64(v);
            else if (a == "--dim") o.dim = parse_u64(v);
            else if (a == "--clusters") o.clusters = parse_u64(v);
            else if (a == "--n-queries") o.n_queries = parse_u64(v);
            else if (a == "--k") o.k = parse_u64(v);
            else if (a == "--n-neighbors") o.n_neighbors = parse_u64(v);
            else if (a == "--seed") o.seed = parse_u64(v);
            else if (a == "--repeat") o.repeat = std::max<std::uint64_t>(1, parse_u64(v));
            else if (a == "--candidate-width") o.candidate_width = parse_u64(v);
            else if (a == "--rerank-width") o.rerank_width = parse_u64(v);
            else if (a == "--mode") o.modes = split(v);
            else if (a == "--threads") {
                const std::uint64_t t = parse_u64(v);
                if (t < 1 || t > 4096) usage("--threads must be in 1..4096");
                o.threads = static_cast<int>(t);
            } else if (a == "--epsilons") {
                o.epsilons.clear();
                for (const std::string& item : split(v)) {
                    std::size_t used = 0;
                    o.epsilons.push_back(std::stof(item, &used));
                    if (used != item.size()) throw std::invalid_argument(item);
                }
            } else usage("unknown argument " + a);
        } catch (const std::logic_error&) {
            usage("bad value for " + a + ": " + v);
        }
    }
    if (o.clusters < 1) usage("--clusters must be at least 1");
    if (o.dim < 1) usage("--dim must be at least 1");
    if (o.n_queries >= o.n) usage("--n-queries must be below --n");
    for (const std::string& m : o.modes)
        if (m != "int8" && m != "sq8u" && m != "sq8p" && m != "fp32") usage("unknown mode " + m);
    return o;
}

// Gaussian clusters (centres N(0, 4^2) per coordinate, points centre + N(0, 1)), every
// row scaled to unit length as the quantized cosine modes see their data.
std::vector<float> unit_gaussian_clusters(std::uint64_t n, std::uint64_t dim, std::uint64_t clusters,
                                          std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed ^ 0x5DEECE66Dull);
    auto normal = [&] {
        const double u1 = (static_cast<double>(g.next_u64() >> 11) + 1.0) * 0x1p-53;
        const double u2 = static_cast<double>(g.next_u64() >> 11) * 0x1p-53;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    };
    std::vector<float> centres(clusters * dim);
    for (auto& c : centres) c = static_cast<float>(4.0 * normal());
    std::vector<float> data(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = g.uniform_index(clusters);
        double s = 0;
        for (std::uint64_t j = 0; j < dim; ++j) {
            const float v = centres[c * dim + j] + static_cast<float>(normal());
            data[i * dim + j] = v;
            s += static_cast<double>(v) * v;
        }
        const double norm = std::sqrt(s);
        for (std::uint64_t j = 0; j < dim; ++j)
            data[i * dim + j] = static_cast<float>(data[i * dim + j] / (norm > 0 ? norm : 1.0));
    }
    return data;
}

std::uint64_t default_n_trees(std::uint64_t n) {
    const double t = std::round(2.0 * std::log10(static_cast<double>(std::max<std::uint64_t>(n, 1))));
    const std::uint64_t capped = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(t, 0.0)), 12);
    return capped < 4 ? 3 : capped;
}

Index copy_of(const Index& from) {
    Index to;
    to.data = from.data;
    to.neighbor_indices = from.neighbor_indices;
    to.neighbor_distances = from.neighbor_distances;
    to.search_graph.row_offsets = from.search_graph.row_offsets;
    to.search_graph.neighbors = from.search_graph.neighbors;
    to.search_graph.n_vertices = from.search_graph.n_vertices;
    for (const FlatTree& t : from.search_trees) to.search_trees.push_back(clone_flat_tree(t));
    to.layout_order = from.layout_order;
    to.build_stats = from.build_stats;
    to.n_points = from.n_points;
    to.dim = from.dim;
    to.distance_correction = from.distance_correction;
    to.n_neighbors = from.n_neighbors;
    to.search_tree_leaf_budget = from.search_tree_leaf_budget;
    to.seed = from.seed;
    to.distance_floor = from.distance_floor;
    to.diversify_prob = from.diversify_prob;
    to.pruning_degree_multiplier = from.pruning_degree_multiplier;
    to.prepared = from.prepared;
    return to;
}

}  // namespace

int main(int argc, char** argv) {
    // --threads above the processor count gets its threads.
    quelm::lift_worker_thread_limit();
    const Options o = parse(argc, argv);
    std::vector<float> data = unit_gaussian_clusters(o.n, o.dim, o.clusters, o.seed);
    const std::uint64_t n = o.n - o.n_queries, dim = o.dim, k = o.k, n_queries = o.n_queries;
    const std::vector<float> queries(data.begin() + static_cast<std::ptrdiff_t>(n * dim), data.end());
    data.resize(n * dim);

    WorkerPool pool(o.threads);
    BuildConfig config;
    config.data = std::span<const float>(data);
    config.n_points = n;
    config.dim = dim;
    config.n_neighbors = o.n_neighbors;
    config.n_trees = default_n_trees(n);
    config.n_search_trees = 1;
    config.search_tree_leaf_budget = 1;
    config.seed = o.seed;
    config.delta = 0.001f;
    config.diversify_prob = 1.0f;
    config.pruning_degree_multiplier = 1.5f;
    config.metric = 7;
    const auto build_start = Clock::now();
    const Index base = pool.execute([&] { return Index::build_and_prepare(std::move(config)); });
    const double build_seconds = seconds(build_start);

    // The exact k-th cosine distance of every query.
    std::vector<float> kth(n_queries, std::numeric_limits<float>::infinity());
    const std::uint64_t kk = std::min(k, n);
    pool.execute([&] {
        parallel_for_each_index(n_queries, [&](std::size_t q) {
            if (kk == 0) return;
            std::vector<float> d(n);
            for (std::uint64_t j = 0; j < n; ++j)
                d[j] = CosineDirectKernel::distance(&queries[q * dim], &data[j * dim], dim);
            std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kk - 1), d.end());
            kth[q] = d[kk - 1];
        });
    });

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
            backend = encode_quantized_cosine_index(copy_of(base), o.candidate_width, o.rerank_width, kind,
                                                    o.int8_trees, !o.release_data);
        } else {
            backend = wrap_metric_index<CosineDirectKernel>(copy_of(base));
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
        std::printf("%8s %10s %12s %12s %16s\n", "epsilon", "recall", "single_qps", "batch_qps", "single_cpu_qps");

        auto single = [&](std::span<const float> q, float eps) -> std::vector<std::int32_t> {
            if (!quantized) return backend->query_one_indices(q, k, eps);
            auto r = backend->query_one_indices_quantized(q, k, eps, o.candidate_width, o.rerank_width);
            if (const PythonError* e = std::get_if<PythonError>(&r)) usage(e->message);
            return std::get<QueryResult>(r).ids;
        };
        auto batch = [&](float eps) -> std::vector<std::int32_t> {
            if (!quantized) return pool.execute([&] { return backend->query(queries, n_queries, k, eps).ids; });
            auto r = backend->query_quantized(queries, n_queries, k, eps, o.candidate_width, o.rerank_width);
            if (const PythonError* e = std::get_if<PythonError>(&r)) usage(e->message);
            return std::get<NeighborArrays>(r).ids;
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
            double batch_seconds = std::numeric_limits<double>::infinity();
            for (std::uint64_t rep = 0; rep < o.repeat; ++rep) {
                const auto batch_start = Clock::now();
                ids = batch(eps);
                batch_seconds = std::min(batch_seconds, seconds(batch_start));
            }

            std::uint64_t hits = 0;
            for (std::uint64_t q = 0; q < n_queries; ++q)
                for (std::uint64_t j = 0; j < k; ++j) {
                    const std::int32_t id = ids[q * k + j];
                    if (id >= 0 && CosineDirectKernel::distance(&queries[q * dim],
                                                                &data[static_cast<std::uint64_t>(id) * dim],
                                                                dim) <= kth[q])
                        ++hits;
                }
            const double recall =
                n_queries * kk == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(n_queries * kk);
            const auto rate = [&](double secs) {
                return secs > 0 ? static_cast<double>(n_queries) / secs : 0.0;
            };
            std::printf("%8.3f %10.4f %12.0f %12.0f %16.0f\n", eps, recall, rate(single_seconds), rate(batch_seconds),
                        rate(single_cpu_seconds));
            std::fflush(stdout);
            if (sink == 0xFFFFFFFFFFFFFFFFull) std::puts("");
        }
    }
    return 0;
}
