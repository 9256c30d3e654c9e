#pragma once
// All 24 distance kernels. A kernel is a stateless type with
//   static float distance(const float* x, const float* y, std::size_t n);
//   static constexpr bool HAS_BATCH4;
// and, when HAS_BATCH4, a four-row form equal bit for bit to four single calls:
//   static void distance4(const float* q, const float* r0, const float* r1,
//                         const float* r2, const float* r3, std::size_t n, float out[4]);
// Engine algorithms are templates over the kernel so every distance is inlined.
#include <cstddef>

#include "distance/alternatives.hpp"
#include "distance/angular.hpp"
#include "distance/binary.hpp"
#include "distance/cosine.hpp"
#include "distance/distance_correction.hpp"
#include "distance/euclidean.hpp"
#include "distance/hellinger.hpp"
#include "distance/minkowski.hpp"

namespace quelm {

// Rows scored per call by the four-row forms, and the smallest dimension at which the
// engine uses them.
inline constexpr std::size_t DISTANCE_BATCH_SIZE = 4;
inline constexpr std::size_t DISTANCE_BATCH_MIN_DIM = 32;

// Expands X(Kernel) for every kernel, for explicit instantiation of the engine's
// templates.
#define QUELM_FOR_EACH_KERNEL(X) \
    X(SqeuclideanKernel)         \
    X(ManhattanKernel)           \
    X(ChebyshevKernel)           \
    X(CanberraKernel)            \
    X(BraycurtisKernel)          \
    X(CosineLogKernel)           \
    X(DotLogKernel)              \
    X(CosineDirectKernel)        \
    X(InnerProductKernel)        \
    X(CorrelationKernel)         \
    X(TrueAngularKernel)         \
    X(TsssKernel)                \
    X(HammingKernel)             \
    X(JaccardKernel)             \
    X(DiceKernel)                \
    X(MatchingKernel)            \
    X(KulsinskiKernel)           \
    X(RogerstanimotoKernel)      \
    X(RussellraoKernel)          \
    X(SokalsneathKernel)         \
    X(YuleKernel)                \
    X(HellingerKernel)           \
    X(JensenShannonKernel)       \
    X(SymmetricKlKernel)

}  // namespace quelm
