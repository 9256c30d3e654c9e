#pragma once
// What the benchmark tools share: command-line handling, seeded data, .npy files, the
// index options they build with, timers, and exact k-th distances and recall against
// them. Each tool defines TOOL_NAME and USAGE (below), which its error lines use.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "distance/metric_code.hpp"
#include "index/build_config.hpp"

namespace quelm::bench {

// Defined by each tool: its name (the prefix of its error lines) and its usage text.
extern const char* const TOOL_NAME;
extern const char* const USAGE;

[[noreturn]] inline void usage(const std::string& problem) {
    std::fprintf(stderr, "%s: %s\n%s", TOOL_NAME, problem.c_str(), USAGE);
    std::exit(2);
}

// Decimal digits only: stoull would take "-1" as 2^64 - 1. Values past u64 throw.
inline std::uint64_t parse_u64(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) throw std::invalid_argument(s);
    std::size_t used = 0;
    const unsigned long long v = std::stoull(s, &used);
    if (used != s.size()) throw std::invalid_argument(s);
    return v;
}

// A thread count in 1..4096.
inline int parse_threads(const std::string& v) {
    const std::uint64_t t = parse_u64(v);
    if (t < 1 || t > 4096) usage("--threads must be in 1..4096");
    return static_cast<int>(t);
}

// The comma-separated items of v (an empty v is one empty item).
inline std::vector<std::string> split(const std::string& v) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        out.push_back(v.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// A comma-separated list of floats; any item that is not wholly a number throws.
inline std::vector<float> parse_floats(const std::string& v) {
    std::vector<float> out;
    for (const std::string& item : split(v)) {
        std::size_t used = 0;
        out.push_back(std::stof(item, &used));
        if (used != item.size()) throw std::invalid_argument(item);
    }
    return out;
}

// Walks the arguments: --help (or -h) prints the usage and exits 0; flag(a) takes the
// switches without a value and tells whether it took a; value(a, v) takes an option
// with its value and returns false for an unknown one. A value it cannot parse (a
// std::logic_error) ends the tool with a usage error, as does a missing value.
template <class Flag, class Value>
void parse_arguments(int argc, char** argv, Flag&& flag, Value&& value) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (flag(a)) continue;
        if (i + 1 >= argc) usage("missing value for " + a);
        const std::string v = argv[++i];
        try {
            if (!value(a, v)) usage("unknown argument " + a);
        } catch (const std::logic_error&) {
            usage("bad value for " + a + ": " + v);
        }
    }
}

// The options both query tools take, with their defaults: the seeded data (n rows of
// dim columns around `clusters` centres), the held-out queries, k, the build's
// n_neighbors and seed, and the timed passes.
struct QueryOptions {
    std::uint64_t n = 100000, dim = 128, clusters = 100, n_queries = 1000;
    std::uint64_t k = 10, n_neighbors = 30, seed = 42, repeat = 1;
    std::vector<float> epsilons = {0.0f, 0.05f, 0.1f, 0.2f, 0.3f};
    int threads = 2;
    // Pools the batch passes run on, one pass each; empty means the --threads pool.
    // One index (built on --threads) then serves every pool size, so the batch rates
    // of different sizes compare with the same single-query rate.
    std::vector<int> batch_threads;

    std::vector<int> batch_pool_sizes() const { return batch_threads.empty() ? std::vector<int>{threads} : batch_threads; }
};

// Takes a into o when it is one of the QueryOptions; false for any other option.
inline bool take_query_option(QueryOptions& o, const std::string& a, const std::string& v) {
    if (a == "--n") o.n = parse_u64(v);
    else if (a == "--dim") o.dim = parse_u64(v);
    else if (a == "--clusters") o.clusters = parse_u64(v);
    else if (a == "--n-queries") o.n_queries = parse_u64(v);
    else if (a == "--k") o.k = parse_u64(v);
    else if (a == "--n-neighbors") o.n_neighbors = parse_u64(v);
    else if (a == "--seed") o.seed = parse_u64(v);
    else if (a == "--repeat") o.repeat = std::max<std::uint64_t>(1, parse_u64(v));
    else if (a == "--threads") o.threads = parse_threads(v);
    else if (a == "--epsilons") o.epsilons = parse_floats(v);
    else if (a == "--batch-threads") {
        o.batch_threads.clear();
        for (const std::string& item : split(v)) o.batch_threads.push_back(parse_threads(item));
    }
    else return false;
    return true;
}

// Rows are i32 ids and rows x columns floats must be addressable.
inline void check_shape(std::uint64_t rows, std::uint64_t cols, const std::string& what) {
    if (rows > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) usage(what + ": too many rows");
    std::uint64_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, sizeof(float), &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        usage(what + " is too large");
}

// Gaussian clusters: centres N(0, 4^2) per coordinate, points centre + N(0, 1).
inline std::vector<float> gaussian_clusters(std::uint64_t n, std::uint64_t dim, std::uint64_t clusters,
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
        for (std::uint64_t j = 0; j < dim; ++j) data[i * dim + j] = centres[c * dim + j] + static_cast<float>(normal());
    }
    return data;
}

// Scales every row to unit length (the norm summed in double); a zero row stays zero.
inline void normalise_rows(std::vector<float>& data, std::uint64_t n, std::uint64_t dim) {
    for (std::uint64_t i = 0; i < n; ++i) {
        double s = 0;
        for (std::uint64_t j = 0; j < dim; ++j) s += static_cast<double>(data[i * dim + j]) * data[i * dim + j];
        const double norm = std::sqrt(s);
        for (std::uint64_t j = 0; j < dim; ++j)
            data[i * dim + j] = static_cast<float>(data[i * dim + j] / (norm > 0 ? norm : 1.0));
    }
}

// A 2-D little-endian float32 C-order .npy file; n and dim receive its shape.
inline std::vector<float> load_npy(const std::string& path, std::uint64_t& n, std::uint64_t& dim) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot open " + path);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) usage(path + " is not a .npy file");
    // Version 1 has a 2-byte header length, later versions a 4-byte one.
    unsigned char b[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(b), magic[6] == 1 ? 2 : 4);
    const std::uint32_t header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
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

// The rows of `file` when one is named (n and dim then receive its shape), else n x dim
// seeded Gaussian clusters.
inline std::vector<float> load_or_generate(const std::string& file, std::uint64_t& n, std::uint64_t& dim,
                                           std::uint64_t clusters, std::uint64_t seed) {
    if (!file.empty()) return load_npy(file, n, dim);
    return gaussian_clusters(n, dim, clusters, seed);
}

// Moves the rows of data (dim columns) after the first n out as the queries.
inline std::vector<float> hold_out_queries(std::vector<float>& data, std::uint64_t n, std::uint64_t dim) {
    std::vector<float> queries(data.begin() + static_cast<std::ptrdiff_t>(n * dim), data.end());
    data.resize(n * dim);
    return queries;
}

// An n x k int32 array as a version 1 .npy file.
inline void save_npy_i32(const std::string& path, const std::vector<std::int32_t>& ids, std::uint64_t n,
                         std::uint64_t k) {
    std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(n) + ", " +
                         std::to_string(k) + "), }";
    // Magic, version and length take 10 bytes; with the newline the header ends on a
    // multiple of 64.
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

// The module's default tree count: round(2 log10 n) capped at 12, and 3 below 4.
inline std::uint64_t default_n_trees(std::uint64_t n) {
    const std::uint64_t t = saturating_f64_to_u64(std::round(2.0 * std::log10(static_cast<double>(n))));
    const std::uint64_t capped = std::min<std::uint64_t>(t, 12);
    return capped < 4 ? 3 : capped;
}

// The options the module builds a full index with by default, over a view of `data`.
inline BuildConfig default_build_config(const std::vector<float>& data, std::uint64_t n, std::uint64_t dim,
                                        std::uint64_t n_neighbors, std::uint64_t seed, MetricCode metric) {
    BuildConfig config;
    config.data = std::span<const float>(data);
    config.n_points = n;
    config.dim = dim;
    config.n_neighbors = n_neighbors;
    config.n_trees = default_n_trees(n);
    config.n_search_trees = 1;
    config.search_tree_leaf_budget = 1;
    config.seed = seed;
    config.delta = 0.001f;
    config.diversify_prob = 1.0f;
    config.pruning_degree_multiplier = 1.5f;
    config.metric = metric;
    return config;
}

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread: steadier than the wall clock on a busy machine.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The exact k-th distance of every query row (internal units), by brute force on the
// pool; infinity when k or n is 0.
template <class Kernel>
std::vector<float> exact_kth_distances(WorkerPool& pool, const std::vector<float>& queries, std::uint64_t n_queries,
                                       const std::vector<float>& data, std::uint64_t n, std::uint64_t dim,
                                       std::uint64_t k) {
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
    return kth;
}

// Recall@k of n_queries x k answer ids: a returned id counts when it is no farther than
// the exact k-th (ties are equally good answers); 0 when there is nothing to find.
template <class Kernel>
double recall_at_k(const std::vector<std::int32_t>& ids, const std::vector<float>& queries, std::uint64_t n_queries,
                   const std::vector<float>& data, std::uint64_t n, std::uint64_t dim, std::uint64_t k,
                   const std::vector<float>& kth) {
    const std::uint64_t kk = std::min(k, n);
    std::uint64_t hits = 0;
    for (std::uint64_t q = 0; q < n_queries; ++q)
        for (std::uint64_t j = 0; j < k; ++j) {
            const std::int32_t id = ids[q * k + j];
            if (id >= 0 &&
                Kernel::distance(&queries[q * dim], &data[static_cast<std::uint64_t>(id) * dim], dim) <= kth[q])
                ++hits;
        }
    return n_queries * kk == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(n_queries * kk);
}

}  // namespace quelm::bench
