/*
 * Adapts a built graph-only index to the IndexBackend interface. The neighbor graph, the build
 * stats and a storage summary are served from the index, while the three query methods,
 * search_graph and distance_floor end in internal_failure, and export_search_tree yields no tree.
 * The index is moved in once and held const.
 */
#include "backend/graph_only_backend.hpp"

#include <utility>

#include "core/internal_failure.hpp"

namespace quelm {

namespace {

// The Python class checks search_enabled before every search operation; reaching one
// of these means a caller skipped that check.
constexpr const char* GRAPH_ONLY_QUERY_UNREACHABLE =
    "internal error: entered unreachable code: graph-only query must be rejected by the Python API";
constexpr const char* GRAPH_ONLY_SEARCH_GRAPH_UNREACHABLE =
    "internal error: entered unreachable code: graph-only search graph must be rejected by the Python API";

// Read-only after construction, so it needs no lock.
class GraphOnlyBackend final : public IndexBackend {
public:
    explicit GraphOnlyBackend(GraphOnlyIndex index) : index_(std::move(index)) {}

    // There is nothing to prepare, so prepare does nothing and is_prepared stays false.
    void prepare() override {}
    bool is_prepared() override { return false; }
    bool search_enabled() const override { return false; }

    NeighborArrays query(std::span<const float>, std::uint64_t, std::uint64_t, float) override {
        internal_failure(GRAPH_ONLY_QUERY_UNREACHABLE);
    }
    QueryResult query_one(std::span<const float>, std::uint64_t, float) override {
        internal_failure(GRAPH_ONLY_QUERY_UNREACHABLE);
    }
    std::vector<std::int32_t> query_one_indices(std::span<const float>, std::uint64_t, float) override {
        internal_failure(GRAPH_ONLY_QUERY_UNREACHABLE);
    }

    NeighborArrays neighbor_graph() override {
        // The stored index is const, so its arrays are not moved out and every call returns the
        // same graph.
        return NeighborArrays{index_.neighbor_indices, index_.neighbor_distances};
    }
    BuildStats build_stats() override { return index_.build_stats; }

    SearchGraph search_graph() override { internal_failure(GRAPH_ONLY_SEARCH_GRAPH_UNREACHABLE); }
    float distance_floor() override { internal_failure(GRAPH_ONLY_SEARCH_GRAPH_UNREACHABLE); }
    std::optional<FlatTree> export_search_tree() override { return std::nullopt; }

    StorageSummary storage_summary() override {
        StorageSummary summary;
        summary.encoding = "graph_only";
        // Four bytes per entry: 15000 neighbor indices give 60000 code bytes, and the distances
        // count the same way as metadata.
        summary.code_bytes = 4 * static_cast<std::uint64_t>(index_.neighbor_indices.size());
        summary.metadata_bytes = 4 * static_cast<std::uint64_t>(index_.neighbor_distances.size());
        return summary;
    }

private:
    const GraphOnlyIndex index_;
};

}  // namespace

std::unique_ptr<IndexBackend> make_graph_only_backend(GraphOnlyIndex index) {
    return std::make_unique<GraphOnlyBackend>(std::move(index));
}

}  // namespace quelm
