#pragma once
// The module functions that run single engine loops from Python, for measuring them
// and checking them against models: heap pushes, candidate building, exact distances
// and the two 8-bit distances. Each runs on the calling thread with the interpreter
// lock held; only candidate building may fan out over the shared worker pool.
#include "owned_ref.hpp"

namespace quelm::binding {

// Method definitions (name, fast call with keywords, doc with text signature), added
// to the module in this order after simd_info. They live for the whole process.
extern PyMethodDef BENCHMARK_HEAP_PUSH_FUNCTION;
extern PyMethodDef BENCHMARK_CANDIDATE_BUILDING_FUNCTION;
extern PyMethodDef BENCHMARK_DISTANCES_FUNCTION;
extern PyMethodDef BENCHMARK_QUANTIZED_DISTANCES_U8_FUNCTION;
extern PyMethodDef BENCHMARK_QUANTIZED_ANGULAR_I8_FUNCTION;

}  // namespace quelm::binding
