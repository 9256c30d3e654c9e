/*
 * Reads CPUID into a CpuidRegisters value, and XCR0 too when the operating system permits it;
 * decode then turns these registers into a feature word that always carries PROBED_BIT.
 * probe_and_store caches that word in word_, and override_for_testing replaces it and returns the
 * earlier word.
 */
#include "distance/cpu_features.hpp"

#include <cpuid.h>

namespace quelm {

namespace {

std::uint64_t read_xcr0() {
    std::uint32_t eax, edx;
    // XCR0 comes back split in two, with the high half in EDX and the low half in EAX.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

}  // namespace

std::uint64_t CpuFeatures::probe() {
    CpuidRegisters r;
    r.max_leaf = __get_cpuid_max(0, nullptr);
    // Without leaf 1 the word holds only PROBED_BIT.
    if (r.max_leaf < 1) return decode(r);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    r.leaf1_ecx = ecx;
    // Leaf 7 is read only when the processor reports it; decode treats a missing leaf as EBX = 0.
    if (r.max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        r.leaf7_ebx = ebx;
    }
    // xgetbv faults unless the operating system has enabled it (OSXSAVE).
    const std::uint32_t xsave_bits = (1u << 26) | (1u << 27);
    if ((r.leaf1_ecx & xsave_bits) == xsave_bits) r.xcr0 = read_xcr0();
    return decode(r);
}

std::uint64_t CpuFeatures::decode(const CpuidRegisters& r) {
    std::uint64_t w = PROBED_BIT;
    if (r.max_leaf < 1) return w;
    const std::uint32_t ecx = r.leaf1_ecx;
    const bool sse41 = (ecx >> 19) & 1;
    const bool fma = (ecx >> 12) & 1;
    const bool xsave = (ecx >> 26) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    const std::uint32_t ebx7 = r.max_leaf >= 7 ? r.leaf7_ebx : 0;
    const bool avx2 = (ebx7 >> 5) & 1;
    const bool avx512f = (ebx7 >> 16) & 1;
    // The wide registers are only usable when the operating system saves them.
    bool ymm_saved = false, zmm_saved = false;
    if (xsave && osxsave) {
        // 0x6 covers XCR0 bits 1 and 2, and 0xE0 covers bits 5 to 7; AVX-512 also needs the YMM
        // state.
        ymm_saved = (r.xcr0 & 0x6) == 0x6;
        zmm_saved = ymm_saved && (r.xcr0 & 0xE0) == 0xE0;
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
    // PROBED_BIT is forced on so that the override counts as a finished probe.
    word_.store(new_word | PROBED_BIT, std::memory_order_relaxed);
    return previous;
}

}  // namespace quelm
