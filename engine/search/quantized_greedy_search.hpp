#pragma once
// The best-first graph search of the quantized cosine index: the steps of the float32
// greedy search (reset, tree seeds, random top-up, epsilon bound, expansion), with every
// vertex scored from its 8-bit codes. There is one instance, in the units of the
// cosine_direct kernel: 1 - clamp(s, -1, 1) with s = (f32(integer dot) x query_scale) x
// factor[v].
#include <cstdint>
#include <span>
#include <vector>

#include "core/seeded_generator.hpp"
#include "graph/search_graph.hpp"
#include "search/query_workspace.hpp"
#include "search/result_order.hpp"
#include "tree/flat_tree.hpp"
#include "tree/int8_flat_tree.hpp"

namespace quelm {

// Up to search_width results, ascending by quantized distance (stable among equal
// distances, NaN last); ids are layout positions. No padding.
using QuantizedSearchResult = SplitResults;

// The quantized distance of code row `row` (dim codes) to the encoded query.
float quantized_distance(const std::int8_t* query_codes, const std::int8_t* row, std::uint64_t dim,
                         float query_scale, float factor);

// `query` (dim floats) serves only the descent of the float32 `trees`; with non-null
// `quantized_trees` the int8 trees are descended with the query codes and
// `tree_query_scale` instead, and `trees` is not consulted.
QuantizedSearchResult quantized_greedy_search(std::span<const float> query, std::span<const std::int8_t> query_codes,
                                              float query_scale, std::span<const std::int8_t> codes,
                                              std::span<const float> vector_factors, std::uint64_t dim,
                                              const SearchGraph& graph, const std::vector<FlatTree>& trees,
                                              std::uint64_t leaf_budget, std::uint64_t search_width, float epsilon,
                                              float distance_floor, SeededGenerator& generator,
                                              QueryWorkspace& workspace,
                                              const std::vector<Int8FlatTree>* quantized_trees,
                                              float tree_query_scale);

}  // namespace quelm
