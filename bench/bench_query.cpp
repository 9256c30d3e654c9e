// Query benchmark: builds and prepares one index, then for each epsilon reports
// recall@k against brute force (computed here), single-thread queries per second (one
// query per call on a kept workspace, as a single query does) and batch queries per
// second on a pool of --threads (one fresh workspace per row, as a batch query does).
// With --backend the same two passes also run through the float32 backend (its lazy
// preparation step, index lock and workspace mutex), so the cost of the locks shows
// beside the bare search.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "backend/metric_index.hpp"
#include "distance/metric_code.hpp"
#include "index/index.hpp"
#include "search/query_one_point.hpp"

using namespace quelm;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread: steadier than the wall clock on a busy machine.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Options {
    std::uint64_t n = 100000, dim = 128, clusters = 100;
    std::string data_file, queries_file, save_results;
    std::uint64_t n_queries = 1000;
    std::vector<float> epsilons = {0.0f, 0.05f, 0.1f, 0.2f, 0.3f};
    std::string metric = "euclidean";
    std::uint64_t k = 10, n_neighbors = 30, seed = 42;
    std::uint64_t repeat = 1;
    int threads = 2;
    bool backend = false;
};

constexpr const char* USAGE =
    "usage: bench_query [--n N --dim D --clusters C | --data FILE.npy] [--queries FILE.npy | --n-queries Q]\n"
    "       [--epsilons E1,E2,...] [--metric NAME] [--k K] [--n-neighbors M] [--seed S] [--threads T]\n"
    "       [--save-results FILE.npy] [--repeat R] [--backend] [--help]\n"
    "  Without --queries the last Q rows of the data are held out as queries.\n"
    "  --save-results writes the ids of the last epsilon (int32, Q x K).\n"
    "  --repeat times each query pass R times (for profiling and steadier figures).\n"
    "  --backend also queries through the float32 backend with its locks.\n";

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "bench_query: %s\n%s", problem.c_str(), USAGE);
    std::exit(2);
}

std::uint64_t parse_u64(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) throw std::invalid_argument(s);
    return std::stoull(s);
}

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
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (a == "--backend") {
            o.backend = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + a);
        const std::string v = argv[++i];
        try {
            if (a == "--n") o.n = parse_u64(v);
            else if (a == "--dim") o.dim = parse_u64(v);
            else if (a == "--clusters") o.clusters = parse_u64(v);
            else if (a == "--data") o.data_file = v;
            else if (a == "--queries") o.queries_file = v;
            else if (a == "--n-queries") o.n_queries = parse_u64(v);
            else if (a == "--metric") o.metric = v;
            else if (a == "--k") o.k = parse_u64(v);
            else if (a == "--n-neighbors") o.n_neighbors = parse_u64(v);
            else if (a == "--seed") o.seed = parse_u64(v);
            else if (a == "--save-results") o.save_results = v;
            else if (a == "--repeat") o.repeat = std::max<std::uint64_t>(1, parse_u64(v));
            else if (a == "--threads") {
                const std::uint64_t t = parse_u64(v);
                if (t < 1 || t > 4096) usage("--threads must be in 1..4096");
                o.threads = static_cast<int>(t);
            } else if (a == "--epsilons") {
                o.epsilons.clear();
                std::size_t start = 0;
                while (start <= v.size()) {
                    const std::size_t comma = std::min(v.find(',', start), v.size());
                    std::size_t used = 0;
                    const std::string item = v.substr(start, comma - start);
                    o.epsilons.push_back(std::stof(item, &used));
                    if (used != item.size()) throw std::invalid_argument(item);
                    start = comma + 1;
                }
            } else usage("unknown argument " + a);
        } catch (const std::logic_error&) {
            usage("bad value for " + a + ": " + v);
        }
    }
    if (o.clusters < 1) usage("--clusters must be at least 1");
    if (o.data_file.empty()) check_shape(o.n, o.dim, "--n x --dim");
    if (o.k > 100000) usage("--k must be at most 100000");
    return o;
}

// Gaussian clusters: centres N(0, 4^2) per coordinate, points centre + N(0, 1).
std::vector<float> gaussian_clusters(std::uint64_t n, std::uint64_t dim, std::uint64_t clusters, std::uint64_t seed) {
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
        for (std::uint64_t j = 0; j < dim; ++j) data[i * dim + j] = centres[c * dim + j] + static_cast<float>(normal());
    }
    return data;
}

// A 2-D little-endian float32 C-order .npy file.
std::vector<float> load_npy(const std::string& path, std::uint64_t& n, std::uint64_t& dim) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot open " + path);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) usage(path + " is not a .npy file");
    std::uint32_t header_len = 0;
    unsigned char b[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(b), magic[6] == 1 ? 2 : 4);
    header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    std::string header(header_len, '\0');
    in.read(header.data(), header_len);
    if (header.find("'<f4'") == std::string::npos) usage(path + ": dtype must be little-endian float32");
    if (header.find("'fortran_order': False") == std::string::npos) usage(path + ": must be C order");
    const auto key = header.find("'shape'");
    const auto open = key == std::string::npos ? key : header.find('(', key);
    const auto close = open == std::string::npos ? open : header.find(')', open);
    if (close == std::string::npos) usage(path + ": no shape in the header");
    std::vector<std::uint64_t> extents;
    std::string entry;
    for (const char c : header.substr(open + 1, close - open - 1) + ",") {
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
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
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
    const std::uint64_t t = saturating_f64_to_u64(std::round(2.0 * std::log10(static_cast<double>(n))));
    const std::uint64_t capped = std::min<std::uint64_t>(t, 12);
    return capped < 4 ? 3 : capped;
}

template <class Kernel>
int run(const Options& o, std::vector<float> data, std::uint64_t n, std::uint64_t dim, std::vector<float> queries,
        std::uint64_t n_queries, MetricCode code, DistanceCorrection correction) {
    const std::uint64_t k = o.k;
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
    config.metric = code;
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

    // The exact k-th distance of every query (internal units), by brute force.
    std::vector<float> kth(n_queries, std::numeric_limits<float>::infinity());
    const std::uint64_t kk = std::min(k, n);
    pool.execute([&] {
        parallel_for_each_index(n_queries, [&](std::size_t q) {
            if (kk == 0) return;
            std::vector<float> d(n);
            for (std::uint64_t j = 0; j < n; ++j) d[j] = Kernel::distance(&queries[q * dim], &data[j * dim], dim);
            std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kk - 1), d.end());
            kth[q] = d[kk - 1];
        });
    });

    std::printf("n: %llu  dim: %llu  queries: %llu  metric: %s  k: %llu  n_neighbors: %llu  n_trees: %llu  "
                "threads: %d\n",
                (unsigned long long)n, (unsigned long long)dim, (unsigned long long)n_queries, o.metric.c_str(),
                (unsigned long long)k, (unsigned long long)o.n_neighbors, (unsigned long long)default_n_trees(n),
                o.threads);
    std::printf("build_seconds: %.3f  prepare_seconds: %.3f  search_graph_edges: %zu\n", build_seconds,
                prepare_seconds, index.search_graph.neighbors.size());
    std::printf("%8s %10s %12s %12s %16s", "epsilon", "recall", "single_qps", "batch_qps", "single_cpu_qps");
    if (o.backend) std::printf(" %20s %19s", "backend_single_qps", "backend_batch_qps");
    std::printf("\n");

    std::vector<std::int32_t> ids(n_queries * k);
    QueryWorkspace workspace(n, std::max<std::uint64_t>(1, o.n_neighbors));
    // One untimed pass brings the index and the workspace into memory.
    for (std::uint64_t q = 0; q < n_queries; ++q)
        query_one_point<Kernel>(index, {&queries[q * dim], dim}, 0, k, o.epsilons.empty() ? 0.1f : o.epsilons[0],
                                workspace);
    for (const float eps : o.epsilons) {
        // Single queries: row 0 each, one kept workspace, the calling thread only.
        const auto single_start = Clock::now();
        const double single_cpu_start = thread_cpu_seconds();
        std::uint64_t sink = 0;
        for (std::uint64_t rep = 0; rep < o.repeat; ++rep)
            for (std::uint64_t q = 0; q < n_queries; ++q) {
                const QueryResult r = query_one_point<Kernel>(index, {&queries[q * dim], dim}, 0, k, eps, workspace);
                sink += static_cast<std::uint64_t>(r.ids.empty() ? 0 : r.ids[0]);
            }
        const double single_seconds = seconds(single_start);
        const double single_cpu_seconds = thread_cpu_seconds() - single_cpu_start;

        // The batch: every row on the pool, a fresh workspace per row, rows seeded by number.
        const auto batch_start = Clock::now();
        for (std::uint64_t rep = 0; rep < o.repeat; ++rep)
            pool.execute([&] {
                parallel_for_each_index(n_queries, [&](std::size_t q) {
                    const QueryResult r = batch_query_row<Kernel>(queries, index, k, eps, q);
                    std::copy(r.ids.begin(), r.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(q * k));
                });
            });
        const double batch_seconds = seconds(batch_start);

        // A returned id counts when it is no farther than the exact k-th (ties are
        // equally good answers).
        std::uint64_t hits = 0;
        for (std::uint64_t q = 0; q < n_queries; ++q)
            for (std::uint64_t j = 0; j < k; ++j) {
                const std::int32_t id = ids[q * k + j];
                if (id >= 0 && Kernel::distance(&queries[q * dim], &data[static_cast<std::uint64_t>(id) * dim], dim) <=
                                   kth[q])
                    ++hits;
            }
        const double recall = n_queries * kk == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(n_queries * kk);
        const auto rate = [&](double s) { return s > 0 ? static_cast<double>(n_queries * o.repeat) / s : 0.0; };
        std::printf("%8.3f %10.4f %12.0f %12.0f %16.0f", eps, recall, rate(single_seconds), rate(batch_seconds),
                    rate(single_cpu_seconds));
        if (o.backend) {
            // The same passes through the backend: query_one on the calling thread, the
            // batch on the pool; both must answer exactly as the bare passes did.
            const auto backend_single_start = Clock::now();
            for (std::uint64_t rep = 0; rep < o.repeat; ++rep)
                for (std::uint64_t q = 0; q < n_queries; ++q) {
                    const QueryResult r = backend.query_one({&queries[q * dim], dim}, k, eps);
                    sink += static_cast<std::uint64_t>(r.ids.empty() ? 0 : r.ids[0]);
                }
            const double backend_single_seconds = seconds(backend_single_start);
            NeighborArrays batch;
            const auto backend_batch_start = Clock::now();
            for (std::uint64_t rep = 0; rep < o.repeat; ++rep)
                batch = pool.execute([&] { return backend.query(queries, n_queries, k, eps); });
            const double backend_batch_seconds = seconds(backend_batch_start);
            if (batch.ids != ids) std::fprintf(stderr, "bench_query: backend batch answers differ\n");
            std::printf(" %20.0f %19.0f", rate(backend_single_seconds), rate(backend_batch_seconds));
        }
        std::printf("\n");
        std::fflush(stdout);
        if (sink == 0xFFFFFFFFFFFFFFFFull) std::puts("");
    }
    if (!o.save_results.empty()) save_npy_i32(o.save_results, ids, n_queries, k);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --threads above the processor count gets its threads.
    quelm::lift_worker_thread_limit();
    const Options o = parse(argc, argv);
    std::uint64_t n = o.n, dim = o.dim;
    std::vector<float> data = o.data_file.empty() ? gaussian_clusters(n, dim, o.clusters, o.seed)
                                                  : load_npy(o.data_file, n, dim);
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
        queries.assign(data.begin() + static_cast<std::ptrdiff_t>(n * dim), data.end());
        data.resize(n * dim);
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
