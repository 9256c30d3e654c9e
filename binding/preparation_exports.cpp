// prepare(), is_prepared, search_graph, neighbor_graph and export_search_tree(). The
// members that touch the search structures run without the interpreter lock in the
// object's pool; is_prepared and neighbor_graph only read, on the calling thread.
#include <optional>
#include <utility>

#include "exception_mapping.hpp"
#include "member_support.hpp"
#include "quelm_methods.hpp"
#include "result_arrays.hpp"

namespace quelm::binding {

namespace {

// Message of the ValueError that export_search_tree raises when the backend has no tree to give.
constexpr const char* NO_SEARCH_TREE_TEXT = "no retained search tree is available";

// What the search_graph work returns across the pool: plain C++ data with no Python object in it,
// so it can be produced while the interpreter lock is released and turned into arrays only
// afterwards.
struct GraphExport {
    SearchGraph graph;
    float floor = 0.0f;
};

}  // namespace

// Builds the search structures in the object's pool and returns None; require_search_enabled runs
// first, so whatever it throws is raised before any backend work starts.
PyObject* quelm_prepare(PyObject* self, PyObject*) {
    return guarded_entry([&] {
        IndexHandle& handle = handle_of(self);
        require_search_enabled(handle);
        IndexBackend& backend = *handle.backend;
        run_backend_work(handle, [&] { backend.prepare(); });
        return OwnedRef::borrow(Py_None);
    });
}

// Reads the flag on the calling thread without going through the pool, and returns a new reference
// to True or False.
PyObject* quelm_get_is_prepared(PyObject* self, void*) {
    return guarded_entry([&] {
        return OwnedRef::borrow(handle_of(self).backend->is_prepared() ? Py_True : Py_False);
    });
}

PyObject* quelm_get_search_graph(PyObject* self, void*) {
    return guarded_entry([&] {
        IndexHandle& handle = handle_of(self);
        require_search_enabled(handle);
        IndexBackend& backend = *handle.backend;
        GraphExport exported = run_backend_work(handle, [&] {
            GraphExport out;
            out.graph = backend.search_graph();
            out.floor = backend.distance_floor();
            return out;
        });
        // The arrays are created only after run_backend_work has returned, back on the calling
        // thread, because creating them makes Python objects.
        OwnedRef offsets = int32_array(std::move(exported.graph.row_offsets));
        OwnedRef neighbors = int32_array(std::move(exported.graph.neighbors));
        OwnedRef floor = OwnedRef::checked(PyFloat_FromDouble(static_cast<double>(exported.floor)));
        // A tuple (row_offsets, neighbors, floor); PyTuple_Pack takes its own references, so each
        // OwnedRef still drops its own on return.
        return OwnedRef::checked(PyTuple_Pack(3, offsets.get(), neighbors.get(), floor.get()));
    });
}

PyObject* quelm_get_neighbor_graph(PyObject* self, void*) {
    return guarded_entry([&] {
        IndexHandle& handle = handle_of(self);
        // The backend gives flat arrays that are cut into one row per point, so 1000 points with
        // 30 neighbours give two 1000 x 30 arrays.
        NeighborArrays graph = handle.backend->neighbor_graph();
        OwnedRef ids = int32_array(std::move(graph.ids));
        OwnedRef distances = float32_array(std::move(graph.distances));
        OwnedRef indices = reshape_rows(ids, handle.n_points, handle.n_neighbors);
        OwnedRef distance_rows = reshape_rows(distances, handle.n_points, handle.n_neighbors);
        return OwnedRef::checked(PyTuple_Pack(2, indices.get(), distance_rows.get()));
    });
}

PyObject* quelm_export_search_tree(PyObject* self, PyObject*) {
    return guarded_entry([&] {
        IndexHandle& handle = handle_of(self);
        require_search_enabled(handle);
        IndexBackend& backend = *handle.backend;
        std::optional<FlatTree> tree = run_backend_work(handle, [&] { return backend.export_search_tree(); });
        // A missing tree is reported as a ValueError, never returned as None.
        if (!tree) throw PythonError::value_error(NO_SEARCH_TREE_TEXT);

        const std::uint64_t nodes = tree->node_count;
        // Hyperplanes become node_count rows of dim values and children node_count rows of two
        // ids; offsets and leaf_indices stay one-dimensional.
        OwnedRef hyperplanes = reshape_rows(float32_array(std::move(tree->hyperplanes)), nodes, tree->dim);
        OwnedRef offsets = float32_array(std::move(tree->offsets));
        OwnedRef child_rows = reshape_rows(int32_pair_array(std::move(tree->children)), nodes, 2);
        OwnedRef leaves = int32_array(std::move(tree->leaf_indices));
        return OwnedRef::checked(
            PyTuple_Pack(4, hyperplanes.get(), offsets.get(), child_rows.get(), leaves.get()));
    });
}

}  // namespace quelm::binding
