// Builds one approximate k-NN graph and reports its build time, phase times, recall
// against exact neighbours of a seeded sample, the extrapolated cost of exact search,
// peak memory and a checksum of the sorted graph; with --prepare it also prepares the
// index and reports the search graph. Output: one "name: value" per line.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

namespace {

struct Options {
    std::uint64_t n = 10000, dim = 32, clusters = 100;
    std::string data_file;
    std::uint64_t k = 15;
    std::string metric = "euclidean";
    int threads = 2;
    std::uint64_t seed = 42;
    std::string strategy = "depth_first";
    std::uint64_t batch_width = 6;
    std::optional<std::uint64_t> n_trees, leaf_size, max_candidates, n_iters;
    float delta = 0.001f;
    std::uint64_t sample = 1000;
    std::string save_graph;
    bool verbose = false;
    bool prepare = false;
};

constexpr const char* USAGE =
    "usage: bench_knn_graph [--n N --dim D --clusters C | --data FILE.npy] [--k K] [--metric NAME]\n"
    "       [--threads T] [--seed S] [--strategy depth_first|breadth_first] [--batch-width W]\n"
    "       [--n-trees N] [--leaf-size L] [--max-candidates M] [--n-iters I] [--delta D]\n"
    "       [--sample S] [--save-graph FILE.npy] [--prepare] [--verbose] [--help]\n"
    "  --prepare  build the full index (search trees kept), prepare it and report the search graph\n";

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "bench_knn_graph: %s\n%s", problem.c_str(), USAGE);
    std::exit(2);
}

// Decimal digits only: stoull would take "-1" as 2^64 - 1. Values past u64 throw.
std::uint64_t parse_u64(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) throw std::invalid_argument(s);
    std::size_t used = 0;
    const unsigned long long v = std::stoull(s, &used);
    if (used != s.size()) throw std::invalid_argument(s);
    return v;
}

// Rows are i32 ids and rows x columns floats must be addressable.
void check_shape(std::uint64_t rows, std::uint64_t cols, const std::string& what) {
    if (rows > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) usage(what + ": too many rows");
    std::uint64_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, sizeof(float), &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        usage(what + " is too large");
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (a == "--prepare") {
            o.prepare = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) usage("missing value for " + a);
        const std::string v = argv[++i];
        try {
            if (a == "--n") o.n = parse_u64(v);
            else if (a == "--dim") o.dim = parse_u64(v);
            else if (a == "--clusters") o.clusters = parse_u64(v);
            else if (a == "--data") o.data_file = v;
            else if (a == "--k") o.k = parse_u64(v);
            else if (a == "--metric") o.metric = v;
            else if (a == "--threads") {
                const std::uint64_t t = parse_u64(v);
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
            else usage("unknown argument " + a);
        } catch (const std::logic_error&) {
            usage("bad value for " + a + ": " + v);
        }
    }
    if (o.strategy != "depth_first" && o.strategy != "breadth_first") usage("unknown strategy " + o.strategy);
    if (o.threads < 1) usage("--threads must be at least 1");
    if (o.batch_width < 1 || o.batch_width > 8) usage("--batch-width must be in 1..8");
    if (o.clusters < 1) usage("--clusters must be at least 1");
    if (o.data_file.empty()) check_shape(o.n, o.dim, "--n x --dim");
    if (o.data_file.empty()) check_shape(o.clusters, o.dim, "--clusters x --dim");
    return o;
}

// Gaussian clusters: centres N(0, 4^2) per coordinate, points centre + N(0, 1).
std::vector<float> gaussian_clusters(std::uint64_t n, std::uint64_t dim, std::uint64_t clusters, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed ^ 0x5DEECE66Dull);
    auto normal = [&] {
        double u1 = (static_cast<double>(g.next_u64() >> 11) + 1.0) * 0x1p-53;
        double u2 = static_cast<double>(g.next_u64() >> 11) * 0x1p-53;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    };
    std::vector<float> centres(clusters * dim);
    for (auto& c : centres) c = static_cast<float>(4.0 * normal());
    std::vector<float> data(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = g.uniform_index(clusters);
        for (std::uint64_t j = 0; j < dim; ++j) data[i * dim + j] = centres[c * dim + j] + static_cast<float>(normal());
    }
    return data;
}

// 2-D float32 C-order .npy.
std::vector<float> load_npy(const std::string& path, std::uint64_t& n, std::uint64_t& dim) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot open " + path);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) usage(path + " is not a .npy file");
    std::uint32_t header_len = 0;
    if (magic[6] == 1) {
        unsigned char b[2];
        in.read(reinterpret_cast<char*>(b), 2);
        header_len = b[0] | (b[1] << 8);
    } else {
        unsigned char b[4];
        in.read(reinterpret_cast<char*>(b), 4);
        header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    std::string header(header_len, '\0');
    in.read(header.data(), header_len);
    if (header.find("'<f4'") == std::string::npos) usage(path + ": dtype must be little-endian float32");
    if (header.find("'fortran_order': False") == std::string::npos) usage(path + ": must be C order");
    const auto key = header.find("'shape'");
    const auto open = key == std::string::npos ? key : header.find('(', key);
    const auto close = open == std::string::npos ? open : header.find(')', open);
    if (close == std::string::npos) usage(path + ": no shape in the header");
    // Every entry of the shape tuple, so that a 3-D array is not read as 2-D.
    std::vector<std::uint64_t> extents;
    std::string entry;
    const std::string shape = header.substr(open + 1, close - open - 1) + ",";
    for (const char c : shape) {
        if (c == ',') {
            if (!entry.empty()) {
                try {
                    extents.push_back(parse_u64(entry));
                } catch (const std::logic_error&) {
                    usage(path + ": bad shape entry " + entry);
                }
            }
            entry.clear();
        } else if (c != ' ') {
            entry.push_back(c);
        }
    }
    if (extents.size() != 2) usage(path + ": must be 2-D");
    n = extents[0];
    dim = extents[1];
    check_shape(n, dim, path);
    std::vector<float> data(n * dim);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
    if (!in) usage(path + ": truncated data");
    return data;
}

void save_npy_i32(const std::string& path, const std::vector<std::int32_t>& ids, std::uint64_t n, std::uint64_t k) {
    std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(n) + ", " +
                         std::to_string(k) + "), }";
    const std::size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    const unsigned char len[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                                  static_cast<unsigned char>(header.size() >> 8)};
    out.write(reinterpret_cast<const char*>(len), 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
    if (!out) usage("cannot write " + path);
}

std::uint64_t default_n_trees(std::uint64_t n) {
    const double x = std::round(2.0 * std::log10(static_cast<double>(n)));
    const std::uint64_t t = saturating_f64_to_u64(x);
    const std::uint64_t capped = std::min<std::uint64_t>(t, 12);
    return capped < 4 ? 3 : capped;
}

// FNV-1a over the little-endian bytes of the sorted id rows.
std::uint64_t graph_checksum(const std::vector<std::int32_t>& ids) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::int32_t id : ids) {
        const std::uint32_t u = static_cast<std::uint32_t>(id);
        for (int b = 0; b < 4; ++b) {
            h ^= (u >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

template <class Kernel>
int run(const Options& o, const std::vector<float>& data, std::uint64_t n, std::uint64_t dim, bool angular) {
    NNDescentConfig cfg;
    cfg.n_neighbors = o.k;
    cfg.n_trees = o.n_trees.value_or(default_n_trees(n));
    cfg.leaf_size = o.leaf_size.value_or(std::max<std::uint64_t>(60, std::min<std::uint64_t>(5 * o.k, 256)));
    cfg.max_candidates = o.max_candidates.value_or(std::min<std::uint64_t>(o.k, 60));
    cfg.n_iters = o.n_iters.value_or(
        std::max<std::uint64_t>(5, saturating_f64_to_u64(std::ceil(std::log2(static_cast<double>(n))))));
    cfg.max_depth = MAX_TREE_DEPTH;
    cfg.delta = o.delta;
    cfg.angular_trees = angular ? 1 : 0;
    cfg.verbose = o.verbose ? 1 : 0;
    const std::uint64_t strategy = o.strategy == "breadth_first" ? 1 : 0;

    WorkerPool pool(o.threads);
    SeededGenerator generator = seed_generator_from_u64(o.seed);
    const std::uint64_t k = o.k;
    std::vector<std::int32_t> graph_ids;
    NNDescentStats s;
    std::optional<Index> index;
    const Instant start = Instant::now();
    if (o.prepare) {
        // The full build: the same driver with its search trees kept, sorted rows.
        BuildConfig config;
        config.leaf_size = cfg.leaf_size;
        config.max_candidates = cfg.max_candidates;
        config.n_iters = cfg.n_iters;
        config.data = std::span<const float>(data);
        config.n_points = n;
        config.dim = dim;
        config.n_neighbors = k;
        config.n_trees = cfg.n_trees;
        config.n_search_trees = 1;
        config.search_tree_leaf_budget = 1;
        config.seed = o.seed;
        config.delta = o.delta;
        config.diversify_prob = 1.0f;
        config.pruning_degree_multiplier = 1.5f;
        config.verbose = o.verbose;
        config.metric = angular ? 7 : 0;
        index = pool.execute([&] { return Index::build<Kernel>(std::move(config), DistanceCorrection::None); });
        graph_ids = index->neighbor_indices;
        s = index->build_stats.nn_descent_stats;
    } else {
        NNDescentResult result = pool.execute([&] {
            return build_knn_graph<Kernel>(data, n, dim, Kernel{}, cfg, generator, false, strategy, o.batch_width);
        });
        result.heap.sort_rows();
        graph_ids = std::move(result.heap.indices);
        s = std::move(result.stats);
    }
    const double build_seconds = seconds_since(start);

    // Exact neighbours of a seeded sample, self excluded, by brute force on the same pool.
    const std::uint64_t sample = std::min(o.sample, n);
    SeededGenerator pick = seed_generator_from_u64(o.seed + 1);
    std::vector<std::uint64_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    for (std::uint64_t i = 0; i < sample; ++i) std::swap(rows[i], rows[i + pick.uniform_index(n - i)]);
    rows.resize(sample);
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
            if (kk == 0) return;
            std::nth_element(d.begin(), d.begin() + (kk - 1), d.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            const float kth = d[kk - 1].first;
            // A returned neighbour counts when it is no farther than the true k-th (ties
            // are equally good answers).
            std::uint64_t h = 0;
            for (std::uint64_t slot = 0; slot < k; ++slot) {
                const std::int32_t id = graph_ids[r * k + slot];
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
    const double bf_extrapolated = sample == 0 ? 0.0 : bf_seconds * static_cast<double>(n) / static_cast<double>(sample);

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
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
    std::printf("iterations: %zu\n", s.updates.size());
    std::printf("updates_last: %llu\n", s.updates.empty() ? 0ull : (unsigned long long)s.updates.back());
    std::printf("recall: %.6f\n", recall);
    std::printf("recall_sample: %llu\n", (unsigned long long)sample);
    std::printf("bruteforce_seconds_extrapolated: %.6f\n", bf_extrapolated);
    std::printf("bruteforce_ratio: %.6f\n", bf_extrapolated > 0 ? build_seconds / bf_extrapolated : 0.0);
    std::printf("peak_rss_mb: %.1f\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::printf("checksum: %016llx\n", (unsigned long long)graph_checksum(graph_ids));
    if (index) {
        const Instant prepare_start = Instant::now();
        pool.execute([&] { index->prepare<Kernel>(); });
        const double prepare_seconds = seconds_since(prepare_start);
        const SearchGraph& graph = index->search_graph;
        std::uint64_t max_degree = 0;
        for (std::uint64_t v = 0; v < graph.n_vertices; ++v)
            max_degree = std::max<std::uint64_t>(max_degree, graph.neighbors_of(v).size());
        const double mean_degree = graph.n_vertices == 0 ? 0.0
                                                         : static_cast<double>(graph.neighbors.size()) /
                                                               static_cast<double>(graph.n_vertices);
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

int main(int argc, char** argv) {
    // --threads above the processor count gets its threads.
    quelm::lift_worker_thread_limit();
    const Options o = parse(argc, argv);
    std::uint64_t n = o.n, dim = o.dim;
    std::vector<float> data;
    if (!o.data_file.empty())
        data = load_npy(o.data_file, n, dim);
    else
        data = gaussian_clusters(n, dim, o.clusters, o.seed);

    const MetricCode code = lookup_metric_code(o.metric);
    const bool angular = uses_angular_trees(code);
    try {
        switch (code) {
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
