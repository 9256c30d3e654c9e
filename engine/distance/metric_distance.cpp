/*
 * Computes one distance between two vectors for a metric code, choosing per arm between a
 * length-checked kernel call and primitives that take y's length themselves. Euclidean,
 * sqeuclidean, manhattan, cosine, inner_product and dot pass y_len straight to primitives, whose
 * own checks decide the reported index. The other codes go through checked_kernel, or through
 * checked_russellrao for code 19. No correction is applied to any result.
 */
#include "distance/metric_distance.hpp"

#include <cmath>
#include <string>

#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "distance/distance_kernels.hpp"
#include "distance/inner_product.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

namespace {

// Arms that compute inline test the length once, after the empty case and before
// reading any element.
template <class Kernel>
float checked_kernel(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    // An empty x returns the kernel's own empty value without checking y, so any y_len is accepted
    // when n is 0.
    if (n == 0) return Kernel::distance(x, y, 0);
    check_second_length(n, y_len);
    return Kernel::distance(x, y, n);
}

// russellrao reads y_i only where x_i is nonzero, so a short y fails only at the
// first nonzero x_i beyond it.
float checked_russellrao(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    if (n == 0) return 0.0f;
    // Example: x = [1, 0, 2] with y_len 1 skips position 1 and fails at index 2.
    for (std::size_t i = y_len; i < n; ++i) {
        if (is_nonzero(x[i])) fail_index_out_of_bounds(y_len, i);
    }
    return RussellraoKernel::distance(x, y, n);
}

float sqeuclidean_sum(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    // Unlike SqeuclideanKernel::distance, which passes n twice, this passes y_len, so the
    // primitive's block-aware check runs.
    if (CpuFeatures::has_avx2_fma()) return sqeuclidean_avx2(x, n, y, y_len);
    return sqeuclidean_scalar(x, n, y, y_len);
}

float plain_dot(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    if (CpuFeatures::has_avx2_fma()) return inner_product_avx2(x, n, y, y_len);
    return inner_product_scalar(x, n, y, y_len);
}

}  // namespace

float metric_distance(MetricCode metric, const float* x, std::size_t n, const float* y, std::size_t y_len) {
    switch (metric) {
        case 0:
        case 1:
            // Code 1 shares the euclidean arm; the square root is taken here rather than through a
            // correction.
            return std::sqrt(sqeuclidean_sum(x, n, y, y_len));
        case 2:
            return sqeuclidean_sum(x, n, y, y_len);
        case 3:
            return manhattan_distance(x, n, y, y_len);
        case 4:
            return checked_kernel<ChebyshevKernel>(x, n, y, y_len);
        case 5:
            return checked_kernel<CanberraKernel>(x, n, y, y_len);
        case 6:
            return checked_kernel<BraycurtisKernel>(x, n, y, y_len);
        case 7:
            if (CpuFeatures::has_avx2_fma()) return cosine_avx2(x, n, y, y_len);
            return cosine_portable(x, n, y, y_len);
        case 8:
            return -plain_dot(x, n, y, y_len);
        case 9: {
            // Example: d = 0.3 gives 0.7, and any d at or below 0 gives 1; a NaN d fails the test
            // and gives NaN.
            const float d = plain_dot(x, n, y, y_len);
            if (d <= 0.0f) return 1.0f;
            return 1.0f - d;
        }
        case 10:
            return checked_kernel<CorrelationKernel>(x, n, y, y_len);
        case 11:
            return checked_kernel<TrueAngularKernel>(x, n, y, y_len);
        case 12:
            return checked_kernel<TsssKernel>(x, n, y, y_len);
        case 13:
            return checked_kernel<HammingKernel>(x, n, y, y_len);
        case 14:
            return checked_kernel<JaccardKernel>(x, n, y, y_len);
        case 15:
            return checked_kernel<DiceKernel>(x, n, y, y_len);
        case 16:
            return checked_kernel<MatchingKernel>(x, n, y, y_len);
        case 17:
            return checked_kernel<KulsinskiKernel>(x, n, y, y_len);
        case 18:
        // Code 20 (sokalmichener) uses the same kernel as rogerstanimoto.
        case 20:
            return checked_kernel<RogerstanimotoKernel>(x, n, y, y_len);
        case 19:
            return checked_russellrao(x, n, y, y_len);
        case 21:
            return checked_kernel<SokalsneathKernel>(x, n, y, y_len);
        case 22:
            return checked_kernel<YuleKernel>(x, n, y, y_len);
        case 23:
            return checked_kernel<HellingerKernel>(x, n, y, y_len);
        case 24:
            return checked_kernel<JensenShannonKernel>(x, n, y, y_len);
        case 25:
            return checked_kernel<SymmetricKlKernel>(x, n, y, y_len);
        default:
            break;
    }
    // Reached for UNKNOWN_METRIC and any code above 25.
    internal_failure("no distance for metric code " + std::to_string(static_cast<unsigned>(metric)));
}

}  // namespace quelm
