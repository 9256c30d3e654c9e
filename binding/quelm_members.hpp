#pragma once
// The QUELM class's methods and getters. The class registration takes its tables from
// here; each table ends with the all-zero sentinel CPython expects.
#include <Python.h>

namespace quelm::binding {

PyMethodDef* quelm_method_table();
PyGetSetDef* quelm_getset_table();

}  // namespace quelm::binding
