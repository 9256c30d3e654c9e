#include "heap/candidate_building.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "heap/candidate_push.hpp"

namespace quelm {

namespace {

using Clock = std::chrono::steady_clock;

// A stopwatch that reads the clock only when the caller wants phase times.
class PhaseClock {
public:
    explicit PhaseClock(bool enabled) : enabled_(enabled) {}
    void start() {
        if (enabled_) start_ = Clock::now();
    }
    double stop() const {
        return enabled_ ? std::chrono::duration<double>(Clock::now() - start_).count() : 0.0;
    }

private:
    bool enabled_;
    Clock::time_point start_{};
};

void check_heap_arrays(const NeighborHeap& heap) {
    const std::size_t total = checked_mul(heap.n_points, heap.n_neighbors);
    if (total == 0) return;
    if (heap.indices.size() < total) fail_index_out_of_bounds(heap.indices.size(), total - 1);
    if (heap.flags.size() < total) fail_index_out_of_bounds(heap.flags.size(), total - 1);
}

// A heap id that names no row of the candidate arrays; refused before anything is
// written for it.
[[noreturn]] void fail_candidate_id(std::uint64_t n, std::int32_t u) {
    fail_index_out_of_bounds(n, static_cast<std::uint64_t>(u));
}

// The four candidate arrays of one call, as raw rows of K slots.
struct CandidateRowsView {
    std::int32_t* new_ids;
    float* new_priorities;
    std::int32_t* old_ids;
    float* old_priorities;
    std::size_t K;

    void push(bool is_new, std::uint64_t row, std::int32_t id, float priority) const {
        const std::size_t offset = static_cast<std::size_t>(row) * K;
        if (is_new)
            push_candidate(new_priorities + offset, new_ids + offset, K, id, priority);
        else
            push_candidate(old_priorities + offset, old_ids + offset, K, id, priority);
    }
};

CandidateRowsView view_of(CandidateArrays& a, std::uint64_t K) {
    return {a.new_ids.data(), a.new_priorities.data(), a.old_ids.data(), a.old_priorities.data(),
            static_cast<std::size_t>(K)};
}

// Two draws per entry, in vertex order, then slot order: the forward draw, then the
// reverse draw (taken whatever the forward push did).
void push_sequentially(const NeighborHeap& heap, const CandidateRowsView& rows, SeededGenerator& generator) {
    const std::uint64_t n = heap.n_points;
    const std::size_t k = static_cast<std::size_t>(heap.n_neighbors);
    const std::int32_t* ids = heap.indices.data();
    const std::uint8_t* flags = heap.flags.data();
    SeededGenerator g = generator;  // a local copy stays in registers
    for (std::uint64_t v = 0; v < n; ++v) {
        const std::size_t base = static_cast<std::size_t>(v) * k;
        for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t u = ids[base + j];
            if (u < 0) continue;
            if (static_cast<std::uint64_t>(u) >= n) {
                generator = g;
                fail_candidate_id(n, u);
            }
            const bool is_new = flags[base + j] != 0;
            const float forward = g.unit_priority();
            rows.push(is_new, v, u, forward);
            const float reverse = g.unit_priority();
            rows.push(is_new, static_cast<std::uint64_t>(u), static_cast<std::int32_t>(v), reverse);
        }
    }
    generator = g;
}

// Phase-1 tasks each run a consecutive group of chunks, so that the per-(task,
// destination) message cursors stay O(T) however large T is. Results do not depend
// on the grouping.
constexpr std::size_t MAX_CANDIDATE_TASK_BLOCKS = 256;
constexpr std::size_t MAX_CANDIDATE_CURSORS = std::size_t{1} << 20;
constexpr std::size_t CURSOR_LINE_GUARD = 64 / sizeof(std::size_t);

std::size_t task_block_count(std::size_t T) {
    const std::size_t by_cursors = std::max<std::size_t>(1, MAX_CANDIDATE_CURSORS / T);
    return std::min({T, MAX_CANDIDATE_TASK_BLOCKS, by_cursors});
}

// The parallel path's chunk geometry.
struct ChunkPlan {
    std::uint64_t n;
    std::size_t k;
    std::size_t T;
    std::uint64_t S;
    std::uint32_t S32;  // S capped to 32 bits: ids are below 2^31, so u / S32 == u / S
    std::size_t B;
    // Distance between the cursor rows of two task blocks: T cursors plus a cache line,
    // so that tasks bumping their cursors never write to a common line.
    std::size_t cursor_stride;

    std::size_t first_chunk(std::size_t b) const { return b * T / B; }
    std::uint64_t chunk_of(std::int32_t u) const { return static_cast<std::uint32_t>(u) / S32; }
};

// Counts, per task block and destination chunk, the entries that will travel as
// messages, and turns the counts into write cursors: messages are stored grouped by
// destination, then by source chunk (blocks hold ascending chunk ranges), then in
// generation order, which is exactly the order of delivery. Ids at or beyond n fail
// here, before any candidate row is written; with several of them, the failure names
// the first in heap order, as the sequential path does, whichever task saw one first.
std::size_t place_messages(const NeighborHeap& heap, const ChunkPlan& p, CandidateWorkspace& ws) {
    const std::int32_t* ids = heap.indices.data();
    ws.block_cursors.assign(p.B * p.cursor_stride, 0);
    std::size_t* cursors = ws.block_cursors.data();
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, MAX_CANDIDATE_TASK_BLOCKS> first_bad;
    first_bad.fill(NONE);
    parallel_for_each_index(p.B, [&](std::size_t b) {
        std::size_t* count = cursors + b * p.cursor_stride;
        for (std::size_t c = p.first_chunk(b); c < p.first_chunk(b + 1); ++c) {
            const std::uint64_t start = c * p.S;
            if (start >= p.n) break;
            const std::uint64_t end = std::min(start + p.S, p.n);
            for (std::size_t i = static_cast<std::size_t>(start) * p.k; i < static_cast<std::size_t>(end) * p.k; ++i) {
                const std::int32_t u = ids[i];
                if (u < 0) continue;
                if (static_cast<std::uint64_t>(u) >= p.n) {
                    first_bad[b] = i;
                    return;
                }
                const std::uint64_t d = p.chunk_of(u);
                if (d != c) ++count[d];
            }
        }
    });
    // Blocks hold ascending ranges of the heap, so the first block with a bad id has
    // the first one.
    for (std::size_t b = 0; b < p.B; ++b)
        if (first_bad[b] != NONE) fail_candidate_id(p.n, ids[first_bad[b]]);
    ws.destination_starts.resize(p.T + 1);
    std::size_t running = 0;
    for (std::size_t d = 0; d < p.T; ++d) {
        ws.destination_starts[d] = running;
        for (std::size_t b = 0; b < p.B; ++b) {
            std::size_t& slot = cursors[b * p.cursor_stride + d];
            const std::size_t count = slot;
            slot = running;
            running += count;
        }
    }
    ws.destination_starts[p.T] = running;
    // Every heap entry yields at most one message, so n x k slots serve every later
    // iteration of the build without growing.
    if (ws.message_capacity < running) {
        const std::size_t capacity = std::max(running, static_cast<std::size_t>(p.n) * p.k);
        (void)checked_bytes<CandidateMessage>(capacity);
        ws.messages.reset();
        ws.messages = std::make_unique_for_overwrite<CandidateMessage[]>(capacity);
        ws.message_capacity = capacity;
    }
    return running;
}

// Phase 1: per chunk, its own generator and one draw per entry, shared by the forward
// push and the reverse proposal; reverse proposals inside the chunk are pushed at once.
void run_candidate_chunks(const NeighborHeap& heap, const ChunkPlan& p, const CandidateRowsView& rows,
                          CandidateWorkspace& ws) {
    const std::int32_t* ids = heap.indices.data();
    const std::uint8_t* flags = heap.flags.data();
    const std::uint64_t* seeds = ws.chunk_seeds.data();
    std::size_t* cursors = ws.block_cursors.data();
    CandidateMessage* messages = ws.messages.get();
    parallel_for_each_index(p.B, [&](std::size_t b) {
        std::size_t* cursor = cursors + b * p.cursor_stride;
        for (std::size_t c = p.first_chunk(b); c < p.first_chunk(b + 1); ++c) {
            const std::uint64_t start = c * p.S;
            if (start >= p.n) break;  // an empty chunk leaves its seed unused
            const std::uint64_t end = std::min(start + p.S, p.n);
            SeededGenerator g = seed_generator_from_u64(seeds[c]);
            for (std::uint64_t v = start; v < end; ++v) {
                const std::size_t base = static_cast<std::size_t>(v) * p.k;
                const std::int32_t vid = static_cast<std::int32_t>(v);
                for (std::size_t j = 0; j < p.k; ++j) {
                    const std::int32_t u = ids[base + j];
                    if (u < 0) continue;
                    const bool is_new = flags[base + j] != 0;
                    const float x = g.unit_priority();
                    rows.push(is_new, v, u, x);
                    const std::uint64_t d = p.chunk_of(u);
                    if (d == c)
                        rows.push(is_new, static_cast<std::uint64_t>(u), vid, x);
                    else
                        messages[cursor[d]++] = CandidateMessage{u, encode_candidate_source(vid, is_new), x};
                }
            }
        }
    });
}

// Phase 2: each destination chunk takes its messages in stored order.
void deliver_candidate_messages(const ChunkPlan& p, const CandidateRowsView& rows, const CandidateWorkspace& ws) {
    const CandidateMessage* messages = ws.messages.get();
    const std::size_t* starts = ws.destination_starts.data();
    parallel_for_each_index(p.T, [&](std::size_t d) {
        if (d * p.S >= p.n) return;
        for (std::size_t i = starts[d]; i < starts[d + 1]; ++i) {
            const CandidateMessage m = messages[i];
            rows.push(candidate_source_is_new(m.source), static_cast<std::uint64_t>(m.target),
                      decode_candidate_source(m.source), m.priority);
        }
    });
}

// Both paths end alike: sampled new entries become old, the priority buffers go back
// to the workspace for reuse, and the id arrays become the candidate sets.
std::pair<CandidateSets, CandidatePhaseTimes> finish_candidates(NeighborHeap& heap, std::uint64_t K,
                                                                CandidateArrays& arrays, CandidateWorkspace& ws,
                                                                PhaseClock& clock, CandidatePhaseTimes times) {
    clock.start();
    mark_sampled_as_old(heap, arrays.new_ids, K);
    times.mark = clock.stop();

    clock.start();
    ws.new_priorities = std::move(arrays.new_priorities);
    ws.old_priorities = std::move(arrays.old_priorities);
    times.release = clock.stop();
    return {CandidateSets{std::move(arrays.new_ids), std::move(arrays.old_ids), heap.n_points, K}, times};
}

std::pair<CandidateSets, CandidatePhaseTimes> run_candidate_building(NeighborHeap& heap, std::uint64_t K,
                                                                     SeededGenerator& generator,
                                                                     CandidateWorkspace& ws, bool timed) {
    check_heap_arrays(heap);
    const std::uint64_t n = heap.n_points;
    const std::size_t T = pool_thread_count();
    CandidatePhaseTimes times;
    PhaseClock clock(timed);
    const std::uint64_t L = checked_mul(n, K);

    if (n < PARALLEL_CANDIDATE_THRESHOLD || T < 2) {
        clock.start();
        CandidateArrays arrays = ws.reset(L);
        times.initialization = clock.stop();
        const CandidateRowsView rows = view_of(arrays, K);

        clock.start();
        push_sequentially(heap, rows, generator);
        times.forward = clock.stop();
        times.reverse = 0.0;

        return finish_candidates(heap, K, arrays, ws, clock, times);
    }

    clock.start();
    ChunkPlan plan;
    plan.n = n;
    plan.k = static_cast<std::size_t>(heap.n_neighbors);
    plan.T = T;
    plan.S = (n + T - 1) / T;
    plan.S32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.S, std::numeric_limits<std::uint32_t>::max()));
    plan.B = task_block_count(T);
    plan.cursor_stride = T + CURSOR_LINE_GUARD;
    CandidateArrays arrays = ws.reset(L);
    ws.chunk_seeds.resize(T);
    for (std::size_t c = 0; c < T; ++c) ws.chunk_seeds[c] = generator.next_u64();
    times.initialization = clock.stop();
    const CandidateRowsView rows = view_of(arrays, K);

    clock.start();
    place_messages(heap, plan, ws);
    run_candidate_chunks(heap, plan, rows, ws);
    times.forward = clock.stop();

    clock.start();
    deliver_candidate_messages(plan, rows, ws);
    times.reverse = clock.stop();

    // The message storage stays in the workspace for the next iteration.
    return finish_candidates(heap, K, arrays, ws, clock, times);
}

}  // namespace

std::pair<CandidateSets, CandidatePhaseTimes> build_candidates(NeighborHeap& heap, std::uint64_t max_candidates,
                                                               SeededGenerator& generator,
                                                               CandidateWorkspace& workspace) {
    return run_candidate_building(heap, max_candidates, generator, workspace, true);
}

CandidateSets build_candidates_standalone(NeighborHeap& heap, std::uint64_t max_candidates,
                                          SeededGenerator& generator) {
    CandidateWorkspace fresh;
    return run_candidate_building(heap, max_candidates, generator, fresh, false).first;
}

void mark_sampled_as_old(NeighborHeap& heap, std::span<const std::int32_t> new_ids, std::uint64_t max_candidates) {
    check_heap_arrays(heap);
    const std::uint64_t n = heap.n_points;
    const std::size_t k = static_cast<std::size_t>(heap.n_neighbors);
    const std::size_t K = static_cast<std::size_t>(max_candidates);
    const std::size_t needed = checked_mul(n, K);
    if (new_ids.size() < needed) fail_index_out_of_bounds(new_ids.size(), needed - 1);
    if (K == 0 || k == 0) return;  // empty rows hold no id: nothing to clear

    const std::int32_t* ids = heap.indices.data();
    std::uint8_t* flags = heap.flags.data();
    const std::int32_t* rows = new_ids.data();
    auto mark_row = [&](std::uint64_t i) {
        const std::size_t base = static_cast<std::size_t>(i) * k;
        const std::int32_t* row = rows + static_cast<std::size_t>(i) * K;
        for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t u = ids[base + j];
            if (u < 0 || flags[base + j] == 0) continue;
            if (candidate_row_contains(row, K, u)) flags[base + j] = 0;
        }
    };

    const std::size_t T = std::max<std::size_t>(pool_thread_count(), 1);
    if (n >= PARALLEL_CANDIDATE_THRESHOLD && T >= 2) {
        const std::uint64_t S = (n + T - 1) / T;
        parallel_for_each_index(T, [&](std::size_t c) {
            const std::uint64_t begin = c * S;
            if (begin >= n) return;
            const std::uint64_t end = std::min(begin + S, n);
            for (std::uint64_t i = begin; i < end; ++i) mark_row(i);
        });
    } else {
        for (std::uint64_t i = 0; i < n; ++i) mark_row(i);
    }
}

}  // namespace quelm
