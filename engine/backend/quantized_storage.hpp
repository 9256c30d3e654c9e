#pragma once
// Byte figures of the quantized cosine backend, computed from the current lengths of
// its arrays: 1 byte per code, 4 per float, id, factor, scale or offset, 8 per child pair.
#include <cstdint>
#include <vector>

#include "backend/index_backend.hpp"
#include "backend/quantization_kind.hpp"
#include "index/index.hpp"
#include "tree/flat_tree.hpp"
#include "tree/int8_flat_tree.hpp"

namespace quelm {

// Everything a float32 tree holds: hyperplanes, offsets, child pairs and leaf ids.
std::uint64_t fp32_tree_bytes(const FlatTree& tree);

// Child pairs and leaf ids of the float32 trees.
std::uint64_t fp32_tree_topology_bytes(const std::vector<FlatTree>& trees);

// The int8 trees' codes, scales, offsets and topology, and the size of the float32
// trees they replaced.
TreeStorage int8_tree_storage(const std::vector<Int8FlatTree>& trees, std::uint64_t released_fp32_tree_bytes);

// The summary of a quantized index: its codes and factors, and the float32 it still
// keeps (data rows, k-NN distances, hyperplanes and offsets of the float32 trees).
StorageSummary quantized_storage_summary(QuantizationKind kind, const Index& index, std::uint64_t code_count,
                                         std::uint64_t factor_count, double encode_seconds);

}  // namespace quelm
