#pragma once
// The one interface the Python class talks to. Three kinds stand behind it: the
// per-kernel float32 index (MetricIndex), the graph-only index and the quantized cosine
// index. Expected errors come back as PythonError values; everything else is a result
// or an InternalFailure.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/python_error.hpp"
#include "graph/search_graph.hpp"
#include "index/build_stats.hpp"
#include "search/query_result.hpp"
#include "tree/flat_tree.hpp"

namespace quelm {

// Row-major result of a batch (n_queries x k) or of the k-NN graph (n_points x k).
struct NeighborArrays {
    std::vector<std::int32_t> ids;
    std::vector<float> distances;
};

struct StorageSummary {
    const char* encoding = "";
    std::uint64_t code_bytes = 0;
    std::uint64_t metadata_bytes = 0;
    std::uint64_t retained_fp32_bytes = 0;
    double encode_seconds = 0;
};

struct TreeStorage {
    std::uint64_t tree_code_bytes = 0;
    std::uint64_t tree_scale_bytes = 0;
    std::uint64_t tree_offset_bytes = 0;
    std::uint64_t tree_topology_bytes = 0;
    std::uint64_t hypothetical_releasable_fp32_tree_bytes = 0;
    std::uint64_t released_fp32_tree_bytes = 0;
};

inline constexpr const char* QUANTIZED_WIDTHS_UNSUPPORTED =
    "query-time quantized widths require a quantized cosine_distance_mode";

// The 17 operations in their fixed order. `queries` holds n_queries x dim values,
// row-major; `query` holds dim values.
class IndexBackend {
public:
    virtual ~IndexBackend() = default;

    virtual void prepare() = 0;
    virtual bool is_prepared() = 0;
    virtual bool search_enabled() const = 0;
    virtual NeighborArrays query(std::span<const float> queries, std::uint64_t n_queries, std::uint64_t k,
                                 float epsilon) = 0;
    virtual Fallible<NeighborArrays> query_quantized(std::span<const float> queries, std::uint64_t n_queries,
                                                     std::uint64_t k, float epsilon, std::uint64_t candidate_width,
                                                     std::uint64_t rerank_width) {
        return PythonError::value_error(QUANTIZED_WIDTHS_UNSUPPORTED);
    }
    virtual QueryResult query_one(std::span<const float> query, std::uint64_t k, float epsilon) = 0;
    virtual std::vector<std::int32_t> query_one_indices(std::span<const float> query, std::uint64_t k,
                                                        float epsilon) = 0;
    virtual Fallible<QueryResult> query_one_indices_quantized(std::span<const float> query, std::uint64_t k,
                                                              float epsilon, std::uint64_t candidate_width,
                                                              std::uint64_t rerank_width) {
        return PythonError::value_error(QUANTIZED_WIDTHS_UNSUPPORTED);
    }
    virtual NeighborArrays neighbor_graph() = 0;
    virtual BuildStats build_stats() = 0;
    virtual SearchGraph search_graph() = 0;
    virtual float distance_floor() = 0;
    virtual std::optional<FlatTree> export_search_tree() = 0;
    virtual StorageSummary storage_summary() = 0;
    virtual TreeStorage tree_storage() { return TreeStorage{}; }
    virtual std::uint64_t retained_fp32_tree_topology_bytes() { return 0; }
    virtual std::uint64_t released_fp32_data_bytes() { return 0; }
};

}  // namespace quelm
