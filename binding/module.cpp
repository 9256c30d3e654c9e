// The module's one exported function. The module object is created once per process
// and handed out again on every later initialisation (a re-import after removal from
// sys.modules gets the same object); a second interpreter is refused, since the
// module keeps process-wide objects that belong to the first one.
#include <cstdint>
#include <optional>

#include "benchmark_functions.hpp"
#include "core/worker_pool.hpp"
#include "exception_mapping.hpp"
#include "info_functions.hpp"
#include "module_names.hpp"
#include "named_distances.hpp"
#include "owned_ref.hpp"
#include "python_error.hpp"
#include "quelm_class.hpp"

namespace quelm::binding {

namespace {

// Process-wide, filled under the interpreter lock during initialisation, never released.
std::optional<std::int64_t> first_interpreter_id;
PyObject* created_module = nullptr;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quelm",                     // m_name
    "The quelm Python module.",  // m_doc
    0,                           // m_size: no per-module state
    nullptr,                     // m_methods: functions are added by the module body
    nullptr,                     // m_slots
    nullptr,                     // m_traverse
    nullptr,                     // m_clear
    nullptr,                     // m_free
};

// Fills a new module; every public name goes through add_module_name so that __all__
// follows the order of addition. The class QUELM is added right after named_distances,
// the benchmark functions after simd_info.
void module_body(PyObject* module) {
    add_module_name(module, "named_distances", make_named_distances());
    add_module_name(module, "QUELM", OwnedRef::borrow(reinterpret_cast<PyObject*>(quelm_type())));
    add_module_function(module, VERSION_FUNCTION);
    add_module_function(module, SIMD_INFO_FUNCTION);
    add_module_function(module, BENCHMARK_HEAP_PUSH_FUNCTION);
    add_module_function(module, BENCHMARK_CANDIDATE_BUILDING_FUNCTION);
    add_module_function(module, BENCHMARK_DISTANCES_FUNCTION);
    add_module_function(module, BENCHMARK_QUANTIZED_DISTANCES_U8_FUNCTION);
    add_module_function(module, BENCHMARK_QUANTIZED_ANGULAR_I8_FUNCTION);
}

OwnedRef initialise() {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id < 0) throw_current_python_error();
    if (!first_interpreter_id) first_interpreter_id = interpreter_id;
    if (*first_interpreter_id != interpreter_id)
        throw PythonError(PyExc_ImportError,
                          "the quelm module does not support subinterpreters: it can be imported "
                          "only in the interpreter that imported it first");
    if (created_module != nullptr) return OwnedRef::borrow(created_module);

    // Before the first parallel loop of the process, so that every private pool,
    // however large, gets all its threads.
    lift_worker_thread_limit();
    OwnedRef module = OwnedRef::checked(PyModule_Create(&module_definition));
    module_body(module.get());
    created_module = module.new_reference();
    return module;
}

}  // namespace

}  // namespace quelm::binding

PyMODINIT_FUNC PyInit_quelm() { return quelm::binding::guarded_entry(quelm::binding::initialise); }
