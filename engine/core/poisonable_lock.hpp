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

}  // namespace poisonable_detail

// A mutex over a value of type T. `name` is the lock's text, e.g. "query workspace mutex".
template <class T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_entry_(other.unwinding_at_entry_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > unwinding_at_entry_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* owner) : owner_(owner), unwinding_at_entry_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        int unwinding_at_entry_;
    };

    template <class... Args>
    explicit PoisonableMutex(const char* name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Blocks until the mutex is free; fails when it is poisoned.
    Guard lock() {
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            poisonable_detail::fail_poisoned(name_);
        }
        return Guard(this);
    }

    bool is_poisoned() const { return poisoned_.load(); }

    // The value without locking, for its owner's constructor and destructor only.
    T& unguarded() { return value_; }

private:
    const char* name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// A reader-writer lock over a value of type T. `name` is the lock's text, e.g. "index lock".
template <class T>
class PoisonableRwLock {
public:
    class ExclusiveGuard {
    public:
        ExclusiveGuard(ExclusiveGuard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_entry_(other.unwinding_at_entry_) {}
        ExclusiveGuard(const ExclusiveGuard&) = delete;
        ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
        ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
        ~ExclusiveGuard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > unwinding_at_entry_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonableRwLock;
        explicit ExclusiveGuard(PoisonableRwLock* owner)
            : owner_(owner), unwinding_at_entry_(std::uncaught_exceptions()) {}
        PoisonableRwLock* owner_;
        int unwinding_at_entry_;
    };

    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;
        SharedGuard& operator=(SharedGuard&&) = delete;
        ~SharedGuard() {
            if (owner_ != nullptr) owner_->mutex_.unlock_shared();
        }

        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonableRwLock;
        explicit SharedGuard(PoisonableRwLock* owner) : owner_(owner) {}
        PoisonableRwLock* owner_;
    };

    template <class... Args>
    explicit PoisonableRwLock(const char* name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}
    PoisonableRwLock(const PoisonableRwLock&) = delete;
    PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

    ExclusiveGuard write() {
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            poisonable_detail::fail_poisoned(name_);
        }
        return ExclusiveGuard(this);
    }

    SharedGuard read() {
        mutex_.lock_shared();
        if (poisoned_.load()) {
            mutex_.unlock_shared();
            poisonable_detail::fail_poisoned(name_);
        }
        return SharedGuard(this);
    }

    bool is_poisoned() const { return poisoned_.load(); }

    T& unguarded() { return value_; }

private:
    const char* name_;
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace quelm
