#pragma once
// Releases the interpreter lock for a scope of engine work and takes it back when the
// scope ends, also when it ends by an exception, so every failure reaches the entry
// guard with the lock held again. Inside the scope, touch no Python object: no
// OwnedRef may be created, copied or destroyed there.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quelm::binding {

class ReleaseInterpreterLock {
public:
    ReleaseInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseInterpreterLock() { PyEval_RestoreThread(state_); }
    ReleaseInterpreterLock(const ReleaseInterpreterLock&) = delete;
    ReleaseInterpreterLock& operator=(const ReleaseInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its result.
template <class Work>
decltype(auto) run_without_interpreter_lock(Work&& work) {
    ReleaseInterpreterLock released;
    return std::forward<Work>(work)();
}

}  // namespace quelm::binding
