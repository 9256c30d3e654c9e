#pragma once
// The edge limit of a search-graph export. The NumPy export hands the CSR row offsets
// out as int32, so an exported graph must hold fewer than 2^31 edges. Every backend
// that exports a search graph refuses a larger one before it copies anything, and again
// on the copy it hands out.
#include <cstdint>

namespace quelm {

inline constexpr std::uint64_t CSR_EXPORT_EDGE_LIMIT = std::uint64_t{1} << 31;

// Refuses an edge count that int32 row offsets cannot hold (internal failure).
void check_csr_export_edge_count(std::uint64_t edges);

// Scoped lower limit, so that tests reach the refusal of a backend's export without
// building a graph of 2^31 edges. Not for concurrent use with exports in other threads.
class CsrExportEdgeLimitForTesting {
public:
    explicit CsrExportEdgeLimitForTesting(std::uint64_t limit);
    ~CsrExportEdgeLimitForTesting();
    CsrExportEdgeLimitForTesting(const CsrExportEdgeLimitForTesting&) = delete;
    CsrExportEdgeLimitForTesting& operator=(const CsrExportEdgeLimitForTesting&) = delete;

private:
    std::uint64_t previous_;
};

}  // namespace quelm
