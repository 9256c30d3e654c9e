#pragma once
// Locks that remember a failure. When an exception unwinds through a hold that could
// have left the guarded value half-changed (any mutex hold, an exclusive hold of a
// reader-writer lock), the lock is poisoned for good: every later acquisition fails
// with "<name> poisoned: PoisonError { .. }" after letting go of the lock again. A
// failure under a shared hold changed nothing and poisons nothing.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/internal_failure.hpp"

namespace quelm {

namespace poisonable_detail {

[[noreturn]] inline void fail_poisoned(const char* name) {
    internal_failure(std::string(name) + " poisoned: PoisonError { .. }");
}

// What both locks keep: the lock's text, the mutex, the poison flag and the value.
template <class Mutex, class T>
struct LockState {
    template <class... Args>
    explicit LockState(const char* lock_name, Args&&... args) : name(lock_name), value(std::forward<Args>(args)...) {}

    const char* name;
    Mutex mutex;
    std::atomic<bool> poisoned{false};
    T value;
};

// An exclusive hold: an exception that unwinds through it poisons the lock.
template <class Mutex, class T>
class ExclusiveHold {
public:
    ExclusiveHold(ExclusiveHold&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), unwinding_at_entry_(other.unwinding_at_entry_) {}
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(ExclusiveHold&&) = delete;
    ~ExclusiveHold() {
        if (state_ == nullptr) return;
        if (std::uncaught_exceptions() > unwinding_at_entry_) state_->poisoned.store(true);
        state_->mutex.unlock();
    }

    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

    // Blocks until the mutex is free; fails when it is poisoned.
    static ExclusiveHold acquire(LockState<Mutex, T>& state) {
        state.mutex.lock();
        if (state.poisoned.load()) {
            state.mutex.unlock();
            fail_poisoned(state.name);
        }
        return ExclusiveHold(&state);
    }

private:
    explicit ExclusiveHold(LockState<Mutex, T>* state)
        : state_(state), unwinding_at_entry_(std::uncaught_exceptions()) {}
    LockState<Mutex, T>* state_;
    int unwinding_at_entry_;
};

}  // namespace poisonable_detail

// A mutex over a value of type T. `name` is the lock's text, e.g. "query workspace mutex".
template <class T>
class PoisonableMutex {
public:
    using Guard = poisonable_detail::ExclusiveHold<std::mutex, T>;

    template <class... Args>
    explicit PoisonableMutex(const char* name, Args&&... args) : state_(name, std::forward<Args>(args)...) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Blocks until the mutex is free; fails when it is poisoned.
    Guard lock() { return Guard::acquire(state_); }

    bool is_poisoned() const { return state_.poisoned.load(); }

    // The value without locking, for its owner's constructor and destructor only.
    T& unguarded() { return state_.value; }

private:
    poisonable_detail::LockState<std::mutex, T> state_;
};

// A reader-writer lock over a value of type T. `name` is the lock's text, e.g. "index lock".
template <class T>
class PoisonableRwLock {
public:
    using ExclusiveGuard = poisonable_detail::ExclusiveHold<std::shared_mutex, T>;

    // A shared hold changes nothing, so a failure under it poisons nothing.
    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;
        SharedGuard& operator=(SharedGuard&&) = delete;
        ~SharedGuard() {
            if (state_ != nullptr) state_->mutex.unlock_shared();
        }

        const T& operator*() const { return state_->value; }
        const T* operator->() const { return &state_->value; }

    private:
        friend class PoisonableRwLock;
        explicit SharedGuard(poisonable_detail::LockState<std::shared_mutex, T>* state) : state_(state) {}
        poisonable_detail::LockState<std::shared_mutex, T>* state_;
    };

    template <class... Args>
    explicit PoisonableRwLock(const char* name, Args&&... args) : state_(name, std::forward<Args>(args)...) {}
    PoisonableRwLock(const PoisonableRwLock&) = delete;
    PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

    ExclusiveGuard write() { return ExclusiveGuard::acquire(state_); }

    SharedGuard read() {
        state_.mutex.lock_shared();
        if (state_.poisoned.load()) {
            state_.mutex.unlock_shared();
            poisonable_detail::fail_poisoned(state_.name);
        }
        return SharedGuard(&state_);
    }

    bool is_poisoned() const { return state_.poisoned.load(); }

    T& unguarded() { return state_.value; }

private:
    poisonable_detail::LockState<std::shared_mutex, T> state_;
};

}  // namespace quelm
