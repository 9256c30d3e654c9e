// build_stats and storage_info(): dicts with fixed keys in a fixed order, read from the
// backend on the calling thread with the interpreter lock held; neither prepares.
#include <cstdint>
#include <vector>

#include "exception_mapping.hpp"
#include "member_support.hpp"
#include "quelm_methods.hpp"

namespace quelm::binding {

namespace {

// PyDict_SetItemString takes its own reference, so the caller's OwnedRef still drops its own; a
// failed insertion becomes a C++ exception.
void set_item(const OwnedRef& dict, const char* key, const OwnedRef& value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) throw_current_python_error();
}

OwnedRef float_value(double value) { return OwnedRef::checked(PyFloat_FromDouble(value)); }

OwnedRef int_value(std::uint64_t value) { return OwnedRef::checked(PyLong_FromUnsignedLongLong(value)); }

// Builds a list of values.size() slots and fills each with make(value).
template <class T, class Make>
OwnedRef list_of(const std::vector<T>& values, Make&& make) {
    OwnedRef list = OwnedRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(values[i]).release());
    return list;
}

OwnedRef float_list(const std::vector<double>& values) { return list_of(values, float_value); }

// The member pointer picks one field from every phase entry, so each column is as long as
// candidate_phases.
OwnedRef phase_column(const std::vector<CandidatePhaseTimes>& phases, double CandidatePhaseTimes::*field) {
    return list_of(phases, [&](const CandidatePhaseTimes& times) { return float_value(times.*field); });
}

// ((forest + leaf initialisation) + sum of candidate times) + sum of update times, each
// sum accumulated from 0 in iteration order.
double nn_descent_total(const NNDescentStats& stats) {
    double candidate_sum = 0.0;
    for (double seconds : stats.candidate_seconds) candidate_sum += seconds;
    double update_sum = 0.0;
    for (double seconds : stats.update_seconds) update_sum += seconds;
    // With forest 1.0, leaf 0.5, candidates {2, 3} and updates {1}, this gives (1.5 + 5) + 1 =
    // 7.5.
    return ((stats.forest_seconds + stats.leaf_initialization_seconds) + candidate_sum) + update_sum;
}

}  // namespace

PyObject* quelm_get_build_stats(PyObject* self, void*) {
    return guarded_entry([&] {
        // build_stats returns by value, so `nn` refers into this local copy for the rest of the
        // call.
        const BuildStats stats = handle_of(self).backend->build_stats();
        const NNDescentStats& nn = stats.nn_descent_stats;

        OwnedRef dict = OwnedRef::checked(PyDict_New());
        set_item(dict, "forest_seconds", float_value(nn.forest_seconds));
        set_item(dict, "leaf_initialization_seconds", float_value(nn.leaf_initialization_seconds));
        set_item(dict, "candidate_seconds", float_list(nn.candidate_seconds));
        set_item(dict, "update_seconds", float_list(nn.update_seconds));

        // The phases become one dict of five parallel lists, one list per field.
        OwnedRef phases = OwnedRef::checked(PyDict_New());
        set_item(phases, "initialization", phase_column(nn.candidate_phases, &CandidatePhaseTimes::initialization));
        set_item(phases, "forward", phase_column(nn.candidate_phases, &CandidatePhaseTimes::forward));
        set_item(phases, "reverse", phase_column(nn.candidate_phases, &CandidatePhaseTimes::reverse));
        set_item(phases, "mark", phase_column(nn.candidate_phases, &CandidatePhaseTimes::mark));
        set_item(phases, "release", phase_column(nn.candidate_phases, &CandidatePhaseTimes::release));
        // The outer dict takes its own reference; the local `phases` is dropped on return.
        set_item(dict, "candidate_phases", phases);

        set_item(dict, "update_generation_seconds", float_list(nn.update_generation_seconds));
        set_item(dict, "update_application_seconds", float_list(nn.update_application_seconds));
        // Update counts are unsigned integers, not floats.
        set_item(dict, "updates", list_of(nn.updates, int_value));
        // Derived from the stored times rather than read from the backend.
        set_item(dict, "nn_descent_seconds", float_value(nn_descent_total(nn)));
        set_item(dict, "sort_seconds", float_value(stats.sort_seconds));
        set_item(dict, "distance_correction_seconds", float_value(stats.distance_correction_seconds));
        set_item(dict, "raw_graph_seconds", float_value(stats.raw_graph_seconds));
        set_item(dict, "search_graph_seconds", float_value(stats.search_graph_seconds));
        set_item(dict, "layout_seconds", float_value(stats.layout_seconds));
        set_item(dict, "total_seconds", float_value(stats.total_seconds));
        return dict;
    });
}

PyObject* quelm_storage_info(PyObject* self, PyObject*) {
    return guarded_entry([&] {
        IndexHandle& handle = handle_of(self);
        IndexBackend& backend = *handle.backend;
        const StorageSummary summary = backend.storage_summary();

        OwnedRef dict = OwnedRef::checked(PyDict_New());
        set_item(dict, "encoding", OwnedRef::checked(PyUnicode_FromString(summary.encoding)));
        // graph_only is the negation of search_enabled; the boolean singletons are wrapped with
        // borrow, as nothing is created.
        set_item(dict, "graph_only", OwnedRef::borrow(backend.search_enabled() ? Py_False : Py_True));
        // The sum of the two fields that follow; a graph-only backend fills them with 4 bytes per
        // neighbor index and per distance.
        set_item(dict, "graph_bytes", int_value(summary.code_bytes + summary.metadata_bytes));
        set_item(dict, "code_bytes", int_value(summary.code_bytes));
        set_item(dict, "metadata_bytes", int_value(summary.metadata_bytes));
        set_item(dict, "retained_fp32_bytes", int_value(summary.retained_fp32_bytes));
        set_item(dict, "encode_seconds", float_value(summary.encode_seconds));

        const TreeStorage trees = backend.tree_storage();
        set_item(dict, "tree_code_bytes", int_value(trees.tree_code_bytes));
        set_item(dict, "tree_scale_bytes", int_value(trees.tree_scale_bytes));
        set_item(dict, "tree_offset_bytes", int_value(trees.tree_offset_bytes));
        set_item(dict, "tree_topology_bytes", int_value(trees.tree_topology_bytes));
        set_item(dict, "hypothetical_releasable_fp32_tree_bytes",
                 int_value(trees.hypothetical_releasable_fp32_tree_bytes));
        set_item(dict, "released_fp32_tree_bytes", int_value(trees.released_fp32_tree_bytes));

        set_item(dict, "released_fp32_data_bytes", int_value(backend.released_fp32_data_bytes()));
        // Kept in a local so the same figure feeds both its own key and allocated_bytes.
        const std::uint64_t topology = backend.retained_fp32_tree_topology_bytes();
        set_item(dict, "retained_fp32_tree_topology_bytes", int_value(topology));

        // Released and hypothetical figures are not held, so they are not counted.
        const std::uint64_t allocated = trees.tree_code_bytes + trees.tree_scale_bytes + trees.tree_offset_bytes +
                                        summary.code_bytes + summary.metadata_bytes + summary.retained_fp32_bytes +
                                        trees.tree_topology_bytes + topology;
        set_item(dict, "allocated_bytes", int_value(allocated));
        // IEEE division: +inf or NaN for an index of no points.
        set_item(dict, "bytes_per_vector",
                 float_value(static_cast<double>(allocated) / static_cast<double>(handle.n_points)));
        return dict;
    });
}

}  // namespace quelm::binding
