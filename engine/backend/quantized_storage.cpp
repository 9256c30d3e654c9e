/*
 * Counts bytes from the current lengths of tree and index arrays, using fixed sizes per code,
 * float, id and child pair. topology_bytes is shared by the float32 and int8 trees, so both count
 * child pairs and leaf ids alike. The summary adds codes and factors to the float32 the index
 * still holds.
 */
#include "backend/quantized_storage.hpp"

namespace quelm {

namespace {

constexpr std::uint64_t FLOAT_BYTES = 4;
constexpr std::uint64_t ID_BYTES = 4;
constexpr std::uint64_t CODE_BYTES = 1;
constexpr std::uint64_t CHILD_PAIR_BYTES = 8;

std::uint64_t topology_bytes(const std::vector<ChildPair>& children, const std::vector<std::int32_t>& leaves) {
    // Example: 3 child pairs and 4 leaf ids give 24 + 16 = 40 bytes.
    return CHILD_PAIR_BYTES * children.size() + ID_BYTES * leaves.size();
}

}  // namespace

std::uint64_t fp32_tree_bytes(const FlatTree& tree) {
    return FLOAT_BYTES * (tree.hyperplanes.size() + tree.offsets.size()) +
           topology_bytes(tree.children, tree.leaf_indices);
}

std::uint64_t fp32_tree_topology_bytes(const std::vector<FlatTree>& trees) {
    std::uint64_t bytes = 0;
    // Only child pairs and leaf ids are summed; hyperplanes and offsets of these trees are left
    // out.
    for (const FlatTree& t : trees) bytes += topology_bytes(t.children, t.leaf_indices);
    return bytes;
}

TreeStorage int8_tree_storage(const std::vector<Int8FlatTree>& trees, std::uint64_t released_fp32_tree_bytes) {
    TreeStorage s;
    for (const Int8FlatTree& t : trees) {
        s.tree_code_bytes += CODE_BYTES * t.codes.size();
        s.tree_scale_bytes += FLOAT_BYTES * t.scales.size();
        s.tree_offset_bytes += FLOAT_BYTES * t.offsets.size();
        s.tree_topology_bytes += topology_bytes(t.children, t.leaf_indices);
    }
    s.hypothetical_releasable_fp32_tree_bytes = 0;
    // Taken as given, not recomputed, since the replaced float32 trees are no longer held here.
    s.released_fp32_tree_bytes = released_fp32_tree_bytes;
    return s;
}

StorageSummary quantized_storage_summary(QuantizationKind kind, const Index& index, std::uint64_t code_count,
                                         std::uint64_t factor_count, double encode_seconds) {
    StorageSummary s;
    s.encoding = quantization_encoding_name(kind);
    s.code_bytes = CODE_BYTES * code_count;
    s.metadata_bytes = FLOAT_BYTES * factor_count;
    std::uint64_t floats = index.data.size() + index.neighbor_distances.size();
    // Each float32 search tree left in the index adds its hyperplanes and offsets; its topology is
    // not counted in this figure.
    for (const FlatTree& t : index.search_trees) floats += t.hyperplanes.size() + t.offsets.size();
    s.retained_fp32_bytes = FLOAT_BYTES * floats;
    s.encode_seconds = encode_seconds;
    return s;
}

}  // namespace quelm
