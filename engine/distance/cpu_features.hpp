#pragma once
// The processor features that steer the choice between the portable and the AVX2
// forms of the distance primitives. Probed once on first read; one relaxed word.
#include <atomic>
#include <cstdint>

namespace quelm {

class CpuFeatures {
public:
    static constexpr std::uint64_t SSE41_BIT = 1ull << 10;
    static constexpr std::uint64_t AVX2_BIT = 1ull << 15;
    static constexpr std::uint64_t AVX512F_BIT = 1ull << 16;
    static constexpr std::uint64_t FMA_BIT = 1ull << 35;
    static constexpr std::uint64_t PROBED_BIT = 1ull << 63;

    // The stored word, probing first if it is still zero.
    static std::uint64_t word() {
        std::uint64_t w = word_.load(std::memory_order_relaxed);
        if (w == 0) w = probe_and_store();
        return w;
    }

    static bool has_sse41() { return (word() & SSE41_BIT) != 0; }
    static bool has_avx2() { return (word() & AVX2_BIT) != 0; }
    static bool has_avx512f() { return (word() & AVX512F_BIT) != 0; }
    static bool has_fma() { return (word() & FMA_BIT) != 0; }
    static bool has_avx2_fma() {
        const std::uint64_t w = word();
        return (w & (AVX2_BIT | FMA_BIT)) == (AVX2_BIT | FMA_BIT);
    }

    // What the processor and operating system report, without touching the stored word.
    static std::uint64_t probe();

    // The raw registers the probe reads. Leaf 7 EBX is read only when the highest basic
    // leaf is at least 7, and XCR0 only when leaf 1 reports XSAVE and OSXSAVE; the probe
    // leaves a register it may not read at 0.
    struct CpuidRegisters {
        std::uint32_t max_leaf = 0;
        std::uint32_t leaf1_ecx = 0;
        std::uint32_t leaf7_ebx = 0;
        std::uint64_t xcr0 = 0;
    };

    // The feature word for those registers (PROBED_BIT always set): AVX2, FMA and AVX-512F
    // only when the operating system saves the wide register state, SSE4.1 on the
    // processor bit alone.
    static std::uint64_t decode(const CpuidRegisters& registers);

    // Tests only: replace the stored word, e.g. to run the portable forms on an AVX2
    // machine. Returns the previous word. Not reachable from Python.
    static std::uint64_t override_for_testing(std::uint64_t new_word);

private:
    static std::uint64_t probe_and_store();
    static inline std::atomic<std::uint64_t> word_{0};
};

// Scoped portable-only mode for tests: AVX2 and FMA cleared, the rest kept.
class ForcePortableForTesting {
public:
    ForcePortableForTesting()
        : previous_(CpuFeatures::override_for_testing(CpuFeatures::word() &
                                                      ~(CpuFeatures::AVX2_BIT | CpuFeatures::FMA_BIT))) {}
    ~ForcePortableForTesting() { CpuFeatures::override_for_testing(previous_); }
    ForcePortableForTesting(const ForcePortableForTesting&) = delete;
    ForcePortableForTesting& operator=(const ForcePortableForTesting&) = delete;

private:
    std::uint64_t previous_;
};

}  // namespace quelm
