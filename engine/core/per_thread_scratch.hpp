#pragma once
// Scratch for the bodies of one parallel loop: one value per thread of the pool that
// runs the loop, made the first time that thread needs one and dropped with the store.
// A loop over many rows then allocates at most one value per pool thread (and none for
// a thread that runs no row) instead of one per row. Bodies that run at the same time
// run on different threads, so they never share a value and nothing is locked.
//
// Values are found by the thread's slot in the current arena, which stays the same
// under this_task_arena::isolate. Create the store on the thread that starts the loop,
// in the same pool, so that it has a slot for every thread the loop can run on.
#include <cstddef>
#include <optional>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "core/worker_pool.hpp"

namespace quelm {

template <class T>
class PerThreadScratch {
public:
    PerThreadScratch() : slots_(pool_thread_count()) {}
    PerThreadScratch(const PerThreadScratch&) = delete;
    PerThreadScratch& operator=(const PerThreadScratch&) = delete;

    // Runs use(value) with this thread's value, made by make() on the thread's first
    // use. A thread whose value is already in use further up its own stack (it picked up
    // another body while waiting inside one), or that has no slot, gets a value of its
    // own for this call only: the same answers, just without the reuse.
    template <class Make, class Use>
    decltype(auto) with(Make&& make, Use&& use) {
        const int index = oneapi::tbb::this_task_arena::current_thread_index();
        if (index < 0 || static_cast<std::size_t>(index) >= slots_.size() ||
            slots_[static_cast<std::size_t>(index)].busy) {
            T own = make();
            return use(own);
        }
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        if (!slot.value) slot.value.emplace(make());
        slot.busy = true;
        const Release release{slot.busy};
        return use(*slot.value);
    }

    // The values made so far (each kept until the store goes).
    std::size_t made() const {
        std::size_t n = 0;
        for (const Slot& s : slots_) n += s.value.has_value();
        return n;
    }

private:
    // A line each: a search writes its value's fields (heap lengths) all the time, and
    // neighbouring threads must not invalidate each other's lines.
    struct alignas(64) Slot {
        std::optional<T> value;
        bool busy = false;
    };
    struct Release {
        bool& busy;
        ~Release() { busy = false; }
    };

    std::vector<Slot> slots_;
};

}  // namespace quelm
