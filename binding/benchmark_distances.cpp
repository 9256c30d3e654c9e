// benchmark_distances: exact float32 distances between given row pairs under one of
// five metrics, without any correction.
#include <string_view>

#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "benchmark_arrays.hpp"
#include "benchmark_functions.hpp"
#include "distance/metric_pair_distances.hpp"
#include "exception_mapping.hpp"

namespace quelm::binding {

namespace {

// Only metric is optional, so matching leaves its slot NULL when it is not given.
constexpr Signature<4> SIGNATURE{
    "benchmark_distances()", {{{"data", true}, {"pairs_i", true}, {"pairs_j", true}, {"metric", false}}}};

PyObject* benchmark_distances(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = SIGNATURE.match_fastcall(args, nargs, kwnames);
        const auto data = convert_argument("data", values[0], convert_float32_array_2d);
        const auto pairs_i = convert_argument("pairs_i", values[1], convert_int32_array_1d);
        const auto pairs_j = convert_argument("pairs_j", values[2], convert_int32_array_1d);
        // A metric that is not given becomes "sqeuclidean", the same default the docstring shows.
        const std::string_view metric =
            convert_argument_or("metric", values[3], std::string_view("sqeuclidean"), convert_text);
        // The contiguity checks run only after every conversion has passed, so a wrong type on any
        // argument is reported before a layout problem.
        require_contiguous(data);
        require_contiguous(pairs_i);
        require_contiguous(pairs_j);

        // take_fallible raises the engine's error as a Python exception; otherwise the vector of
        // per-pair distances becomes a 1-D float32 array that takes over its buffer.
        return float32_array(
            take_fallible(metric_pair_distances(metric, data.view, pairs_i.view, pairs_j.view)));
    });
}

}  // namespace

PyMethodDef BENCHMARK_DISTANCES_FUNCTION = {
    "benchmark_distances", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(benchmark_distances)),
    METH_FASTCALL | METH_KEYWORDS,
    "benchmark_distances(data, pairs_i, pairs_j, metric=\"sqeuclidean\")\n--\n\n"
    "Benchmark distance computations.\n\n"
    "Computes distances for given pairs."};

}  // namespace quelm::binding
