#pragma once
// The 8-bit cosine backend: a prepared cosine_direct index with int8 codes of its rows,
// optionally int8 search trees, and an optional exact float32 rerank.
#include <cstdint>
#include <memory>

#include "backend/index_backend.hpp"
#include "backend/quantization_kind.hpp"
#include "index/index.hpp"

namespace quelm {

// Encodes a prepared cosine_direct index on the calling thread.
std::unique_ptr<IndexBackend> encode_quantized_cosine_index(Index index, std::uint64_t quantized_candidate_width,
                                                            std::uint64_t quantized_rerank_width,
                                                            QuantizationKind kind, bool int8_trees,
                                                            bool retain_fp32_data);

}  // namespace quelm
