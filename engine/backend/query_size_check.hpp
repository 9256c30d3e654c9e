#pragma once
// Query sizes come from the user (k, the number of query rows). An answer that could
// never fit in memory is refused before the backend takes any lock, as the allocation
// failure it would end in, so that no lock is poisoned by it and the object keeps
// answering ordinary queries.
#include <cstdint>

namespace quelm {

// The largest number of bytes one query operation may ever hope to allocate: the
// machine's physical memory, and never more than the largest object size.
std::uint64_t query_memory_limit_bytes();

// Throws std::bad_alloc when count x item_bytes overflows or exceeds the limit above.
void require_allocatable(std::uint64_t count, std::uint64_t item_bytes);

// Bytes per neighbour of one single query: the answer's id and distance (8), the
// result heap entry (8), the candidate heap's four entries (32) and the search's entry
// list (8).
inline constexpr std::uint64_t SINGLE_QUERY_BYTES_PER_NEIGHBOR = 56;

// Bytes per entry of a batch answer: the flat id and distance arrays and the row's own
// answer they are copied from.
inline constexpr std::uint64_t BATCH_QUERY_BYTES_PER_ENTRY = 16;

// Refuses a single query of k neighbours that could never be held.
void check_single_query_size(std::uint64_t k);

// Refuses a batch of n_queries x k neighbours that could never be held.
void check_batch_query_size(std::uint64_t n_queries, std::uint64_t k, std::uint64_t row_record_bytes);

// Refuses a quantized search whose result limit could never be held: the candidate
// width, or max(k, rerank width) when the candidate width is 0.
void check_quantized_search_size(std::uint64_t k, std::uint64_t candidate_width, std::uint64_t rerank_width);

}  // namespace quelm
