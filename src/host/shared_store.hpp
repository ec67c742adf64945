// Working storage that one call at a time reuses, kept for good.
//
// A native kernel keeps its working storage between calls, so that a batch of usual size reuses memory that is
// already mapped instead of faulting in fresh pages each time. While a call runs, that storage holds the call's
// references. A variable of static storage is destroyed by exit() after the interpreter is gone, while a thread
// the runtime holds at exit never finishes its call; and a forked child copies what another thread's call held,
// with the storage still marked taken. So the storage lives on the heap and is never destroyed, and in a forked
// child, storage that a thread other than the forking one had taken is left to leak (its references are the
// parent's call's, and that call never runs in the child) and the child starts with none.
#pragma once
#include <pthread.h>

namespace vorn::host {

namespace detail {
// What every shared store keeps, for the one fork handler that empties them all in a child.
class SharedStoreState {
protected:
    constexpr SharedStoreState() noexcept = default;
    // Listed for the fork handler once, the first time storage is made.
    void list_for_forks() noexcept;

    void *store_ = nullptr;  // made on first use, never destroyed
    pthread_t owner_{};      // the thread whose call has it, while `taken_`
    bool taken_ = false;

private:
    friend void after_fork_in_child() noexcept;
    SharedStoreState *next_ = nullptr;
    bool listed_ = false;
};
}  // namespace detail

// Declared with static storage: `vr::SharedStore<Scratch> shared_scratch;`, trivially destroyed. Taken and given
// back with the interpreter lock held; a call that finds it taken (one started from Python code that another call
// ran, or on another thread while that call runs Python code) uses storage of its own.
template <class Store> class SharedStore : detail::SharedStoreState {
public:
    constexpr SharedStore() noexcept = default;
    SharedStore(const SharedStore &) = delete;
    SharedStore &operator=(const SharedStore &) = delete;

    // The storage, taken for the calling thread's call, or null when a call has it.
    Store *take() {
        if (taken_) return nullptr;
        if (!store_) {
            store_ = new Store();
            list_for_forks();
        }
        taken_ = true;
        owner_ = pthread_self();
        return static_cast<Store *>(store_);
    }

    // Gives back what `take` gave, emptied of references by the call.
    void give_back(Store *taken) noexcept {
        if (taken == store_) taken_ = false;
    }
};

}  // namespace vorn::host
