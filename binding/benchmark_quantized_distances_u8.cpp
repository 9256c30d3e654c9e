// benchmark_quantized_distances_u8: quantizes the whole matrix to u8 codes once, then
// the squared distance from float row pairs_i[p] to decoded row pairs_j[p].
#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "benchmark_arrays.hpp"
#include "benchmark_functions.hpp"
#include "distance/u8_quantization.hpp"
#include "exception_mapping.hpp"

namespace quelm::binding {

namespace {

// Three required parameters with no defaults.
constexpr Signature<3> SIGNATURE{"benchmark_quantized_distances_u8()",
                                 {{{"data", true}, {"pairs_i", true}, {"pairs_j", true}}}};

PyObject* benchmark_quantized_distances_u8(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = SIGNATURE.match_fastcall(args, nargs, kwnames);
        // data is float32 rather than u8, because the quantization to u8 codes happens inside
        // u8_pair_distances.
        const auto data = convert_argument("data", values[0], convert_float32_array_2d);
        const auto pairs_i = convert_argument("pairs_i", values[1], convert_int32_array_1d);
        const auto pairs_j = convert_argument("pairs_j", values[2], convert_int32_array_1d);
        // All three arrays must be row- or column-major, which is checked only after the
        // conversions.
        require_contiguous(data);
        require_contiguous(pairs_i);
        require_contiguous(pairs_j);

        // u8_pair_distances quantizes the whole matrix on every call, so that work is part of each
        // call. The result holds one float32 per pair.
        return float32_array(take_fallible(u8_pair_distances(data.view, pairs_i.view, pairs_j.view)));
    });
}

}  // namespace

// The docstring describes pairs_i as selecting float queries and pairs_j as selecting quantized
// vectors.
PyMethodDef BENCHMARK_QUANTIZED_DISTANCES_U8_FUNCTION = {
    "benchmark_quantized_distances_u8",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(benchmark_quantized_distances_u8)),
    METH_FASTCALL | METH_KEYWORDS,
    "benchmark_quantized_distances_u8(data, pairs_i, pairs_j)\n--\n\n"
    "Benchmark quantized u8 squared-euclidean distances.\n\n"
    "Quantizes all data vectors to u8 once per call, then computes distances\n"
    "between float queries (from pairs_i) and quantized vectors (from pairs_j)."};

}  // namespace quelm::binding
