// Builds one approximate k-NN graph and reports its build time, phase times, recall
// against exact neighbours of a seeded sample, the extrapolated cost of exact search,
// peak memory and a checksum of the sorted graph; with --prepare it also prepares the
// index and reports the search graph. Output: one "name: value" per line.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "distance/metric_code.hpp"
#include "index/index.hpp"
#include "nndescent/build_knn_graph.hpp"
#include "nndescent/progress_text.hpp"
#include "core/seeded_generator.hpp"
#include "tree/tree_builder.hpp"

using namespace quelm;
using namespace quelm::bench;

const char* const quelm::bench::TOOL_NAME = "bench_knn_graph";
const char* const quelm::bench::USAGE =
    "usage: bench_knn_graph [--n N --dim D --clusters C | --data FILE.npy] [--k K] [--metric NAME]\n"
    "       [--threads T] [--seed S] [--strategy depth_first|breadth_first] [--batch-width W]\n"
    "       [--n-trees N] [--leaf-size L] [--max-candidates M] [--n-iters I] [--delta D]\n"
    "       [--sample S] [--save-graph FILE.npy] [--prepare] [--verbose] [--help]\n"
    "  --prepare  build the full index (search trees kept), prepare it and report the search graph\n";

namespace {

// Parsed command line; the optional tuning fields stay empty unless given, so run derives their
// defaults from n and k instead.
struct Options {
    std::uint64_t n = 10000, dim = 32, clusters = 100;
    std::string data_file;
    std::uint64_t k = 15;
    std::string metric = "euclidean";
    int threads = 2;
    std::uint64_t seed = 42;
    std::string strategy = "depth_first";
    std::uint64_t batch_width = 6;
    // An empty optional here means run computes the value from n or k rather than taking a fixed
    // default.
    std::optional<std::uint64_t> n_trees, leaf_size, max_candidates, n_iters;
    float delta = 0.001f;
    std::uint64_t sample = 1000;
    std::string save_graph;
    bool verbose = false;
    bool prepare = false;
};

// Reads flags and valued options through the two lambdas, then checks cross-field limits once
// every argument has been seen, so the order of options on the command line does not matter.
Options parse(int argc, char** argv) {
    Options o;
    // Returns whether the argument was one of the two bare flags, so parse_arguments can tell
    // consumed arguments from unknown ones.
    const auto flag = [&](const std::string& a) {
        if (a == "--verbose") o.verbose = true;
        else if (a == "--prepare") o.prepare = true;
        else return false;
        return true;
    };
    const auto value = [&](const std::string& a, const std::string& v) {
        if (a == "--n") o.n = parse_u64(v);
        else if (a == "--dim") o.dim = parse_u64(v);
        else if (a == "--clusters") o.clusters = parse_u64(v);
        else if (a == "--data") o.data_file = v;
        else if (a == "--k") o.k = parse_u64(v);
        else if (a == "--metric") o.metric = v;
        else if (a == "--threads") {
            const std::uint64_t t = parse_u64(v);
            // The upper bound keeps the cast to int in range; zero passes here and is rejected
            // later by the at-least-1 check.
            if (t > 4096) usage("--threads must be at most 4096");
            o.threads = static_cast<int>(t);
        }
        else if (a == "--seed") o.seed = parse_u64(v);
        else if (a == "--strategy") o.strategy = v;
        else if (a == "--batch-width") o.batch_width = parse_u64(v);
        else if (a == "--n-trees") o.n_trees = parse_u64(v);
        else if (a == "--leaf-size") o.leaf_size = parse_u64(v);
        else if (a == "--max-candidates") o.max_candidates = parse_u64(v);
        else if (a == "--n-iters") o.n_iters = parse_u64(v);
        else if (a == "--delta") o.delta = std::stof(v);
        else if (a == "--sample") o.sample = parse_u64(v);
        else if (a == "--save-graph") o.save_graph = v;
        else return false;
        return true;
    };
    parse_arguments(argc, argv, flag, value);
    // Only these two names are accepted; run maps breadth_first to 1 and everything else to 0.
    if (o.strategy != "depth_first" && o.strategy != "breadth_first") usage("unknown strategy " + o.strategy);
    if (o.threads < 1) usage("--threads must be at least 1");
    if (o.batch_width < 1 || o.batch_width > 8) usage("--batch-width must be in 1..8");
    if (o.clusters < 1) usage("--clusters must be at least 1");
    // Shapes are checked only for generated data, since a data file brings its own row and column
    // counts.
    if (o.data_file.empty()) check_shape(o.n, o.dim, "--n x --dim");
    if (o.data_file.empty()) check_shape(o.clusters, o.dim, "--clusters x --dim");
    return o;
}

// FNV-1a over the little-endian bytes of the sorted id rows.
std::uint64_t graph_checksum(const std::vector<std::int32_t>& ids) {
    // Standard 64-bit FNV-1a offset basis; the multiplier below is the matching FNV prime.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::int32_t id : ids) {
        // Negative ids hash as their two's-complement bytes, so -1 contributes four 0xFF bytes,
        // and the low byte goes first whatever the host byte order.
        const std::uint32_t u = static_cast<std::uint32_t>(id);
        for (int b = 0; b < 4; ++b) {
            h ^= (u >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

// Totals per-iteration timings; an empty vector gives 0.0, so a run with no iterations prints zero
// phase times.
double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

template <class Kernel>
int run(const Options& o, const std::vector<float>& data, std::uint64_t n, std::uint64_t dim, bool angular) {
    NNDescentConfig cfg;
    cfg.n_neighbors = o.k;
    cfg.n_trees = o.n_trees.value_or(default_n_trees(n));
    // Five times k clamped into 60..256: k = 15 gives 75, k = 10 gives 60, k = 100 gives 256.
    cfg.leaf_size = o.leaf_size.value_or(std::max<std::uint64_t>(60, std::min<std::uint64_t>(5 * o.k, 256)));
    cfg.max_candidates = o.max_candidates.value_or(std::min<std::uint64_t>(o.k, 60));
    // At least 5 iterations, else ceil(log2 n): n = 10000 gives log2 13.29, so 14; n = 1 gives 0,
    // raised to 5.
    cfg.n_iters = o.n_iters.value_or(
        std::max<std::uint64_t>(5, saturating_f64_to_u64(std::ceil(std::log2(static_cast<double>(n))))));
    cfg.max_depth = MAX_TREE_DEPTH;
    cfg.delta = o.delta;
    cfg.angular_trees = angular ? 1 : 0;
    cfg.verbose = o.verbose ? 1 : 0;
    const std::uint64_t strategy = o.strategy == "breadth_first" ? 1 : 0;

    // Both the build and the later brute-force pass run on this pool, so their times are taken on
    // the same thread count.
    WorkerPool pool(o.threads);
    // Used only by the plain graph build; the --prepare path passes o.seed through its BuildConfig
    // instead.
    SeededGenerator generator = seed_generator_from_u64(o.seed);
    const std::uint64_t k = o.k;
    std::vector<std::int32_t> graph_ids;
    NNDescentStats s;
    std::optional<Index> index;
    // The clock covers the whole build branch, including the row sort in the plain path and the id
    // copy in the prepare path.
    const Instant start = Instant::now();
    if (o.prepare) {
        // The full build: the same driver with its search trees kept, sorted rows.
        BuildConfig config = default_build_config(data, n, dim, k, o.seed, angular ? 7 : 0);
        // The derived tuning values overwrite the config defaults so both paths build with the
        // same trees, leaf size, candidates, iterations and delta.
        config.leaf_size = cfg.leaf_size;
        config.max_candidates = cfg.max_candidates;
        config.n_iters = cfg.n_iters;
        config.n_trees = cfg.n_trees;
        config.delta = o.delta;
        config.verbose = o.verbose;
        // The index is kept in the optional so the prepare step at the end can run on it after the
        // main report.
        index = pool.execute([&] { return Index::build<Kernel>(std::move(config), DistanceCorrection::None); });
        graph_ids = index->neighbor_indices;
        s = index->build_stats.nn_descent_stats;
    } else {
        NNDescentResult result = pool.execute([&] {
            return build_knn_graph<Kernel>(data, n, dim, Kernel{}, cfg, generator, false, strategy, o.batch_width);
        });
        // Rows are sorted before checksumming, so the checksum follows the neighbour sets in row
        // order rather than heap order.
        result.heap.sort_rows();
        graph_ids = std::move(result.heap.indices);
        s = std::move(result.stats);
    }
    const double build_seconds = seconds_since(start);

    // Exact neighbours of a seeded sample, self excluded, by brute force on the same pool.
    const std::uint64_t sample = std::min(o.sample, n);
    // A seed one past the build seed keeps the sample reproducible while drawing from a separate
    // generator.
    SeededGenerator pick = seed_generator_from_u64(o.seed + 1);
    std::vector<std::uint64_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    // Partial Fisher-Yates shuffle: after step i the first i+1 entries are a sample without
    // replacement; for n = 5 and sample = 2, rows[0] swaps with rows[uniform(5)], then rows[1]
    // with rows[1 + uniform(4)].
    for (std::uint64_t i = 0; i < sample; ++i) std::swap(rows[i], rows[i + pick.uniform_index(n - i)]);
    rows.resize(sample);
    // One slot per sampled row, so each parallel task writes only its own entry.
    std::vector<std::uint64_t> hits(sample, 0);
    const Instant bf_start = Instant::now();
    pool.execute([&] {
        parallel_for_each_index(sample, [&](std::size_t si) {
            const std::uint64_t r = rows[si];
            std::vector<std::pair<float, std::uint64_t>> d;
            d.reserve(n);
            for (std::uint64_t j = 0; j < n; ++j)
                if (j != r) d.emplace_back(Kernel::distance(&data[r * dim], &data[j * dim], dim), j);
            const std::uint64_t kk = std::min<std::uint64_t>(k, d.size());
            // With k = 0 or a single data point there is no true k-th distance, and the row keeps
            // zero hits.
            if (kk == 0) return;
            // Partial selection places the kk-th smallest distance at kk - 1 without sorting the
            // rest.
            std::nth_element(d.begin(), d.begin() + (kk - 1), d.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            const float kth = d[kk - 1].first;
            // A returned neighbour counts when it is no farther than the true k-th (ties
            // are equally good answers).
            std::uint64_t h = 0;
            for (std::uint64_t slot = 0; slot < k; ++slot) {
                // The graph is row-major n by k, so row r's neighbours occupy slots r * k through
                // r * k + k - 1.
                const std::int32_t id = graph_ids[r * k + slot];
                // Negative ids mark empty slots, and a returned self match is not a neighbour, so
                // neither counts.
                if (id < 0 || static_cast<std::uint64_t>(id) == r) continue;
                if (Kernel::distance(&data[r * dim], &data[static_cast<std::uint64_t>(id) * dim], dim) <= kth) ++h;
            }
            hits[si] = h;
        });
    });
    const double bf_seconds = seconds_since(bf_start);
    // No true neighbour to find (k = 0, or a single point) reports 0, never 0 / 0.
    const std::uint64_t findable = sample * std::min<std::uint64_t>(k, n == 0 ? 0 : n - 1);
    const double recall =
        findable == 0 ? 0.0
                      : static_cast<double>(std::accumulate(hits.begin(), hits.end(), std::uint64_t{0})) /
                            static_cast<double>(findable);
    // Scales the sampled brute-force time to all n rows: 2 s for 1000 of 10000 rows reports 20 s.
    const double bf_extrapolated = sample == 0 ? 0.0 : bf_seconds * static_cast<double>(n) / static_cast<double>(sample);

    rusage ru{};
    // Read after both the build and the brute-force pass, so the peak covers the exact distance
    // lists as well.
    getrusage(RUSAGE_SELF, &ru);
    // Saved after all timings are taken, so writing the file affects none of the reported seconds.
    if (!o.save_graph.empty()) save_npy_i32(o.save_graph, graph_ids, n, k);

    std::printf("n: %llu\ndim: %llu\nk: %llu\nmetric: %s\nthreads: %d\nstrategy: %s\nn_trees: %llu\nleaf_size: %llu\n"
                "max_candidates: %llu\nn_iters: %llu\n",
                (unsigned long long)n, (unsigned long long)dim, (unsigned long long)k, o.metric.c_str(), o.threads,
                o.strategy.c_str(), (unsigned long long)cfg.n_trees, (unsigned long long)cfg.leaf_size,
                (unsigned long long)cfg.max_candidates, (unsigned long long)cfg.n_iters);
    std::printf("build_seconds: %.6f\n", build_seconds);
    std::printf("forest_seconds: %.6f\n", s.forest_seconds);
    std::printf("leaf_initialization_seconds: %.6f\n", s.leaf_initialization_seconds);
    std::printf("candidate_seconds: %.6f\n", sum(s.candidate_seconds));
    std::printf("update_seconds: %.6f\n", sum(s.update_seconds));
    std::printf("update_generation_seconds: %.6f\n", sum(s.update_generation_seconds));
    std::printf("update_application_seconds: %.6f\n", sum(s.update_application_seconds));
    // The number of per-iteration update counts recorded stands for the iteration count.
    std::printf("iterations: %zu\n", s.updates.size());
    std::printf("updates_last: %llu\n", s.updates.empty() ? 0ull : (unsigned long long)s.updates.back());
    std::printf("recall: %.6f\n", recall);
    std::printf("recall_sample: %llu\n", (unsigned long long)sample);
    std::printf("bruteforce_seconds_extrapolated: %.6f\n", bf_extrapolated);
    // Below 1 means the approximate build took less time than the extrapolated exact search; 0
    // when there is no extrapolation.
    std::printf("bruteforce_ratio: %.6f\n", bf_extrapolated > 0 ? build_seconds / bf_extrapolated : 0.0);
    // The division by 1024 treats ru_maxrss as kilobytes and reports mebibytes.
    std::printf("peak_rss_mb: %.1f\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::printf("checksum: %016llx\n", (unsigned long long)graph_checksum(graph_ids));
    // Only the --prepare path fills the optional, so these lines appear only there, after the
    // common report.
    if (index) {
        const Instant prepare_start = Instant::now();
        // Preparation runs on the same pool and is timed on its own, apart from build_seconds.
        pool.execute([&] { index->prepare<Kernel>(); });
        const double prepare_seconds = seconds_since(prepare_start);
        const SearchGraph& graph = index->search_graph;
        std::uint64_t max_degree = 0;
        // Maximum out-degree over all vertices; an empty graph leaves 0.
        for (std::uint64_t v = 0; v < graph.n_vertices; ++v)
            max_degree = std::max<std::uint64_t>(max_degree, graph.neighbors_of(v).size());
        // Mean out-degree is total neighbour entries over vertices, with 0.0 instead of dividing
        // by zero.
        const double mean_degree = graph.n_vertices == 0 ? 0.0
                                                         : static_cast<double>(graph.neighbors.size()) /
                                                               static_cast<double>(graph.n_vertices);
        // Counts both the offset array and the neighbour array as 4-byte entries.
        const std::uint64_t graph_bytes = (graph.row_offsets.size() + graph.neighbors.size()) * sizeof(std::int32_t);
        std::printf("prepare_seconds: %.6f\n", prepare_seconds);
        std::printf("search_graph_seconds: %.6f\n", index->build_stats.search_graph_seconds);
        std::printf("layout_seconds: %.6f\n", index->build_stats.layout_seconds);
        std::printf("search_graph_mean_degree: %.3f\n", mean_degree);
        std::printf("search_graph_max_degree: %llu\n", (unsigned long long)max_degree);
        std::printf("search_graph_bytes: %llu\n", (unsigned long long)graph_bytes);
    }
    return 0;
}

}  // namespace

// Parses options, loads or generates the data, then picks the distance kernel for the metric and
// runs the benchmark with it as a template argument.
int main(int argc, char** argv) {
    // --threads above the processor count gets its threads.
    quelm::lift_worker_thread_limit();
    const Options o = parse(argc, argv);
    std::uint64_t n = o.n, dim = o.dim;
    // From here on n and dim are used instead of o.n and o.dim.
    const std::vector<float> data = load_or_generate(o.data_file, n, dim, o.clusters, o.seed);

    const MetricCode code = lookup_metric_code(o.metric);
    // The tree flag comes from the metric code, independent of which kernel the switch picks.
    const bool angular = uses_angular_trees(code);
    try {
        switch (code) {
            // Codes 0 to 2 all share the squared-Euclidean kernel, as do 18 and 20 the
            // Rogers-Tanimoto one.
            case 0: case 1: case 2: return run<SqeuclideanKernel>(o, data, n, dim, angular);
            case 3: return run<ManhattanKernel>(o, data, n, dim, angular);
            case 4: return run<ChebyshevKernel>(o, data, n, dim, angular);
            case 5: return run<CanberraKernel>(o, data, n, dim, angular);
            case 6: return run<BraycurtisKernel>(o, data, n, dim, angular);
            case 7: return run<CosineLogKernel>(o, data, n, dim, angular);  // cosine without normalisation
            case 8: return run<InnerProductKernel>(o, data, n, dim, angular);
            case 9: return run<DotLogKernel>(o, data, n, dim, angular);
            case 10: return run<CorrelationKernel>(o, data, n, dim, angular);
            case 11: return run<TrueAngularKernel>(o, data, n, dim, angular);
            case 12: return run<TsssKernel>(o, data, n, dim, angular);
            case 13: return run<HammingKernel>(o, data, n, dim, angular);
            case 14: return run<JaccardKernel>(o, data, n, dim, angular);
            case 15: return run<DiceKernel>(o, data, n, dim, angular);
            case 16: return run<MatchingKernel>(o, data, n, dim, angular);
            case 17: return run<KulsinskiKernel>(o, data, n, dim, angular);
            case 18: case 20: return run<RogerstanimotoKernel>(o, data, n, dim, angular);
            case 19: return run<RussellraoKernel>(o, data, n, dim, angular);
            case 21: return run<SokalsneathKernel>(o, data, n, dim, angular);
            case 22: return run<YuleKernel>(o, data, n, dim, angular);
            case 23: return run<HellingerKernel>(o, data, n, dim, angular);
            case 24: return run<JensenShannonKernel>(o, data, n, dim, angular);
            case 25: return run<SymmetricKlKernel>(o, data, n, dim, angular);
            default: usage("unknown metric " + o.metric);
        }
    } catch (const InternalFailure& e) {
        std::fprintf(stderr, "bench_knn_graph: internal failure: %s\n", e.what());
        return 1;
    }
}
