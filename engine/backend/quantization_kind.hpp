#pragma once
// The three 8-bit encodings of the quantized cosine backend, and None for the float32
// cosine modes that never build one.
#include <cstdint>

namespace quelm {

enum class QuantizationKind : std::uint8_t { Int8 = 0, Sq8u = 1, Sq8p = 2, None = 3 };

// The name storage reports for a kind's search representation ("" for None).
inline const char* quantization_encoding_name(QuantizationKind kind) {
    switch (kind) {
        case QuantizationKind::Int8: return "int8_per_vector_cosine";
        case QuantizationKind::Sq8u: return "sq8u_global_symmetric";
        case QuantizationKind::Sq8p: return "sq8p_per_vector_symmetric";
        case QuantizationKind::None: break;
    }
    return "";
}

}  // namespace quelm
