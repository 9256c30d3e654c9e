#pragma once
// The module functions `version()` and `simd_info()`: facts about the running module,
// computed on the calling thread with the interpreter lock held.
#include <cstdint>
#include <string>

#include "owned_ref.hpp"

namespace quelm::binding {

inline constexpr const char* VERSION_TEXT = "0.1.0";

// The processor features named in a CpuFeatures word, strongest first, joined by ", ";
// "Scalar (no SIMD)" when none is set.
std::string simd_info_text(std::uint64_t feature_word);

// Method definitions (no arguments; docs carry the text signatures).
extern PyMethodDef VERSION_FUNCTION;
extern PyMethodDef SIMD_INFO_FUNCTION;

}  // namespace quelm::binding
