#pragma once
// Which distance kernel and correction build each metric, shared by the searchable and
// the graph-only build. Codes 0 and 1 share the euclidean arm; 18 and 20 share a kernel
// (they are the same distance); dot and cosine in mode "log" share dot_log.
#include <string>

#include "core/internal_failure.hpp"
#include "distance/distance_correction.hpp"
#include "distance/distance_kernels.hpp"
#include "distance/metric_code.hpp"

namespace quelm {

template <class Kernel>
struct KernelTag {
    using type = Kernel;
};

// The float32 cosine arm: unnormalised cosine compares by the log-similarity cosine;
// normalised rows allow the dot product, in log form ("log") or direct ("direct").
template <class Build>
decltype(auto) with_cosine_kernel(bool cosine_normalized, bool use_cosine_direct, Build&& build) {
    if (!cosine_normalized) return build(KernelTag<CosineLogKernel>{}, DistanceCorrection::LogSimilarity);
    if (!use_cosine_direct) return build(KernelTag<DotLogKernel>{}, DistanceCorrection::LogSimilarity);
    return build(KernelTag<CosineDirectKernel>{}, DistanceCorrection::None);
}

// Calls build(KernelTag<Kernel>{}, correction) for the metric's arm.
template <class Build>
decltype(auto) with_metric_kernel(MetricCode metric, bool cosine_normalized, bool use_cosine_direct,
                                  Build&& build) {
    using C = DistanceCorrection;
    switch (metric) {
        case 0:
        case 1: return build(KernelTag<SqeuclideanKernel>{}, C::Sqrt);
        case 2: return build(KernelTag<SqeuclideanKernel>{}, C::None);
        case 3: return build(KernelTag<ManhattanKernel>{}, C::None);
        case 4: return build(KernelTag<ChebyshevKernel>{}, C::None);
        case 5: return build(KernelTag<CanberraKernel>{}, C::None);
        case 6: return build(KernelTag<BraycurtisKernel>{}, C::None);
        case 7: return with_cosine_kernel(cosine_normalized, use_cosine_direct, build);
        case 8: return build(KernelTag<InnerProductKernel>{}, C::ReciprocalDot);
        case 9: return build(KernelTag<DotLogKernel>{}, C::LogSimilarity);
        case 10: return build(KernelTag<CorrelationKernel>{}, C::None);
        case 11: return build(KernelTag<TrueAngularKernel>{}, C::None);
        case 12: return build(KernelTag<TsssKernel>{}, C::None);
        case 13: return build(KernelTag<HammingKernel>{}, C::None);
        case 14: return build(KernelTag<JaccardKernel>{}, C::None);
        case 15: return build(KernelTag<DiceKernel>{}, C::None);
        case 16: return build(KernelTag<MatchingKernel>{}, C::None);
        case 17: return build(KernelTag<KulsinskiKernel>{}, C::None);
        case 18: return build(KernelTag<RogerstanimotoKernel>{}, C::None);
        case 19: return build(KernelTag<RussellraoKernel>{}, C::None);
        case 20: return build(KernelTag<RogerstanimotoKernel>{}, C::None);
        case 21: return build(KernelTag<SokalsneathKernel>{}, C::None);
        case 22: return build(KernelTag<YuleKernel>{}, C::None);
        case 23: return build(KernelTag<HellingerKernel>{}, C::None);
        case 24: return build(KernelTag<JensenShannonKernel>{}, C::None);
        case 25: return build(KernelTag<SymmetricKlKernel>{}, C::None);
        default: break;
    }
    // The constructor passes only codes of the alias table.
    internal_failure("no build for metric code " + std::to_string(metric));
}

}  // namespace quelm
