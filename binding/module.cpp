// Module creation. Grows as the class and the functions arrive.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.1.0"); }

PyMethodDef module_methods[] = {
    {"version", version, METH_NOARGS, "Return the quelm version."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quelm", "The quelm Python module.", -1, module_methods};

}  // namespace

PyMODINIT_FUNC PyInit_quelm() { return PyModule_Create(&module_def); }
