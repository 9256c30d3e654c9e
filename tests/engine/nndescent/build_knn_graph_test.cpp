/*
 * Checks build_knn_graph, the NN-descent k-NN builder, against brute force and against itself. It
 * covers recall for four kernels and a second leaf strategy, identical graphs for equal seeds and
 * across thread counts, degenerate configurations, convergence-threshold arithmetic, the exact
 * verbose text written to descriptor 1, the millisecond formatting, and memory growth with a huge
 * worker pool. `build` runs one build in a fresh WorkerPool and returns the result together with
 * the generator's final state. `capture_fd1` and `peak_growth` observe output and memory from
 * outside.
 */
#include "nndescent/build_knn_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <numeric>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/worker_pool.hpp"
#include "nndescent/leaf_updates.hpp"
#include "nndescent/nndescent_test_support.hpp"
#include "nndescent/progress_text.hpp"
#include "tree/tree_builder.hpp"
#include "test_support/index_fixtures.hpp"

namespace quelm {
namespace {

using test_support::clustered_data;
using testing_support::config_for;
using testing_support::same_heap;

// The generator is kept after the build so tests can check that two runs drew the same random
// numbers, or that a refused build drew none.
struct BuildRun {
    NNDescentResult result;
    SeededGenerator generator;
};

// `strategy` and `width` are forwarded unchanged. The tests pass strategy 1, which they call
// breadth-first leaves, with batch widths 1, 3 and 8.
template <class Kernel = SqeuclideanKernel>
BuildRun build(int threads, const std::vector<float>& data, std::uint64_t n, std::uint64_t dim, const NNDescentConfig& cfg,
          std::uint64_t seed = 42, bool keep_forest = false, std::uint64_t strategy = 0, std::uint64_t width = 4) {
    WorkerPool pool(threads);
    return pool.execute([&] {
        // Seeded inside the pool task and returned by value, so the caller sees how far the build
        // advanced it.
        SeededGenerator g = seed_generator_from_u64(seed);
        NNDescentResult r = build_knn_graph<Kernel>(data, n, dim, Kernel{}, cfg, g, keep_forest, strategy, width);
        return BuildRun{std::move(r), g};
    });
}

// Fraction of returned neighbours no farther than the true k-th neighbour (self
// excluded on both sides), so that ties do not count against the graph.
template <class Kernel>
double recall(NeighborHeap heap, const std::vector<float>& data, std::uint64_t n, std::uint64_t dim) {
    // The heap is taken by value, so sorting its rows leaves the caller's heap as it was.
    heap.sort_rows();
    const std::uint64_t k = heap.n_neighbors;
    std::uint64_t hits = 0;
    std::vector<float> d(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j)
            d[j] = j == i ? std::numeric_limits<float>::infinity()
                          : Kernel::distance(&data[i * dim], &data[j * dim], dim);
        std::vector<float> sorted = d;
        // Partial selection puts the k-th smallest distance at position k-1. Any returned
        // neighbour at or below it counts, so ties are not penalised. For example, with distances
        // 1, 2, 2, 3 and k = 2, kth is 2 and either point at 2 scores.
        std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end());
        const float kth = sorted[k - 1];
        for (std::uint64_t s = 0; s < k; ++s) {
            const std::int32_t id = heap.indices[i * k + s];
            // Negative ids mark empty slots and score nothing, and a self entry never counts as a
            // hit.
            if (id >= 0 && static_cast<std::uint64_t>(id) != i && d[id] <= kth) ++hits;
        }
    }
    return static_cast<double>(hits) / static_cast<double>(n * k);
}

TEST(BuildKnnGraph, RecallAgainstBruteForce) {
    const std::uint64_t n = 1200, dim = 16, k = 10;
    const auto data = clustered_data(n, dim, 12, 5);
    {
        const BuildRun r = build<SqeuclideanKernel>(2, data, n, dim, config_for(k));
        EXPECT_GE(recall<SqeuclideanKernel>(r.result.heap, data, n, dim), 0.9);
        // The same data through strategy 1 with batch width 3 must reach the same recall.
        const BuildRun bf = build<SqeuclideanKernel>(2, data, n, dim, config_for(k), 42, false, 1, 3);
        EXPECT_GE(recall<SqeuclideanKernel>(bf.result.heap, data, n, dim), 0.9);
    }
    {
        const BuildRun r = build<ManhattanKernel>(3, data, n, dim, config_for(k));
        EXPECT_GE(recall<ManhattanKernel>(r.result.heap, data, n, dim), 0.9);
    }
    {
        NNDescentConfig cfg = config_for(k);
        // The cosine kernel is built with angular trees enabled.
        cfg.angular_trees = 1;
        const BuildRun r = build<CosineLogKernel>(2, data, n, dim, cfg);
        EXPECT_GE(recall<CosineLogKernel>(r.result.heap, data, n, dim), 0.9);
    }
    {
        // Binary rows: noisy copies of a few random bit patterns.
        const std::uint64_t bdim = 48;
        // Builds binary rows around 10 random bit patterns. Each bit of a row is flipped with
        // probability 1/10, so rows stay close to their pattern under Jaccard distance.
        SeededGenerator g = seed_generator_from_u64(9);
        std::vector<float> centres(10 * bdim), bits(n * bdim);
        for (auto& c : centres) c = static_cast<float>(g.coin_flip());
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t c = g.uniform_index(10);
            for (std::uint64_t j = 0; j < bdim; ++j) {
                const bool flip = g.uniform_index(10) == 0;
                bits[i * bdim + j] = flip ? 1.0f - centres[c * bdim + j] : centres[c * bdim + j];
            }
        }
        const BuildRun r = build<JaccardKernel>(2, bits, n, bdim, config_for(k));
        EXPECT_GE(recall<JaccardKernel>(r.result.heap, bits, n, bdim), 0.9);
    }
}

// With equal seeds and thread counts, two builds must agree on the heap, the generator's final
// state and every per-iteration update count. Keeping the forest must draw the same seeds and give
// the same graph, and a build that does not keep it returns an empty forest.
TEST(BuildKnnGraph, ReproducibleForEqualSeedAndThreads) {
    const std::uint64_t n = 3000, dim = 8;
    const auto data = clustered_data(n, dim, 20, 3);
    const NNDescentConfig cfg = config_for(8, 3, 30);
    const BuildRun a = build(3, data, n, dim, cfg);
    const BuildRun b = build(3, data, n, dim, cfg);
    EXPECT_TRUE(same_heap(a.result.heap, b.result.heap));
    EXPECT_EQ(a.generator, b.generator);
    EXPECT_EQ(a.result.stats.updates, b.result.stats.updates);
    // A kept forest draws the same seeds and gives the same graph.
    const BuildRun kept = build(3, data, n, dim, cfg, 42, true);
    EXPECT_EQ(kept.result.forest.size(), 3u);
    EXPECT_TRUE(same_heap(kept.result.heap, a.result.heap));
    EXPECT_TRUE(a.result.forest.empty());
}

TEST(BuildKnnGraph, SmallInputsAreIdenticalForAnyThreadCount) {
    // n < 256 keeps candidate building sequential; at most 128 leaf chunks keep the
    // leaf batches equal.
    const std::uint64_t n = 250, dim = 12;
    const auto data = clustered_data(n, dim, 5, 8);
    const NNDescentConfig cfg = config_for(6, 5, 20);
    const BuildRun kept = build(1, data, n, dim, cfg, 42, true);
    // Checks the premise first: this configuration must cut into at most 128 leaf chunks, or the
    // thread-count comparison below would not be expected to hold.
    ASSERT_LE(cut_leaf_chunks(flat_forest_leaves(kept.result.forest), cfg.leaf_size).size(), 128u);
    const BuildRun one = build(1, data, n, dim, cfg);
    for (int t : {2, 3, 7, 64}) {
        const BuildRun other = build(t, data, n, dim, cfg);
        EXPECT_TRUE(same_heap(one.result.heap, other.result.heap)) << t;
        EXPECT_EQ(one.result.stats.updates, other.result.stats.updates) << t;
    }
    // The breadth-first leaves do not depend on the batch width either.
    const BuildRun w1 = build(2, data, n, dim, cfg, 42, false, 1, 1);
    const BuildRun w8 = build(2, data, n, dim, cfg, 42, false, 1, 8);
    EXPECT_TRUE(same_heap(w1.result.heap, w8.result.heap));
}

// Every per-iteration timing array must have one entry per recorded update count, and each
// iteration's update time must cover its generation and application parts.
void expect_consistent_stats(const NNDescentStats& s) {
    const std::size_t it = s.updates.size();
    EXPECT_EQ(s.candidate_seconds.size(), it);
    EXPECT_EQ(s.candidate_phases.size(), it);
    EXPECT_EQ(s.update_seconds.size(), it);
    EXPECT_EQ(s.update_generation_seconds.size(), it);
    EXPECT_EQ(s.update_application_seconds.size(), it);
    EXPECT_GE(s.forest_seconds, 0.0);
    EXPECT_GE(s.leaf_initialization_seconds, 0.0);
    for (std::size_t i = 0; i < it; ++i) {
        EXPECT_GE(s.update_seconds[i], s.update_generation_seconds[i] + s.update_application_seconds[i]);
        EXPECT_GE(s.candidate_seconds[i], 0.0);
    }
}

TEST(BuildKnnGraph, EdgeCases) {
    const std::uint64_t n = 300, dim = 4;
    const auto data = clustered_data(n, dim, 4, 2);
    {  // n = 0
        // Even with no points, one iteration is recorded with zero updates and zero generation
        // time.
        const BuildRun r = build(2, {}, 0, dim, config_for(5));
        EXPECT_EQ(r.result.heap.n_points, 0u);
        EXPECT_EQ(r.result.stats.updates, std::vector<std::uint64_t>{0});
        EXPECT_EQ(r.result.stats.update_generation_seconds, std::vector<double>{0.0});
    }
    // k = 0 and max_candidates = 0 each leave nothing to update, so one iteration with zero
    // updates is recorded.
    for (auto [k, max_c] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}}) {  // K = 0
        NNDescentConfig cfg = config_for(k);
        cfg.max_candidates = max_c;
        const BuildRun r = build(2, data, n, dim, cfg);
        EXPECT_EQ(r.result.stats.updates, std::vector<std::uint64_t>{0});
        EXPECT_EQ(r.result.stats.update_application_seconds, std::vector<double>{0.0});
        expect_consistent_stats(r.result.stats);
    }
    {  // n_iters = 0: leaf initialization only.
        // Arguments are k, trees, leaf size and iterations. With no iterations, no update entries
        // are recorded, but leaf initialization has already put some neighbours in the rows.
        const BuildRun r = build(2, data, n, dim, config_for(5, 4, 60, 0));
        EXPECT_TRUE(r.result.stats.updates.empty());
        expect_consistent_stats(r.result.stats);
        EXPECT_GT(std::count_if(r.result.heap.indices.begin(), r.result.heap.indices.end(),
                                [](std::int32_t id) { return id >= 0; }),
                  0);
    }
    {  // n_trees = 0: nothing to start from, every row stays empty.
        const BuildRun r = build(2, data, n, dim, config_for(5, 0));
        EXPECT_TRUE(same_heap(r.result.heap, NeighborHeap(n, 5)));
        EXPECT_EQ(r.result.stats.updates, std::vector<std::uint64_t>{0});
    }
    {  // leaf_size 0: no leaf pair; fewer points than leaf_size: one chunk per tree.
        const BuildRun r0 = build(2, data, n, dim, config_for(5, 2, 0, 0));
        EXPECT_TRUE(same_heap(r0.result.heap, NeighborHeap(n, 5)));
        const std::vector<float> few(data.begin(), data.begin() + 20 * dim);
        // 20 points, one tree and a leaf size of 60 put every point in a single leaf, so every
        // pair is scored and recall must be exactly 1.
        const BuildRun r = build(2, few, 20, dim, config_for(5, 1, 60, 0));
        // Every pair scored: each row holds its exact 5 nearest neighbours.
        EXPECT_DOUBLE_EQ(recall<SqeuclideanKernel>(r.result.heap, few, 20, dim), 1.0);
    }
    {  // delta 0, negative and NaN: threshold 0, the loop runs until no push succeeds.
        // These deltas give a threshold of 0, so only an iteration with no successful push stops
        // the run. The last count must be 0, reached before the 50-iteration limit.
        for (float delta : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
            const BuildRun r = build(2, data, n, dim, config_for(5, 2, 30, 50, delta));
            ASSERT_FALSE(r.result.stats.updates.empty());
            EXPECT_EQ(r.result.stats.updates.back(), 0u);
            EXPECT_LT(r.result.stats.updates.size(), 50u);
        }
        // A huge delta saturates: the first iteration converges.
        const BuildRun r = build(2, data, n, dim, config_for(5, 2, 30, 50, 1e30f));
        EXPECT_EQ(r.result.stats.updates.size(), 1u);
    }
    {  // One thread, and many more threads than points (sequential candidates, n < 256).
        const std::vector<float> small(data.begin(), data.begin() + 100 * dim);
        const BuildRun one = build(1, small, 100, dim, config_for(5, 3, 10));
        // 300 workers on 100 points must give the same heap as one worker.
        const BuildRun many = build(300, small, 100, dim, config_for(5, 3, 10));
        EXPECT_TRUE(same_heap(one.result.heap, many.result.heap));
    }
    {  // max_candidates above the limit is lowered to 60 silently.
        // The result is the smaller of the two arguments and never above 60.
        EXPECT_EQ(build_candidate_count(100, 80), 60u);
        EXPECT_EQ(build_candidate_count(7, 80), 7u);
        EXPECT_EQ(build_candidate_count(7, 3), 3u);
    }
}

TEST(BuildKnnGraph, ConvergenceThreshold) {
    // Worked values: 15 × 0.001 × 1000 = 15 and 10 × 0.5 × 7 = 35. A delta of 0, a negative delta
    // or NaN gives 0. Maximal operands saturate at the u64 maximum, and 3 × (1/3 in f32) × 3 still
    // comes out as 3.
    EXPECT_EQ(convergence_threshold(15, 0.001f, 1000), 15u);
    EXPECT_EQ(convergence_threshold(30, 0.0f, 1000000), 0u);
    EXPECT_EQ(convergence_threshold(30, -0.5f, 1000), 0u);
    EXPECT_EQ(convergence_threshold(30, std::numeric_limits<float>::quiet_NaN(), 1000), 0u);
    EXPECT_EQ(convergence_threshold(UINT64_MAX, 1.0f, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(convergence_threshold(10, 0.5f, 7), 35u);
    EXPECT_EQ(convergence_threshold(3, 1.0f / 3.0f, 3), 3u);
}

// An update count exactly equal to the threshold stops the loop.
TEST(BuildKnnGraph, StopsWhenUpdatesEqualTheThreshold) {
    const std::uint64_t n = 400, dim = 6, k = 6;
    const auto data = clustered_data(n, dim, 6, 4);
    // A delta of 0 lets the run go until no push succeeds, recording the natural sequence of
    // update counts for this seed.
    const BuildRun free_run = build(2, data, n, dim, config_for(k, 2, 20, 30, 0.0f));
    const auto& u = free_run.result.stats.updates;
    ASSERT_GE(u.size(), 4u);
    // The first two counts must exceed the third, so a threshold equal to u[2] cannot stop the run
    // earlier.
    ASSERT_GT(u[0], u[2]);
    ASSERT_GT(u[1], u[2]);
    // Find a delta whose f32 threshold is exactly u[2].
    float delta = static_cast<float>(u[2]) / static_cast<float>(k * n);
    for (int step = 0; step < 200 && convergence_threshold(k, delta, n) != u[2]; ++step)
        delta = std::nextafter(delta, convergence_threshold(k, delta, n) < u[2] ? 1.0f : 0.0f);
    ASSERT_EQ(convergence_threshold(k, delta, n), u[2]);
    // The same seed repeats the same trajectory, so the run must stop right after recording u[2],
    // giving exactly the first three counts.
    const BuildRun stopped = build(2, data, n, dim, config_for(k, 2, 20, 30, delta));
    EXPECT_EQ(stopped.result.stats.updates, std::vector<std::uint64_t>(u.begin(), u.begin() + 3));
}

// Runs f with descriptor 1 redirected to a temporary file; returns what was written.
template <class F>
std::string capture_fd1(F&& f) {
    // Flushing first keeps text already buffered in stdout out of the capture.
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    // The original descriptor 1 is duplicated so it can be put back on both the normal and the
    // exception path.
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    try {
        f();
    } catch (...) {
        dup2(saved, 1);
        close(saved);
        std::fclose(tmp);
        throw;
    }
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    // The temporary file is rewound and read whole, in 4096-byte pieces.
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, got);
    std::fclose(tmp);
    return text;
}

std::string breakdown_pattern(std::uint64_t iters) {
    // A millisecond field is optional padding spaces, digits, a dot, exactly three decimals and
    // "ms". The literal parentheses around the iteration counts are escaped for the regex.
    const std::string ms = R"( *\d+\.\d{3}ms)";
    const std::string it = std::to_string(iters);
    return "\n=== Timing Breakdown ===\nForest building:    " + ms + "\nLeaf initialization:" + ms +
           "\nCandidate building: " + ms + " \\(" + it + " iters\\)\nUpdate iterations:  " + ms + " \\(" + it +
           " iters\\)\nTotal measured:     " + ms + "\n";
}

TEST(BuildKnnGraph, VerboseTextGoesToDescriptorOne) {
    const std::uint64_t n = 400, dim = 6, k = 6;
    const auto data = clustered_data(n, dim, 6, 4);
    const BuildRun free_run = build(2, data, n, dim, config_for(k, 2, 20, 30, 0.0f));
    const auto& u = free_run.result.stats.updates;
    ASSERT_GE(u.size(), 4u);
    // The gap above u[2] + 2 keeps the threshold of about u[2] + 1 below the second count even
    // after f32 rounding, so the run stops at iteration 3.
    ASSERT_GT(u[1], u[2] + 2);
    // A threshold between the second and third counts: converges at iteration 3.
    const float delta = (static_cast<float>(u[2]) + 1.0f) / static_cast<float>(k * n);
    NNDescentConfig cfg = config_for(k, 2, 20, 30, delta);
    cfg.verbose = 1;
    BuildRun r;
    const std::string text = capture_fd1([&] { r = build(2, data, n, dim, cfg); });
    ASSERT_EQ(r.result.stats.updates.size(), 3u);
    expect_consistent_stats(r.result.stats);
    // Leaves: the same forest as the free run; count them from a kept forest.
    const BuildRun kept = build(2, data, n, dim, config_for(k, 2, 20, 0), 42, true);
    const std::uint64_t leaves = flat_forest_leaves(kept.result.forest).size();
    const std::string head = "Building RP forest with 2 trees...\nInitializing graph from " +
                             std::to_string(leaves) + " leaves...\nRunning NN-descent for up to 30 iterations...\n" +
                             "Iteration 1: " + std::to_string(u[0]) + " updates\nIteration 2: " +
                             std::to_string(u[1]) + " updates\nIteration 3: " + std::to_string(u[2]) +
                             " updates\nConverged after 3 iterations\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex(breakdown_pattern(3)))) << text;

    // n_iters = 0: no iteration lines, zero candidate and update figures.
    cfg.n_iters = 0;
    const std::string none = capture_fd1([&] { r = build(2, data, n, dim, cfg); });
    const std::string head0 = "Building RP forest with 2 trees...\nInitializing graph from " +
                              std::to_string(leaves) + " leaves...\nRunning NN-descent for up to 0 iterations...\n";
    ASSERT_EQ(none.substr(0, head0.size()), head0);
    const std::string rest = none.substr(head0.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex(breakdown_pattern(0)))) << rest;
    // With no iterations, the candidate and update lines show zero time and zero iterations.
    EXPECT_NE(rest.find("Candidate building:    0.000ms (0 iters)\n"), std::string::npos);
    EXPECT_NE(rest.find("Update iterations:     0.000ms (0 iters)\n"), std::string::npos);

    // Verbose off writes nothing but measures everything; no converged line at the limit.
    cfg.verbose = 0;
    cfg.n_iters = 2;
    const std::string quiet = capture_fd1([&] { r = build(2, data, n, dim, cfg); });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(r.result.stats.updates.size(), 2u);
    EXPECT_GT(r.result.stats.forest_seconds + r.result.stats.leaf_initialization_seconds, 0.0);
    cfg.verbose = 1;
    const std::string limited = capture_fd1([&] { r = build(2, data, n, dim, cfg); });
    EXPECT_EQ(limited.find("Converged"), std::string::npos);
}

TEST(ProgressText, MillisecondsMatchTheCLocaleText) {
    // Same text as printf's "%8.3f" in the C locale, for a spread of magnitudes.
    for (const double s : {0.0, 1e-9, 0.0005, 0.0015, 0.0125, 1.0, 3.14159, 1234.5678, 1e9, -0.25}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%8.3f", s * 1000.0);
        EXPECT_EQ(format_milliseconds(s), expected) << s;
    }
}

TEST(ProgressText, MillisecondsUnderACommaLocale) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        // Only the first installed comma locale is tried. The numeric locale is restored to "C"
        // before asserting, so a failure cannot leak the locale into later tests.
        if (std::setlocale(LC_NUMERIC, name) == nullptr) continue;
        const std::string text = format_milliseconds(0.0015);
        std::setlocale(LC_NUMERIC, "C");
        EXPECT_EQ(text, "   1.500") << name;
        return;
    }
    GTEST_SKIP() << "no comma locale installed";
}

TEST(ProgressText, FormatsAndWriteFailures) {
    EXPECT_EQ(format_milliseconds(0.0015), "   1.500");
    EXPECT_EQ(format_milliseconds(123.456789), "123456.789");
    EXPECT_EQ(format_milliseconds(0.0), "   0.000");
    // An end instant before the start gives 0 rather than a negative span. 1.9 s to 3.1 s gives
    // 1.2.
    EXPECT_EQ(seconds_between(Instant{5, 0}, Instant{4, 999}), 0.0);
    EXPECT_DOUBLE_EQ(seconds_between(Instant{1, 900000000}, Instant{3, 100000000}), 1.2);
    // A descriptor 1 that cannot be written to.
    std::fflush(stdout);
    const int saved = dup(1);
    // Descriptor 1 is pointed at a read-only descriptor, so the write fails with EBADF.
    // write_stdout must turn that into an InternalFailure carrying the OS error text.
    const int ro = open("/dev/null", O_RDONLY);
    dup2(ro, 1);
    std::string message;
    try {
        write_stdout("x");
    } catch (const InternalFailure& e) {
        message = e.what();
    }
    // Descriptor 1 is restored before asserting, so later output reaches the real stdout.
    dup2(saved, 1);
    close(saved);
    close(ro);
    EXPECT_EQ(message, "failed printing to stdout: Bad file descriptor (os error 9)");
}

// The breakdown character by character: labels of 20 characters, fields of at least 8
// that are never cut, the total summed in seconds before scaling.
TEST(ProgressText, TimingBreakdownExactText) {
    TimingBreakdownTotals t;
    t.forest_seconds = 0.0015;
    t.leaf_initialization_seconds = 0.000123;
    t.candidate_seconds = 1.5;
    t.update_seconds = 123.456789;
    t.iterations = 7;
    const std::string text = capture_fd1([&] { write_timing_breakdown(t); });
    // The total is 0.0015 + 0.000123 + 1.5 + 123.456789 = 124.958412 s, shown as 124958.412ms.
    // Fields wider than 8, such as 1500.000, are printed in full.
    EXPECT_EQ(text,
              "\n=== Timing Breakdown ===\n"
              "Forest building:       1.500ms\n"
              "Leaf initialization:   0.123ms\n"
              "Candidate building: 1500.000ms (7 iters)\n"
              "Update iterations:  123456.789ms (7 iters)\n"
              "Total measured:     124958.412ms\n");
    EXPECT_EQ(forest_line(12), "Building RP forest with 12 trees...\n");
    EXPECT_EQ(leaves_line(0), "Initializing graph from 0 leaves...\n");
    EXPECT_EQ(iterations_line(1000000000000ull), "Running NN-descent for up to 1000000000000 iterations...\n");
    EXPECT_EQ(iteration_line(3, 18446744073709551615ull), "Iteration 3: 18446744073709551615 updates\n");
    EXPECT_EQ(converged_line(1), "Converged after 1 iterations\n");
}

TEST(BuildKnnGraph, RefusesMorePointsThanI32Ids) {
    SeededGenerator g = seed_generator_from_u64(1);
    std::string message;
    try {
        // 2^31 points is one more than the i32 maximum. The build must refuse before touching the
        // data (empty here) or the generator, which is then checked to be unchanged.
        build_knn_graph<SqeuclideanKernel>({}, std::uint64_t{1} << 31, 1, SqeuclideanKernel{}, config_for(5), g,
                                           false, 0, 1);
    } catch (const InternalFailure& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "assertion failed: n_points <= i32::MAX as usize");
    EXPECT_EQ(g, seed_generator_from_u64(1));
}

// Peak resident memory growth of this process while f runs, in bytes (0 when the
// kernel does not let the peak be reset).
template <class F>
long peak_growth(F&& f) {
    // Reads one kB field from /proc/self/status, returning -1 when the key is absent.
    auto read_kb = [](const char* key) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
        return -1L;
    };
    {
        // On Linux, writing "5" to clear_refs resets the peak RSS (VmHWM) to the current RSS, so
        // the later peak reflects only what `f` adds.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const long before = read_kb("VmRSS:");
    f();
    const long peak = read_kb("VmHWM:");
    // Growth is the peak after `f` minus the resident size before it, converted from kB to bytes.
    return (peak - before) * 1024;
}

TEST(BuildKnnGraph, HugeArenaOnSmallDataStaysSmall) {
    // n < 256: candidate building is sequential, so the graph must equal the one-thread
    // graph; n = 1000 also takes the parallel candidate path with 4096 chunks.
    for (std::uint64_t n : {200u, 1000u}) {
        const std::uint64_t dim = 8;
        const auto data = clustered_data(n, dim, 4, 6);
        BuildRun huge;
        // 4096 workers on at most 1000 points must keep peak growth under 300 MiB.
        const long growth = peak_growth([&] { huge = build(4096, data, n, dim, config_for(10, 4, 30)); });
        EXPECT_LT(growth, 300L << 20) << n;
        if (n < 256) {
            const BuildRun reference = build(1, data, n, dim, config_for(10, 4, 30));
            EXPECT_TRUE(same_heap(reference.result.heap, huge.result.heap));
        }
        EXPECT_GE(recall<SqeuclideanKernel>(huge.result.heap, data, n, dim), 0.9);
    }
}

TEST(BuildKnnGraph, EnormousIterationLimitConvergesNormally) {
    const std::uint64_t n = 300, dim = 8;
    const auto data = clustered_data(n, dim, 4, 6);
    // An iteration limit of 10^12 must not matter. The run converges well before 30 iterations,
    // its last count is within the threshold, and the update-count vector's capacity stays at most
    // 64, so it is not reserved up front for the limit.
    const BuildRun r = build(2, data, n, dim, config_for(8, 3, 30, 1000000000000ull, 0.001f));
    EXPECT_LT(r.result.stats.updates.size(), 30u);
    EXPECT_LE(r.result.stats.updates.back(), convergence_threshold(8, 0.001f, n));
    EXPECT_LE(r.result.stats.updates.capacity(), 64u);
}

}  // namespace
}  // namespace quelm
