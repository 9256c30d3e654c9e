#include "distance/cpu_features.hpp"

#include <cpuid.h>

namespace quelm {

namespace {

std::uint64_t read_xcr0() {
    std::uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

}  // namespace

std::uint64_t CpuFeatures::probe() {
    std::uint64_t w = PROBED_BIT;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1) return w;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool sse41 = (ecx >> 19) & 1;
    const bool fma = (ecx >> 12) & 1;
    const bool xsave = (ecx >> 26) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    bool avx2 = false, avx512f = false;
    if (max_leaf >= 7) {
        unsigned a7, b7, c7, d7;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        avx2 = (b7 >> 5) & 1;
        avx512f = (b7 >> 16) & 1;
    }
    // The wide registers are only usable when the operating system saves them.
    bool ymm_saved = false, zmm_saved = false;
    if (xsave && osxsave) {
        const std::uint64_t xcr0 = read_xcr0();
        ymm_saved = (xcr0 & 0x6) == 0x6;
        zmm_saved = ymm_saved && (xcr0 & 0xE0) == 0xE0;
    }
    if (sse41) w |= SSE41_BIT;
    if (avx2 && ymm_saved) w |= AVX2_BIT;
    if (fma && ymm_saved) w |= FMA_BIT;
    if (avx512f && zmm_saved) w |= AVX512F_BIT;
    return w;
}

std::uint64_t CpuFeatures::probe_and_store() {
    // Two threads racing here both store the same value.
    const std::uint64_t w = probe();
    word_.store(w, std::memory_order_relaxed);
    return w;
}

std::uint64_t CpuFeatures::override_for_testing(std::uint64_t new_word) {
    const std::uint64_t previous = word();
    word_.store(new_word | PROBED_BIT, std::memory_order_relaxed);
    return previous;
}

}  // namespace quelm
