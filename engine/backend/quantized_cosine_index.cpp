/*
 * Builds and serves the 8-bit cosine backend. The encoder turns a prepared Index into per-row
 * codes and factors, optionally swaps the float32 trees for int8 ones and drops the float32 rows,
 * then hands all parts to the constructor. Every query, single or batch, goes through
 * quantized_query_one_point on the calling thread: it encodes the query under the query-code
 * mutex, runs the quantized greedy search under the workspace mutex, and either reranks the first
 * candidates on the float32 rows or keeps the quantized distances. Width rules are checked by the
 * public entry points before that shared path runs.
 */
#include "backend/quantized_cosine_index.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "backend/csr_export_limit.hpp"
#include "backend/quantized_encoding.hpp"
#include "backend/quantized_rerank.hpp"
#include "backend/quantized_storage.hpp"
#include "backend/query_size_check.hpp"
#include "backend/query_width_check.hpp"
#include "core/internal_failure.hpp"
#include "core/seeded_generator.hpp"
#include "distance/cosine.hpp"
#include "search/quantized_greedy_search.hpp"

namespace quelm {

namespace {

constexpr std::uint64_t FLOAT_BYTES = 4;

// The width rules a query's widths must meet before the search; a breach here is a
// broken precondition, since every caller checked them first.
std::uint64_t search_width_for(std::uint64_t k, std::uint64_t c, std::uint64_t r) {
    // With no candidate width the search runs at the larger of k and the rerank width: k 10 and
    // rerank 0 search 10 wide, k 10 and rerank 20 search 20 wide.
    if (c == 0) return std::max(k, r);
    if (c < k) internal_failure("quantized candidate width must be at least k");
    if (r > c) internal_failure("quantized rerank width must not exceed candidate width");
    if (r != 0 && r < k) internal_failure("quantized rerank width must be zero or at least k");
    // With a candidate width set, it is the search width as given, for example 50 for k 10 and
    // rerank 20.
    return c;
}

}  // namespace

std::unique_ptr<IndexBackend> encode_quantized_cosine_index(Index index, std::uint64_t quantized_candidate_width,
                                                            std::uint64_t quantized_rerank_width,
                                                            QuantizationKind kind, bool int8_trees,
                                                            bool retain_fp32_data) {
    const auto start = std::chrono::steady_clock::now();
    // Only the three 8-bit kinds can be encoded; None is a broken precondition of the caller.
    if (kind == QuantizationKind::None) fail_assertion("quantization_kind != QuantizationKind::None");
    // Refuses dim 0 before anything divides by it.
    QuantizedVectors vectors = encode_quantized_vectors(index.data, index.dim, kind);

    QuantizedCosineIndex::Parts parts;
    // At least 1, so an index built with zero neighbours still gets a usable workspace.
    parts.workspace_k = std::max<std::uint64_t>(1, index.n_neighbors);
    if (int8_trees) {
        // The float32 trees are moved out and the index gets a fresh empty list, so the search is
        // then handed the int8 trees instead of float32 ones.
        std::vector<FlatTree> trees = std::move(index.search_trees);
        index.search_trees = std::vector<FlatTree>();
        // Their float32 size is summed before the move below hands each tree to the int8
        // conversion.
        for (const FlatTree& t : trees) parts.released_fp32_tree_bytes += fp32_tree_bytes(t);
        parts.quantized_trees.reserve(trees.size());
        for (FlatTree& t : trees) parts.quantized_trees.push_back(make_int8_flat_tree(std::move(t)));
    }
    if (!retain_fp32_data) {
        // Counted before the rows are dropped; without them a rerank cannot run, which the width
        // checks refuse up front.
        parts.released_fp32_data_bytes = FLOAT_BYTES * index.data.size();
        index.data = std::vector<float>();
    }
    parts.codes = std::move(vectors.codes);
    parts.vector_factors = std::move(vectors.vector_factors);
    parts.quantized_candidate_width = quantized_candidate_width;
    parts.quantized_rerank_width = quantized_rerank_width;
    parts.global_scale = vectors.global_scale;
    parts.inverse_global_scale = vectors.inverse_global_scale;
    parts.retain_fp32_data = retain_fp32_data;
    parts.quantization_kind = kind;
    parts.index = std::move(index);
    // The constructor allocates the query workspace and the code buffer, which the
    // encoding time includes.
    auto backend = std::make_unique<QuantizedCosineIndex>(std::move(parts));
    // Written after construction, so the figure covers encoding, the tree conversion and the
    // constructor's allocations.
    backend->encode_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return backend;
}

// The query code buffer starts as dim zeros and is overwritten by every query's encoding; the
// workspace is sized for the stored neighbour count.
QuantizedCosineIndex::QuantizedCosineIndex(Parts parts)
    : index_(std::move(parts.index)),
      codes_(std::move(parts.codes)),
      vector_factors_(std::move(parts.vector_factors)),
      quantized_trees_(std::move(parts.quantized_trees)),
      query_workspace_("query workspace mutex", index_.n_points, parts.workspace_k),
      query_codes_("quantized query mutex", index_.dim, std::int8_t{0}),
      quantized_candidate_width_(parts.quantized_candidate_width),
      quantized_rerank_width_(parts.quantized_rerank_width),
      released_fp32_tree_bytes_(parts.released_fp32_tree_bytes),
      released_fp32_data_bytes_(parts.released_fp32_data_bytes),
      encode_seconds_(0.0),
      global_scale_(parts.global_scale),
      inverse_global_scale_(parts.inverse_global_scale),
      retain_fp32_data_(parts.retain_fp32_data),
      quantization_kind_(parts.quantization_kind) {}

// Raises an internal failure rather than returning the error, unlike the entry points that take
// their widths from the caller.
void QuantizedCosineIndex::refuse_unfit_stored_widths(std::uint64_t k) const {
    // Refused before any lock is taken, so the index stays usable: the stored widths
    // cannot answer this k, or would rerank on rows that were released.
    if (auto error = check_quantized_query(k, quantized_candidate_width_, quantized_rerank_width_, retain_fp32_data_))
        internal_failure(error->message);
}

QueryResult QuantizedCosineIndex::quantized_query_one_point(std::span<const float> query, std::uint64_t k,
                                                            float epsilon, std::uint64_t candidate_width,
                                                            std::uint64_t rerank_width) {
    // The code buffer is locked first and the workspace second, and both stay held to the end of
    // the call; each query takes them in this same order.
    auto codes_guard = query_codes_.lock();
    std::vector<std::int8_t>& query_codes = *codes_guard;
    const QueryScales scales =
        encode_query(query, quantization_kind_, global_scale_, inverse_global_scale_, query_codes);
    auto workspace_guard = query_workspace_.lock();
    // Every query, each batch row included, starts from the index seed itself, so a
    // vector gets the same answer wherever it stands in a batch.
    SeededGenerator generator = seed_generator_from_u64(index_.seed);
    // Computed after the locks are held; a width breach here unwinds through both mutexes.
    const std::uint64_t search_width = search_width_for(k, candidate_width, rerank_width);

    QuantizedSearchResult found;
    // An index without points has nothing to search and nothing to draw from.
    if (index_.search_graph.n_vertices != 0) {
        // The int8 trees are passed only when the encoder built them; otherwise the pointer is
        // null and the search uses the index's float32 trees.
        found = quantized_greedy_search(query, query_codes, scales.query_scale, codes_, vector_factors_, index_.dim,
                                        index_.search_graph, index_.search_trees,
                                        index_.search_tree_leaf_budget, search_width, epsilon,
                                        index_.distance_floor, generator, *workspace_guard,
                                        quantized_trees_.empty() ? nullptr : &quantized_trees_,
                                        scales.tree_query_scale);
    }

    QueryResult result;
    result.ids.reserve(k);
    result.distances.reserve(k);
    // Result positions are places in the prepared row layout; layout_order maps each back to the
    // caller's row number, with a bounds check first.
    auto append = [&](std::uint64_t position, float distance) {
        check_index(position, index_.layout_order.size());
        result.ids.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(index_.layout_order[position])));
        result.distances.push_back(distance);
    };
    if (rerank_requested(k, candidate_width, rerank_width)) {
        const std::uint64_t dim = index_.dim;
        // Only the first rerank_width candidates are rescored, fewer if the search found fewer.
        const std::size_t taken = std::min<std::uint64_t>(rerank_width, found.ids.size());
        std::vector<RerankPair> pairs;
        pairs.reserve(taken);
        const bool avx2_fma = CpuFeatures::has_avx2_fma();
        // The rows lie scattered over the float32 data: ask for all of them before the
        // first dot product waits on its row.
        for (std::size_t i = 0; i < taken; ++i) {
            const std::uint64_t offset = std::uint64_t{found.ids[i]} * dim;
            if (offset + dim > index_.data.size()) continue;
            const char* first = reinterpret_cast<const char*>(index_.data.data() + offset);
            // One prefetch per 64-byte step covers the row, asked for reading with high locality.
            for (std::size_t b = 0; b < dim * sizeof(float); b += 64) __builtin_prefetch(first + b, 0, 3);
        }
        for (std::size_t i = 0; i < taken; ++i) {
            const std::uint64_t id = found.ids[i];
            // For id 7 and dim 4 the row spans values 28 up to 32, so the data must hold at least
            // 32 values.
            const std::uint64_t end = (id + 1) * dim;
            if (end > index_.data.size())
                internal_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                                 std::to_string(index_.data.size()));
            const float* row = index_.data.data() + id * dim;
            // The AVX2/FMA and scalar dot products are chosen once per query from the CPU
            // features.
            const float dot = avx2_fma ? dot_avx2(query.data(), query.size(), row, dim)
                                       : dot_scalar(query.data(), query.size(), row, dim);
            pairs.push_back({cosine_direct_value(dot), static_cast<std::int32_t>(id)});
        }
        // The exact float32 distances decide the final order, and then only the first k are kept.
        sort_rerank_pairs(pairs);
        const std::size_t kept = std::min<std::uint64_t>(pairs.size(), k);
        for (std::size_t i = 0; i < kept; ++i) append(static_cast<std::uint32_t>(pairs[i].id), pairs[i].distance);
    } else {
        const std::size_t kept = std::min<std::uint64_t>(found.ids.size(), k);
        // Without a rerank the search's own order and quantized distances are taken as they are.
        for (std::size_t i = 0; i < kept; ++i) append(found.ids[i], found.distances[i]);
    }
    // Short answers are padded to exactly k entries of (-1, +inf), as the float32 backend does.
    result.ids.resize(k, -1);
    result.distances.resize(k, std::numeric_limits<float>::infinity());
    return result;
}

NeighborArrays QuantizedCosineIndex::query_rows(std::span<const float> queries, std::uint64_t n_queries,
                                                std::uint64_t k, float epsilon, std::uint64_t candidate_width,
                                                std::uint64_t rerank_width) {
    NeighborArrays out;
    // Callers run check_batch_query_size first, so this product has been checked before it sizes
    // the buffers.
    out.ids.reserve(n_queries * k);
    out.distances.reserve(n_queries * k);
    const std::uint64_t dim = index_.dim;
    // Refused before dividing by the row width.
    if (dim == 0) internal_failure("chunk size must be non-zero");
    // Only as many rows as the array holds whole are searched.
    const std::uint64_t rows = std::min<std::uint64_t>(n_queries, queries.size() / dim);
    // The rows run one after another on the calling thread, each taking and releasing both
    // mutexes, and each starting from the index seed.
    for (std::uint64_t row = 0; row < rows; ++row) {
        QueryResult r =
            quantized_query_one_point(queries.subspan(row * dim, dim), k, epsilon, candidate_width, rerank_width);
        out.ids.insert(out.ids.end(), r.ids.begin(), r.ids.end());
        out.distances.insert(out.distances.end(), r.distances.begin(), r.distances.end());
    }
    return out;
}

NeighborArrays QuantizedCosineIndex::query(std::span<const float> queries, std::uint64_t n_queries, std::uint64_t k,
                                           float epsilon) {
    // The stored widths are checked against this k first; a misfit is an internal failure, not a
    // returned error.
    refuse_unfit_stored_widths(k);
    check_batch_query_size(n_queries, k, sizeof(QueryResult));
    check_quantized_search_size(k, quantized_candidate_width_, quantized_rerank_width_);
    return query_rows(queries, n_queries, k, epsilon, quantized_candidate_width_, quantized_rerank_width_);
}

Fallible<NeighborArrays> QuantizedCosineIndex::query_quantized(std::span<const float> queries,
                                                               std::uint64_t n_queries, std::uint64_t k,
                                                               float epsilon, std::uint64_t candidate_width,
                                                               std::uint64_t rerank_width) {
    // Widths given by the caller are checked first, and a breach comes back as the returned error
    // value before any size check or lock.
    if (auto error = check_quantized_query(k, candidate_width, rerank_width, retain_fp32_data_)) return *error;
    check_batch_query_size(n_queries, k, sizeof(QueryResult));
    check_quantized_search_size(k, candidate_width, rerank_width);
    return query_rows(queries, n_queries, k, epsilon, candidate_width, rerank_width);
}

QueryResult QuantizedCosineIndex::query_one(std::span<const float> query, std::uint64_t k, float epsilon) {
    refuse_unfit_stored_widths(k);
    check_quantized_search_size(k, quantized_candidate_width_, quantized_rerank_width_);
    return quantized_query_one_point(query, k, epsilon, quantized_candidate_width_, quantized_rerank_width_);
}

std::vector<std::int32_t> QuantizedCosineIndex::query_one_indices(std::span<const float> query, std::uint64_t k,
                                                                  float epsilon) {
    // Runs the full query, distances and rerank included, and keeps only the ids, so it answers
    // exactly as query_one does.
    return query_one(query, k, epsilon).ids;
}

Fallible<QueryResult> QuantizedCosineIndex::query_one_indices_quantized(std::span<const float> query,
                                                                        std::uint64_t k, float epsilon,
                                                                        std::uint64_t candidate_width,
                                                                        std::uint64_t rerank_width) {
    // The same width check as the batch form, returned as an error value.
    if (auto error = check_quantized_query(k, candidate_width, rerank_width, retain_fp32_data_)) return *error;
    check_quantized_search_size(k, candidate_width, rerank_width);
    return quantized_query_one_point(query, k, epsilon, candidate_width, rerank_width);
}

NeighborArrays QuantizedCosineIndex::neighbor_graph() {
    NeighborArrays out;
    // Both arrays are copies of the index's k-NN graph, which quantization leaves untouched.
    out.ids = index_.neighbor_indices;
    out.distances = index_.neighbor_distances;
    return out;
}

BuildStats QuantizedCosineIndex::build_stats() { return index_.build_stats; }

SearchGraph QuantizedCosineIndex::search_graph() {
    // The edge count is checked on the stored graph and again on the exported one.
    check_csr_export_edge_count(index_.search_graph.neighbors.size());
    SearchGraph graph = index_.export_search_graph();
    check_csr_export_edge_count(graph.neighbors.size());
    return graph;
}

float QuantizedCosineIndex::distance_floor() { return index_.distance_floor; }

std::optional<FlatTree> QuantizedCosineIndex::export_search_tree() { return index_.export_search_tree(); }

StorageSummary QuantizedCosineIndex::storage_summary() {
    // The summary is built from the kind, the index and the sizes of the codes and factors, with
    // the encoding time measured at build.
    return quantized_storage_summary(quantization_kind_, index_, codes_.size(), vector_factors_.size(),
                                     encode_seconds_);
}

TreeStorage QuantizedCosineIndex::tree_storage() {
    // Built from the int8 trees and the float32 tree bytes they replaced; both hold whatever the
    // encoder left in them.
    return int8_tree_storage(quantized_trees_, released_fp32_tree_bytes_);
}

std::uint64_t QuantizedCosineIndex::retained_fp32_tree_topology_bytes() {
    // Measured on the float32 trees still held by the index, which are emptied when int8 trees
    // replace them.
    return fp32_tree_topology_bytes(index_.search_trees);
}

// The float32 row bytes dropped at encoding.
std::uint64_t QuantizedCosineIndex::released_fp32_data_bytes() { return released_fp32_data_bytes_; }

}  // namespace quelm
