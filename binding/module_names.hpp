#pragma once
// Adding a public name to the module: the name is appended to the module's `__all__`
// (created as an empty list by the first addition), then set as the attribute, so
// `__all__` always lists exactly what the module body added, in the order added.
#include "owned_ref.hpp"

namespace quelm::binding {

// Throws PythonError when the interpreter fails.
void add_module_name(PyObject* module, const char* name, const OwnedRef& value);

// A builtin function bound to the module from its method definition (name, calling
// form, doc with text signature), added under its own name. `definition` must live for
// the whole process.
void add_module_function(PyObject* module, PyMethodDef& definition);

}  // namespace quelm::binding
