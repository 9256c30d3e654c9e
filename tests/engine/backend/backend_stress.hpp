/*
 * BackendAnswers holds one reference answer per operation, filled by single_threaded_answers.
 * stress_backend then has eight threads each run a sequence of operations through
 * run_one_operation, which compares each answer against that reference and bumps a shared atomic
 * counter on any difference. Exceptions reaching a thread are counted apart from mismatches, and
 * only the first is printed. The whole run sits on an async task so the caller can give up after
 * 20 s and abort instead of hanging.
 */
#pragma once
// Many threads mixing every operation on one fresh backend inside a small private pool,
// under a watchdog: nothing may hang, and every answer must equal the one a single
// thread gets from a backend of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/index_backend.hpp"
#include "core/worker_pool.hpp"

namespace quelm::testing {

struct BackendAnswers {
    NeighborArrays small_batch;  // 3 rows: the sequential path
    NeighborArrays large_batch;  // 12 rows: the parallel path
    QueryResult single;
    std::vector<std::int32_t> single_ids;
    NeighborArrays knn;
    std::vector<std::int32_t> graph_offsets;
    std::vector<std::int32_t> graph_neighbors;
    // Compared by exact float equality, not within a tolerance.
    float floor = 0;
    std::vector<std::int32_t> tree_leaves;
    bool has_tree = false;
    std::uint64_t code_bytes = 0;
};

// One kind of operation per value of `which`, its answer compared with `expected`.
inline void run_one_operation(IndexBackend& backend, int which, std::span<const float> queries, std::uint64_t k,
                              const BackendAnswers& expected, std::atomic<int>& mismatches) {
    auto same = [&](bool ok) {
        if (!ok) ++mismatches;
    };
    // which % 9 picks one of nine kinds. build_stats in kind 7 and is_prepared in kind 8 are
    // called without checking their results, only so they run alongside the others.
    switch (which % 9) {
        case 0:
            backend.prepare();
            same(backend.is_prepared());
            break;
        case 1: {
            const auto a = backend.query(queries, 3, k, 0.1f);
            same(a.ids == expected.small_batch.ids && a.distances == expected.small_batch.distances);
            break;
        }
        case 2: {
            const auto a = backend.query(queries, 12, k, 0.1f);
            same(a.ids == expected.large_batch.ids && a.distances == expected.large_batch.distances);
            break;
        }
        case 3: {
            // queries holds 12 rows, so size / 12 is one row: with dim 6, 72 values give the first
            // 6.
            const auto a = backend.query_one(queries.first(queries.size() / 12), k, 0.1f);
            same(a.ids == expected.single.ids && a.distances == expected.single.distances);
            break;
        }
        case 4:
            same(backend.query_one_indices(queries.first(queries.size() / 12), k, 0.1f) == expected.single_ids);
            break;
        case 5: {
            const auto g = backend.search_graph();
            same(g.row_offsets == expected.graph_offsets && g.neighbors == expected.graph_neighbors);
            same(backend.distance_floor() == expected.floor);
            break;
        }
        case 6: {
            const auto t = backend.export_search_tree();
            // Passes when neither side has a tree, or both have one with equal leaf ids; a tree
            // present on one side only counts as a mismatch.
            same(t.has_value() == expected.has_tree && (!t || t->leaf_indices == expected.tree_leaves));
            break;
        }
        case 7: {
            const auto g = backend.neighbor_graph();
            same(g.ids == expected.knn.ids && g.distances == expected.knn.distances);
            backend.build_stats();
            break;
        }
        default:
            same(backend.storage_summary().code_bytes == expected.code_bytes);
            backend.is_prepared();
            break;
    }
}

// The answers of a backend used by one thread only. `queries` holds 12 rows.
inline BackendAnswers single_threaded_answers(IndexBackend& backend, std::span<const float> queries,
                                              std::uint64_t k) {
    BackendAnswers a;
    a.small_batch = backend.query(queries, 3, k, 0.1f);
    a.large_batch = backend.query(queries, 12, k, 0.1f);
    a.single = backend.query_one(queries.first(queries.size() / 12), k, 0.1f);
    a.single_ids = backend.query_one_indices(queries.first(queries.size() / 12), k, 0.1f);
    a.knn = backend.neighbor_graph();
    auto graph = backend.search_graph();
    a.graph_offsets = graph.row_offsets;
    a.graph_neighbors = graph.neighbors;
    a.floor = backend.distance_floor();
    auto tree = backend.export_search_tree();
    a.has_tree = tree.has_value();
    if (tree) a.tree_leaves = tree->leaf_indices;
    a.code_bytes = backend.storage_summary().code_bytes;
    return a;
}

// 8 threads x `rounds` operations on `backend` (fresh, unprepared), every call made
// inside one private pool of `pool_threads` threads.
inline void stress_backend(IndexBackend& backend, const BackendAnswers& expected, std::span<const float> queries,
                           std::uint64_t k, int pool_threads, int rounds) {
    WorkerPool pool(pool_threads);
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    // The threads run inside an async task so this thread stays free to time the whole run.
    auto all = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    try {
                        // Thread t starts at kind t and steps by 5 each round. Since 5 and 9 share
                        // no factor, every thread visits all nine kinds within nine rounds, e.g.
                        // thread 0 runs 0, 5, 1, 6, 2, ...
                        pool.execute([&] { run_one_operation(backend, t + round * 5, queries, k, expected, mismatches); });
                    } catch (const std::exception& e) {
                        // The post-increment makes only the first failure across all threads print
                        // its message.
                        if (failures++ == 0) std::fprintf(stderr, "backend stress: %s\n", e.what());
                    }
                }
            });
        for (auto& thread : threads) thread.join();
    });
    // A deadlock would leave threads that can never be joined, so the process aborts with a
    // message rather than returning.
    if (all.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "backend stress: no progress within 20 s (deadlock) with a pool of %d\n", pool_threads);
        std::fflush(stderr);
        std::abort();
    }
    // Rethrows any exception that escaped the async task itself.
    all.get();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace quelm::testing
