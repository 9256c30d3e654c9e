/*
 * Builds the named_distances dict from the metric alias table.
 */
#include "named_distances.hpp"

#include "distance/metric_code.hpp"
#include "python_error.hpp"

namespace quelm::binding {

OwnedRef make_named_distances() {
    OwnedRef names = OwnedRef::checked(PyDict_New());
    for (const MetricAlias& row : METRIC_ALIAS_TABLE) {
        OwnedRef key = OwnedRef::checked(
            PyUnicode_FromStringAndSize(row.name.data(), static_cast<Py_ssize_t>(row.name.size())));
        // Every key maps to True; a repeated alias just overwrites its key.
        if (PyDict_SetItem(names.get(), key.get(), Py_True) < 0) throw_current_python_error();
    }
    return names;
}

}  // namespace quelm::binding
