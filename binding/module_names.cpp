/*
 * Registers public module names and builtin functions, keeping __all__ in step with each addition.
 */
#include "module_names.hpp"

#include "python_error.hpp"

namespace quelm::binding {

void add_module_name(PyObject* module, const char* name, const OwnedRef& value) {
    OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
    // An AttributeError only means no __all__ exists yet; any other lookup error is rethrown, and
    // the new empty list is stored before use.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current_python_error();
        PyErr_Clear();
        all = OwnedRef::checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_current_python_error();
    }
    if (!PyList_Check(all.get())) throw PythonError::type_error("the module's __all__ is not a list");
    OwnedRef text = OwnedRef::checked(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) throw_current_python_error();
    if (PyObject_SetAttr(module, text.get(), value.get()) < 0) throw_current_python_error();
}

void add_module_function(PyObject* module, PyMethodDef& definition) {
    OwnedRef module_name = OwnedRef::checked(PyModule_GetNameObject(module));
    // Binds the function with the module as its self and the module's name as its __module__.
    OwnedRef function = OwnedRef::checked(PyCFunction_NewEx(&definition, module, module_name.get()));
    add_module_name(module, definition.ml_name, function);
}

}  // namespace quelm::binding
