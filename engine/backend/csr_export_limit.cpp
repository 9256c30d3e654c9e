/*
 * Keeps the export edge limit in one process-wide atomic that the check reads and the testing
 * guard swaps and restores.
 */
#include "backend/csr_export_limit.hpp"

#include <atomic>
#include <string>

#include "core/internal_failure.hpp"

namespace quelm {

namespace {

std::atomic<std::uint64_t> edge_limit{CSR_EXPORT_EDGE_LIMIT};

}  // namespace

void check_csr_export_edge_count(std::uint64_t edges) {
    // Refusal is at the limit itself: 2^31 edges are refused, 2^31 - 1 pass.
    if (edges >= edge_limit.load(std::memory_order_relaxed))
        internal_failure("search graph has " + std::to_string(edges) +
                         " edges; its CSR export holds at most 2147483647 (int32 row offsets)");
}

CsrExportEdgeLimitForTesting::CsrExportEdgeLimitForTesting(std::uint64_t limit)
    : previous_(edge_limit.exchange(limit, std::memory_order_relaxed)) {}

CsrExportEdgeLimitForTesting::~CsrExportEdgeLimitForTesting() {
    edge_limit.store(previous_, std::memory_order_relaxed);
}

}  // namespace quelm
