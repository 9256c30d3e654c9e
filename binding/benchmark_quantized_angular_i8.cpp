// benchmark_quantized_angular_i8: the int8 angular candidate distance between row
// pairs of data already quantized to signed 8-bit values.
#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "benchmark_arrays.hpp"
#include "benchmark_functions.hpp"
#include "distance/i8_angular_pairs.hpp"
#include "exception_mapping.hpp"

namespace quelm::binding {

namespace {

// transformed is the only optional parameter; the other four must be given.
constexpr Signature<5> SIGNATURE{
    "benchmark_quantized_angular_i8()",
    {{{"data", true}, {"inv_norms", true}, {"pairs_i", true}, {"pairs_j", true}, {"transformed", false}}}};

PyObject* benchmark_quantized_angular_i8(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = SIGNATURE.match_fastcall(args, nargs, kwnames);
        const auto data = convert_argument("data", values[0], convert_int8_array_2d);
        const auto inv_norms = convert_argument("inv_norms", values[1], convert_float32_array_1d);
        const auto pairs_i = convert_argument("pairs_i", values[2], convert_int32_array_1d);
        const auto pairs_j = convert_argument("pairs_j", values[3], convert_int32_array_1d);
        // When transformed is not given it defaults to true, as in the text signature; a value
        // that is given is converted by convert_flag.
        const bool transformed = convert_argument_or("transformed", values[4], true, convert_flag);
        // Each of the four arrays must be row- or column-major, which is checked only after every
        // conversion has passed.
        require_contiguous(data);
        require_contiguous(inv_norms);
        require_contiguous(pairs_i);
        require_contiguous(pairs_j);

        // The caller supplies the int8 rows and their inverse norms, and nothing is quantized
        // here. An engine failure raises through take_fallible; otherwise the per-pair values
        // become a 1-D float32 array over the engine's buffer.
        return float32_array(take_fallible(
            i8_angular_pair_values(data.view, inv_norms.view, pairs_i.view, pairs_j.view, transformed)));
    });
}

}  // namespace

// The docstring states that the dataset quantization happens outside this call, which matches the
// int8 data argument above.
PyMethodDef BENCHMARK_QUANTIZED_ANGULAR_I8_FUNCTION = {
    "benchmark_quantized_angular_i8",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(benchmark_quantized_angular_i8)),
    METH_FASTCALL | METH_KEYWORDS,
    "benchmark_quantized_angular_i8(data, inv_norms, pairs_i, pairs_j, transformed=True)\n--\n\n"
    "Benchmark candidate distances on data already symmetrically quantized to\n"
    "signed int8. Dataset quantization is intentionally outside this call."};

}  // namespace quelm::binding
