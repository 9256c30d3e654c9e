#include "backend/normalize_rows.hpp"

#include <cmath>

namespace quelm {

void normalize_rows(std::span<float> values, std::uint64_t dim) {
    if (dim == 0) return;
    const std::size_t width = static_cast<std::size_t>(dim);
    for (std::size_t start = 0; start + width <= values.size(); start += width) {
        float* row = values.data() + start;
        float sum = 0.0f;
        for (std::size_t j = 0; j < width; ++j) sum += row[j] * row[j];
        // NaN compares false here on purpose, so a NaN row is scaled by NaN.
        if (sum <= MIN_SQUARED_NORM) continue;
        const float scale = 1.0f / std::sqrt(sum);
        for (std::size_t j = 0; j < width; ++j) row[j] *= scale;
    }
}

}  // namespace quelm
