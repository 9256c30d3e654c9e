/*
 * Converts a float flat tree into an int8-coded tree and computes node margins from the codes.
 * quantize_tree_int8 scales each hyperplane row by its largest absolute value, so that value maps
 * to 127. make_int8_flat_tree consumes the float tree and moves its other arrays across. margin
 * multiplies the exact integer dot product by the node's scale and by the query's scale, then adds
 * the float offset.
 */
#include "tree/int8_flat_tree.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/internal_failure.hpp"
#include "distance/quantized.hpp"

namespace quelm {
float Int8FlatTree::margin(std::uint64_t node, const std::int8_t* query_codes, float query_scale) const {
    const std::size_t d = dim;
    // Checks that node has a full row of codes. With dim 0 the row is empty, and only the scale
    // and offset checks apply.
    if (d != 0 && node >= codes.size() / d) fail_index_out_of_bounds(codes.size(), node * d + d - 1);
    check_index(node, scales.size());
    check_index(node, offsets.size());
    // The same exact integer in its AVX2 and portable forms.
    const std::int64_t s = dot_i8(codes.data() + node * d, d, query_codes, d);
    return ((static_cast<float>(s) * scales[node]) * query_scale) + offsets[node];
}

Int8TreeCodes quantize_tree_int8(const FlatTree& tree) {
    const std::size_t dim = tree.dim;
    if (dim == 0) internal_failure("chunk size must be non-zero");
    Int8TreeCodes out;
    out.codes.reserve(tree.hyperplanes.size());
    out.scales.reserve(tree.node_count);
    const std::size_t rows = tree.hyperplanes.size() / dim;
    for (std::size_t v = 0; v < rows; ++v) {
        const float* row = tree.hyperplanes.data() + v * dim;
        float m = 0.0f;
        // A NaN magnitude never wins, so m is never NaN.
        for (std::size_t i = 0; i < dim; ++i) {
            const float a = std::fabs(row[i]);
            if (a > m) m = a;
        }
        // Example: a largest magnitude of 2.54 gives scale 0.02, so 2.54 codes to 127 and -1.0 to
        // -50. An all-zero row gets scale 0 and zero codes.
        const float scale = m > 0.0f ? m / 127.0f : 0.0f;
        out.scales.push_back(scale);
        if (scale > 0.0f) {
            for (std::size_t i = 0; i < dim; ++i) {
                // roundf rounds halves away from zero.
                const float q = std::round(row[i] / scale);
                std::int8_t code = 0;
                // A NaN coordinate, or any coordinate of a row holding an infinity (scale then
                // becomes infinite), gives a NaN quotient and codes to 0.
                if (!std::isnan(q))
                    code = static_cast<std::int8_t>(
                        std::clamp(q, static_cast<float>(-INT8_CODE_MAX), static_cast<float>(INT8_CODE_MAX)));
                out.codes.push_back(code);
            }
        } else {
            out.codes.insert(out.codes.end(), dim, 0);
        }
    }
    return out;
}

Int8FlatTree make_int8_flat_tree(FlatTree&& tree) {
    Int8TreeCodes q = quantize_tree_int8(tree);
    Int8FlatTree out;
    out.codes = std::move(q.codes);
    out.scales = std::move(q.scales);
    out.offsets = std::move(tree.offsets);
    out.children = std::move(tree.children);
    out.leaf_indices = std::move(tree.leaf_indices);
    out.dim = tree.dim;
    out.node_count = tree.node_count;
    tree.hyperplanes = std::vector<float>();
    return out;
}

}  // namespace quelm
