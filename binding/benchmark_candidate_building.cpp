// benchmark_candidate_building: one candidate building, seeded with a fixed value, on
// the k-NN graph the caller supplies; returns the new and old candidate arrays.
#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "benchmark_arrays.hpp"
#include "benchmark_functions.hpp"
#include "exception_mapping.hpp"
#include "heap/candidate_benchmark.hpp"

namespace quelm::binding {

namespace {

// All four parameters are required, so leaving any of them out raises the 'missing required
// positional' TypeError during matching.
constexpr Signature<4> SIGNATURE{"benchmark_candidate_building()",
                                 {{{"graph_indices", true},
                                   {"graph_distances", true},
                                   {"graph_flags", true},
                                   {"max_candidates", true}}}};

// The first parameter, the module, is unused. Arguments are converted in parameter order, so the
// first failing conversion is the one whose argument name is reported.
PyObject* benchmark_candidate_building(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = SIGNATURE.match_fastcall(args, nargs, kwnames);
        const auto graph_indices = convert_argument("graph_indices", values[0], convert_int32_array_2d);
        const auto graph_distances = convert_argument("graph_distances", values[1], convert_float32_array_2d);
        const auto graph_flags = convert_argument("graph_flags", values[2], convert_uint8_array_2d);
        const std::uint64_t max_candidates = convert_argument("max_candidates", values[3], convert_count);

        // Any layout: every entry is read by its logical index.
        CandidateSets sets =
            candidates_of_graph(graph_indices.view, graph_distances.view, graph_flags.view, max_candidates);
        // Both results have shape (n_points, max_candidates), so each engine vector must hold
        // exactly n_points * max_candidates entries or int32_matrix_result fails its size check.
        const std::uint64_t n_points = sets.n_points;
        OwnedRef new_candidates = int32_matrix_result(std::move(sets.new_candidates), n_points, max_candidates);
        OwnedRef old_candidates = int32_matrix_result(std::move(sets.old_candidates), n_points, max_candidates);
        // The tuple is packed in (new, old) order; PyTuple_Pack takes its own references to both
        // arrays, and the local OwnedRefs release theirs on return.
        return OwnedRef::checked(PyTuple_Pack(2, new_candidates.get(), old_candidates.get()));
    });
}

}  // namespace

// The function pointer is cast through a generic function type so that the fast-call signature
// fits the PyCFunction slot; the METH_FASTCALL | METH_KEYWORDS flags tell the interpreter which
// signature it really has. The docstring text before "--" is the text signature that Python shows
// on introspection.
PyMethodDef BENCHMARK_CANDIDATE_BUILDING_FUNCTION = {
    "benchmark_candidate_building",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(benchmark_candidate_building)),
    METH_FASTCALL | METH_KEYWORDS,
    "benchmark_candidate_building(graph_indices, graph_distances, graph_flags, max_candidates)\n--\n\n"
    "Benchmark candidate building from a graph.\n\n"
    "Takes graph indices, distances, and flags, builds candidate sets.\n"
    "Returns tuple of (new_candidates, old_candidates)."};

}  // namespace quelm::binding
