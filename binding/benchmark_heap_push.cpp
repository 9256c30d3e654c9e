// benchmark_heap_push: replays the bounded heap pushes of candidate building on the
// caller's proposals and priorities and returns the number of push calls.
#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "benchmark_arrays.hpp"
#include "benchmark_functions.hpp"
#include "exception_mapping.hpp"
#include "heap/heap_push_replay.hpp"

namespace quelm::binding {

namespace {

// Six required parameters, in the same order as the text signature below: four counts, then the
// index and priority arrays.
constexpr Signature<6> SIGNATURE{"benchmark_heap_push()",
                                 {{{"n_vertices", true},
                                   {"k", true},
                                   {"max_candidates", true},
                                   {"n_iters", true},
                                   {"test_indices", true},
                                   {"test_priorities", true}}}};

// The module parameter is unused; the whole body runs inside guarded_entry, so a PythonError
// thrown by any step becomes the Python exception of the call.
PyObject* benchmark_heap_push(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = SIGNATURE.match_fastcall(args, nargs, kwnames);
        const std::uint64_t n_vertices = convert_argument("n_vertices", values[0], convert_count);
        const std::uint64_t k = convert_argument("k", values[1], convert_count);
        const std::uint64_t max_candidates = convert_argument("max_candidates", values[2], convert_count);
        const std::uint64_t n_iters = convert_argument("n_iters", values[3], convert_count);
        // test_indices must be a 2-D int32 array and test_priorities a 4-D float32 array; any
        // other dtype or dimension count raises a TypeError that names the argument.
        const auto test_indices = convert_argument("test_indices", values[4], convert_int32_array_2d);
        const auto test_priorities = convert_argument("test_priorities", values[5], convert_float32_array_4d);
        // Both arrays must be row- or column-major, and this is checked only once all six
        // conversions have passed.
        require_contiguous(test_indices);
        require_contiguous(test_priorities);

        // The replay reads both arrays in place on the calling thread while the interpreter lock
        // stays held; only the number of push calls comes back.
        const std::uint64_t pushes =
            replay_heap_pushes(n_vertices, k, max_candidates, n_iters, test_indices.view, test_priorities.view);
        // The 64-bit count is returned as an unsigned Python int.
        return OwnedRef::checked(PyLong_FromUnsignedLongLong(pushes));
    });
}

}  // namespace

PyMethodDef BENCHMARK_HEAP_PUSH_FUNCTION = {
    "benchmark_heap_push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(benchmark_heap_push)),
    METH_FASTCALL | METH_KEYWORDS,
    "benchmark_heap_push(n_vertices, k, max_candidates, n_iters, test_indices, test_priorities)\n--\n\n"
    "Benchmark heap push operations.\n\n"
    "This function simulates the heap push operations that occur during\n"
    "candidate building in NN-Descent."};

}  // namespace quelm::binding
