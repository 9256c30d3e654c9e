/*
 * Refuses, with std::bad_alloc, query sizes whose byte count overflows or exceeds a ceiling. The
 * ceiling is physical memory capped at the largest object size, computed once. Single, batch and
 * quantized checks all reduce to require_allocatable.
 */
#include "backend/query_size_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

namespace quelm {

namespace {

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot tell; the ceiling then falls back to the ptrdiff_t maximum
    // through the min below.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

}  // namespace

std::uint64_t query_memory_limit_bytes() {
    // A function-local static is initialised once, even under concurrent first calls, so sysconf
    // runs only once.
    static const std::uint64_t limit = std::min<std::uint64_t>(
        physical_memory_bytes(), static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()));
    return limit;
}

void require_allocatable(std::uint64_t count, std::uint64_t item_bytes) {
    std::uint64_t bytes;
    // Overflow is refused like a too-large size; for example, k = 2^60 times 56 bytes overflows
    // and throws.
    if (__builtin_mul_overflow(count, item_bytes, &bytes) || bytes > query_memory_limit_bytes())
        throw std::bad_alloc();
}

void check_single_query_size(std::uint64_t k) { require_allocatable(k, SINGLE_QUERY_BYTES_PER_NEIGHBOR); }

void check_batch_query_size(std::uint64_t n_queries, std::uint64_t k, std::uint64_t row_record_bytes) {
    check_single_query_size(k);
    require_allocatable(n_queries, row_record_bytes);
    std::uint64_t entries;
    // n_queries times k is checked for overflow here, since require_allocatable takes it as one
    // count.
    if (__builtin_mul_overflow(n_queries, k, &entries)) throw std::bad_alloc();
    require_allocatable(entries, BATCH_QUERY_BYTES_PER_ENTRY);
}

void check_quantized_search_size(std::uint64_t k, std::uint64_t candidate_width, std::uint64_t rerank_width) {
    // Example: k = 10, candidate width 0 and rerank width 50 checks 50 neighbours.
    check_single_query_size(candidate_width != 0 ? candidate_width : std::max(k, rerank_width));
}

}  // namespace quelm
