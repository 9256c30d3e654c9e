// Builds one prepared cosine_direct index over unit rows and measures single-thread
// queries: the float32 cosine path and the 8-bit modes with their candidate and rerank
// widths. Reports recall@k against exact cosine neighbours, queries per second and the
// storage figures. Output: one "name: value" line per figure, one block per setting.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/metric_index.hpp"
#include "backend/quantized_cosine_index.hpp"
#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "distance/alternatives.hpp"
#include "distance/cosine.hpp"
#include "index/index.hpp"

using namespace quelm;

namespace {

struct Options {
    std::uint64_t n = 100000, dim = 128, clusters = 100, queries = 1000, k = 10, neighbors = 30;
    int threads = 4;
    float noise = 1.0f;
    std::vector<std::string> modes = {"fp32", "int8"};
    std::vector<float> epsilons = {0.0f, 0.05f, 0.1f, 0.2f};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> widths = {{0, 0}, {20, 20}, {40, 40}};
    bool int8_trees = false;
    bool release_data = false;
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_quantized_query [--n N] [--dim D] [--clusters C] [--noise S] [--queries Q] [--k K]\n"
                 "       [--neighbors M] [--threads T] [--modes fp32,int8,sq8u,sq8p] [--epsilons 0.05,0.1]\n"
                 "       [--widths C:R,C:R] [--int8-trees] [--release-data]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--int8-trees") { o.int8_trees = true; continue; }
        if (a == "--release-data") { o.release_data = true; continue; }
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (a == "--n") o.n = std::stoull(v);
        else if (a == "--dim") o.dim = std::stoull(v);
        else if (a == "--clusters") o.clusters = std::stoull(v);
        else if (a == "--noise") o.noise = std::stof(v);
        else if (a == "--queries") o.queries = std::stoull(v);
        else if (a == "--k") o.k = std::stoull(v);
        else if (a == "--neighbors") o.neighbors = std::stoull(v);
        else if (a == "--threads") o.threads = std::stoi(v);
        else if (a == "--modes") o.modes = split(v);
        else if (a == "--epsilons") {
            o.epsilons.clear();
            for (const auto& e : split(v)) o.epsilons.push_back(std::stof(e));
        } else if (a == "--widths") {
            o.widths.clear();
            for (const auto& w : split(v)) {
                const auto colon = w.find(':');
                if (colon == std::string::npos) usage();
                o.widths.push_back({std::stoull(w.substr(0, colon)), std::stoull(w.substr(colon + 1))});
            }
        } else usage();
    }
    return o;
}

// Unit rows around seeded random directions.
std::vector<float> unit_points(std::uint64_t n, std::uint64_t dim, const std::vector<float>& centres,
                               std::uint64_t clusters, float noise, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    auto unit = [&] { return static_cast<float>(g.next_u64() >> 40) * 0x1p-24f; };
    std::vector<float> v(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = g.uniform_index(clusters);
        double s = 0;
        for (std::uint64_t j = 0; j < dim; ++j) {
            const float e = (unit() + unit() + unit() - 1.5f) * noise;
            v[i * dim + j] = centres[c * dim + j] + e;
            s += double(v[i * dim + j]) * v[i * dim + j];
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(s));
        for (std::uint64_t j = 0; j < dim; ++j) v[i * dim + j] *= inv;
    }
    return v;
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    SeededGenerator g = seed_generator_from_u64(1234);
    std::vector<float> centres(o.clusters * o.dim);
    for (auto& c : centres) c = static_cast<float>(g.next_u64() >> 40) * 0x1p-24f * 2.0f - 1.0f;
    std::vector<float> data = unit_points(o.n, o.dim, centres, o.clusters, o.noise, 1);
    const std::vector<float> queries = unit_points(o.queries, o.dim, centres, o.clusters, o.noise, 2);

    WorkerPool pool(o.threads);
    const auto build_start = std::chrono::steady_clock::now();
    BuildConfig c;
    c.data = data;
    c.n_points = o.n;
    c.dim = o.dim;
    c.n_neighbors = o.neighbors;
    c.n_trees = std::min<std::uint64_t>(32, 5 + static_cast<std::uint64_t>(std::lround(std::sqrt(double(o.n)) / 20)));
    c.n_search_trees = 1;
    c.search_tree_leaf_budget = 1;
    c.seed = 42;
    c.delta = 0.001f;
    c.diversify_prob = 1.0f;
    c.pruning_degree_multiplier = 1.5f;
    c.metric = 7;
    const Index base = pool.execute([&] { return Index::build_and_prepare(std::move(c)); });
    std::printf("n: %llu\ndim: %llu\nbuild_seconds: %.2f\n", (unsigned long long)o.n, (unsigned long long)o.dim,
                seconds_since(build_start));

    // Exact neighbours, in parallel on the pool.
    std::vector<std::set<std::int32_t>> truth(o.queries);
    pool.execute([&] {
        parallel_for_each_index(o.queries, [&](std::size_t q) {
            std::vector<std::pair<float, std::int32_t>> all(o.n);
            for (std::uint64_t i = 0; i < o.n; ++i)
                all[i] = {cosine_direct_value(dot_scalar(queries.data() + q * o.dim, o.dim, data.data() + i * o.dim, o.dim)),
                          static_cast<std::int32_t>(i)};
            std::partial_sort(all.begin(), all.begin() + o.k, all.end());
            for (std::uint64_t j = 0; j < o.k; ++j) truth[q].insert(all[j].second);
        });
        return 0;
    });

    auto measure = [&](const std::string& label, auto&& query) {
        for (float eps : o.epsilons) {
            std::uint64_t hits = 0;
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t q = 0; q < o.queries; ++q) {
                const std::vector<std::int32_t> ids =
                    query(std::span<const float>(queries).subspan(q * o.dim, o.dim), eps);
                for (std::int32_t id : ids) hits += truth[q].count(id);
            }
            const double secs = seconds_since(start);
            std::printf("%s epsilon %.3f: recall@%llu %.4f queries_per_second %.0f\n", label.c_str(), eps,
                        (unsigned long long)o.k, double(hits) / double(o.queries * o.k), double(o.queries) / secs);
        }
    };

    for (const std::string& mode : o.modes) {
        if (mode == "fp32") {
            auto backend = wrap_metric_index<CosineDirectKernel>(copy_of(base));
            backend->prepare();
            const StorageSummary s = backend->storage_summary();
            std::printf("mode: fp32\ncode_bytes: %llu\n", (unsigned long long)s.code_bytes);
            measure("fp32", [&](std::span<const float> q, float eps) { return backend->query_one_indices(q, o.k, eps); });
            continue;
        }
        QuantizationKind kind;
        if (mode == "int8") kind = QuantizationKind::Int8;
        else if (mode == "sq8u") kind = QuantizationKind::Sq8u;
        else if (mode == "sq8p") kind = QuantizationKind::Sq8p;
        else usage();
        auto backend = encode_quantized_cosine_index(copy_of(base), 0, 0, kind, o.int8_trees, !o.release_data);
        const StorageSummary s = backend->storage_summary();
        std::printf("mode: %s\nencoding: %s\ncode_bytes: %llu\nmetadata_bytes: %llu\nretained_fp32_bytes: %llu\n"
                    "encode_seconds: %.3f\n",
                    mode.c_str(), s.encoding, (unsigned long long)s.code_bytes, (unsigned long long)s.metadata_bytes,
                    (unsigned long long)s.retained_fp32_bytes, s.encode_seconds);
        for (auto [cw, rw] : o.widths) {
            if (o.release_data && rw != 0) continue;
            const std::string label = mode + " c " + std::to_string(cw) + " r " + std::to_string(rw);
            measure(label, [&](std::span<const float> q, float eps) {
                auto r = backend->query_one_indices_quantized(q, o.k, eps, cw, rw);
                if (auto* e = std::get_if<PythonError>(&r)) {
                    std::fprintf(stderr, "%s\n", e->message.c_str());
                    std::exit(1);
                }
                return std::get<QueryResult>(r).ids;
            });
        }
    }
    return 0;
}
