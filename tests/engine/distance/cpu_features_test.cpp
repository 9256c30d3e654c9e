// The feature word from the raw cpuid and XCR0 registers: the operating-system rule for
// the wide registers can only be seen on other machines, so it is tested from a table.
#include "distance/cpu_features.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace quelm {
namespace {

// Bit positions in the cpuid registers: SSE4.1, FMA, XSAVE and OSXSAVE in the leaf-1 ECX word,
// AVX2 and AVX-512F in the leaf-7 EBX word.
constexpr std::uint32_t SSE41 = 1u << 19;
constexpr std::uint32_t FMA = 1u << 12;
constexpr std::uint32_t XSAVE = 1u << 26;
constexpr std::uint32_t OSXSAVE = 1u << 27;
constexpr std::uint32_t AVX2 = 1u << 5;
constexpr std::uint32_t AVX512F = 1u << 16;
// AVX2 and FMA are granted only when every bit of YMM_STATE is set, and AVX-512F only when every
// bit of ZMM_STATE is set, as the 0x3, 0xE3 and one-bit-short rows show.
constexpr std::uint64_t YMM_STATE = 0x7;    // x87, SSE and AVX state
constexpr std::uint64_t ZMM_STATE = 0xE7;   // and opmask, both upper ZMM states

// PROBED_BIT is set in every decoded word, so even a machine with no features reports a nonzero
// word.
constexpr std::uint64_t P = CpuFeatures::PROBED_BIT;
constexpr std::uint64_t W_SSE41 = CpuFeatures::SSE41_BIT;
constexpr std::uint64_t W_AVX2 = CpuFeatures::AVX2_BIT;
constexpr std::uint64_t W_FMA = CpuFeatures::FMA_BIT;
constexpr std::uint64_t W_AVX512F = CpuFeatures::AVX512F_BIT;

TEST(CpuFeatures, DecodeFollowsProcessorAndOperatingSystem) {
    // Both XSAVE and OSXSAVE must be set before decode reads XCR0 at all; with either one missing,
    // only SSE4.1 survives, since it needs no register state.
    const std::uint32_t os = XSAVE | OSXSAVE;
    // The fields run in table order: highest cpuid leaf, leaf-1 ECX, leaf-7 EBX, XCR0. Leaf-7 bits
    // count only when the highest leaf is at least 7, as the leaf-6 row shows.
    const struct {
        const char* what;
        CpuFeatures::CpuidRegisters registers;
        std::uint64_t word;
    } cases[] = {
        {"nothing", {7, 0, 0, 0}, P},
        {"highest leaf 0 reports nothing", {0, SSE41 | FMA | os, AVX2 | AVX512F, ZMM_STATE}, P},
        {"SSE4.1 without AVX", {7, SSE41, 0, 0}, P | W_SSE41},
        {"SSE4.1 needs no register state", {7, SSE41 | os, 0, 0}, P | W_SSE41},
        {"AVX2 and FMA with the AVX state", {7, SSE41 | FMA | os, AVX2, YMM_STATE}, P | W_SSE41 | W_AVX2 | W_FMA},
        {"AVX state not enabled", {7, SSE41 | FMA | os, AVX2, 0x3}, P | W_SSE41},
        {"no OSXSAVE: XCR0 not trusted", {7, SSE41 | FMA | XSAVE, AVX2, YMM_STATE}, P | W_SSE41},
        {"no XSAVE: XCR0 not trusted", {7, SSE41 | FMA | OSXSAVE, AVX2, YMM_STATE}, P | W_SSE41},
        {"FMA without AVX2", {7, SSE41 | FMA | os, 0, YMM_STATE}, P | W_SSE41 | W_FMA},
        {"AVX2 only below leaf 7", {6, SSE41 | FMA | os, AVX2 | AVX512F, ZMM_STATE}, P | W_SSE41 | W_FMA},
        {"AVX-512F without its state", {7, SSE41 | FMA | os, AVX2 | AVX512F, YMM_STATE},
         P | W_SSE41 | W_AVX2 | W_FMA},
        {"AVX-512F with one upper state missing", {7, SSE41 | FMA | os, AVX2 | AVX512F, ZMM_STATE & ~0x80ull},
         P | W_SSE41 | W_AVX2 | W_FMA},
        {"AVX-512F with its state", {7, SSE41 | FMA | os, AVX2 | AVX512F, ZMM_STATE},
         P | W_SSE41 | W_AVX2 | W_FMA | W_AVX512F},
        {"AVX-512 state without the AVX state", {7, SSE41 | FMA | os, AVX2 | AVX512F, 0xE3}, P | W_SSE41},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CpuFeatures::decode(c.registers), c.word) << c.what;
    }
}

TEST(CpuFeatures, ProbeIsStoredOnceAndMarked) {
    const std::uint64_t probed = CpuFeatures::probe();
    EXPECT_NE(probed & CpuFeatures::PROBED_BIT, 0u);
    // word() must return the stored probe result, and the combined AVX2-and-FMA query must agree
    // with the two single queries.
    EXPECT_EQ(CpuFeatures::word(), probed);
    EXPECT_EQ(CpuFeatures::has_avx2_fma(), CpuFeatures::has_avx2() && CpuFeatures::has_fma());
}

}  // namespace
}  // namespace quelm
