#include "host/shared_store.hpp"

namespace vorn::host {

namespace detail {
namespace {
SharedStoreState *listed = nullptr;  // every shared store that has made its storage; plain data
}  // namespace

// Runs in a forked child, before anything else there: touches no Python object, and allocates nothing (the next
// call makes fresh storage).
void after_fork_in_child() noexcept {
    const pthread_t forking = pthread_self();  // the parent's forking thread, the child's only one
    for (SharedStoreState *state = listed; state; state = state->next_) {
        if (state->taken_ && !pthread_equal(state->owner_, forking)) {
            state->store_ = nullptr;
            state->taken_ = false;
        }
    }
}

void SharedStoreState::list_for_forks() noexcept {
    if (listed_) return;
    listed_ = true;
    next_ = listed;
    listed = this;
    // Once for the process, with the interpreter lock held, as every store is first made.
    static const bool handler_installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)handler_installed;
}
}  // namespace detail

}  // namespace vorn::host
