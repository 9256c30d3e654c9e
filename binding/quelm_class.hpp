#pragma once
// The class QUELM: a static type named "QUELM", not subclassable, without instance
// dict or weak references, constructed only through __new__.
#include <Python.h>

namespace quelm::binding {

// The type object, made ready on first use (lock held); the same object afterwards.
// Throws PythonError when the interpreter cannot make it ready.
PyTypeObject* quelm_type();

// The class doc with the constructor's text signature in front, built once.
const char* quelm_class_doc();

}  // namespace quelm::binding
