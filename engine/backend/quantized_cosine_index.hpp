#pragma once
// The 8-bit cosine backend: a prepared cosine_direct index with int8 codes of its rows,
// optionally int8 search trees, and an optional exact float32 rerank.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backend/index_backend.hpp"
#include "backend/quantization_kind.hpp"
#include "core/poisonable_lock.hpp"
#include "index/index.hpp"
#include "search/query_workspace.hpp"
#include "tree/int8_flat_tree.hpp"

namespace quelm {

// Encodes a prepared cosine_direct index on the calling thread.
std::unique_ptr<IndexBackend> encode_quantized_cosine_index(Index index, std::uint64_t quantized_candidate_width,
                                                            std::uint64_t quantized_rerank_width,
                                                            QuantizationKind kind, bool int8_trees,
                                                            bool retain_fp32_data);

// Prepared once, at encoding; afterwards only the query workspace and the query-code
// buffer change, each behind its own mutex. Queries take the quantized query mutex, then
// the query workspace mutex, so one quantized query runs at a time per index.
class QuantizedCosineIndex final : public IndexBackend {
public:
    struct Parts {
        Index index;
        std::vector<std::int8_t> codes;     // n_points x dim, layout order
        std::vector<float> vector_factors;  // n_points
        std::vector<Int8FlatTree> quantized_trees;
        std::uint64_t workspace_k = 1;
        std::uint64_t quantized_candidate_width = 0;
        std::uint64_t quantized_rerank_width = 0;
        std::uint64_t released_fp32_tree_bytes = 0;
        std::uint64_t released_fp32_data_bytes = 0;
        float global_scale = 0;
        float inverse_global_scale = 0;
        bool retain_fp32_data = true;
        QuantizationKind quantization_kind = QuantizationKind::Int8;
    };

    explicit QuantizedCosineIndex(Parts parts);

    void prepare() override {}
    bool is_prepared() override { return true; }
    bool search_enabled() const override { return true; }
    NeighborArrays query(std::span<const float> queries, std::uint64_t n_queries, std::uint64_t k,
                         float epsilon) override;
    Fallible<NeighborArrays> query_quantized(std::span<const float> queries, std::uint64_t n_queries,
                                             std::uint64_t k, float epsilon, std::uint64_t candidate_width,
                                             std::uint64_t rerank_width) override;
    QueryResult query_one(std::span<const float> query, std::uint64_t k, float epsilon) override;
    std::vector<std::int32_t> query_one_indices(std::span<const float> query, std::uint64_t k,
                                                float epsilon) override;
    Fallible<QueryResult> query_one_indices_quantized(std::span<const float> query, std::uint64_t k, float epsilon,
                                                      std::uint64_t candidate_width,
                                                      std::uint64_t rerank_width) override;
    NeighborArrays neighbor_graph() override;
    BuildStats build_stats() override;
    SearchGraph search_graph() override;
    float distance_floor() override;
    std::optional<FlatTree> export_search_tree() override;
    StorageSummary storage_summary() override;
    TreeStorage tree_storage() override;
    std::uint64_t retained_fp32_tree_topology_bytes() override;
    std::uint64_t released_fp32_data_bytes() override;

    // One query: encode, search the codes, rerank exactly when the widths ask for it,
    // map to original rows and pad to k. The widths must satisfy the width rules and a
    // rerank needs the float32 rows (internal failures otherwise, with both mutexes held).
    QueryResult quantized_query_one_point(std::span<const float> query, std::uint64_t k, float epsilon,
                                          std::uint64_t candidate_width, std::uint64_t rerank_width);

private:
    friend std::unique_ptr<IndexBackend> encode_quantized_cosine_index(Index, std::uint64_t, std::uint64_t,
                                                                       QuantizationKind, bool, bool);

    NeighborArrays query_rows(std::span<const float> queries, std::uint64_t n_queries, std::uint64_t k,
                              float epsilon, std::uint64_t candidate_width, std::uint64_t rerank_width);
    void refuse_unfit_stored_widths(std::uint64_t k) const;

    Index index_;
    std::vector<std::int8_t> codes_;
    std::vector<float> vector_factors_;
    std::vector<Int8FlatTree> quantized_trees_;
    PoisonableMutex<QueryWorkspace> query_workspace_;
    PoisonableMutex<std::vector<std::int8_t>> query_codes_;
    std::uint64_t quantized_candidate_width_;
    std::uint64_t quantized_rerank_width_;
    std::uint64_t released_fp32_tree_bytes_;
    std::uint64_t released_fp32_data_bytes_;
    double encode_seconds_;
    float global_scale_;
    float inverse_global_scale_;
    bool retain_fp32_data_;
    QuantizationKind quantization_kind_;
};

}  // namespace quelm
