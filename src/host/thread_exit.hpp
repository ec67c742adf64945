// How library code behaves while CPython ends the thread it runs on.
//
// When the interpreter shuts down, CPython 3.13 ends a daemon thread that asks for the interpreter lock again
// with pthread_exit, which unwinds the thread's stack as a foreign exception (`abi::__forced_unwind`) up to the
// thread's start. Our frames on that stack see it as an exception that no handler may keep: a handler that
// ends without rethrowing it makes glibc abort the process. It unwinds with the thread already detached from
// the interpreter, so the cleanup it runs must not reach Python: no call, no error indicator, no object freed.
//
// Every object a frame of ours holds would have to keep to that, down to a plain `nb::object` that owns the
// last reference to a list, whose freeing without a thread state is a fatal error. So a thread that runs
// library code is first guarded (`guard_thread_exit`): while the runtime finalizes, the unwind stops before
// its first frame and the thread waits there until the process ends, as CPython 3.14 holds such threads. The
// rules below are for a thread the guard could not reach.
#pragma once
#include <Python.h>

#include <cstdint>
#include <exception>

namespace vorn::host {

// The first statement of every catch-all in the library, `catch (...) { vr::pass_forced_unwind(); ... }`,
// and of the coroutine promise's handler. A forced unwind is the one exception a catch-all sees that has no
// exception_ptr (it is foreign to C++): it is rethrown, untouched; any other comes through. (A handler for
// `abi::__forced_unwind &` would bind a reference to the null object the runtime hands out for it.) A test
// fails every catch-all that does not start so.
inline void pass_forced_unwind() {
    if (!std::current_exception()) throw;
}

// True while this thread holds no Python thread state. Library code runs so only in the cleanup of a forced
// unwind (CPython detaches the thread before it decides to end it): a destructor that lets go of Python
// objects or calls Python checks this first and then leaves what it holds to leak, as C code on the same
// stack leaks what it held.
inline bool thread_detached() noexcept { return PyThreadState_GetUnchecked() == nullptr; }

namespace detail {
// What library code knows of the running thread, learnt when the thread is first guarded. It lives and dies with
// the thread: a new thread starts with it all zero, even on the stack of one that ended.
struct ThreadRecord {
    bool guarded;
    // The lowest address a call of ours may reach on the thread's stack, with room left below it for raising the
    // error and for CPython's own frames, and the lowest address of that stack; both zero when it is unknown.
    std::uintptr_t stack_floor;
    std::uintptr_t stack_base;
};
// Initial-exec: reading it is one load from the thread's own block, where the general model costs a call on every
// library call (the record takes a few bytes of the static block glibc keeps for libraries loaded later).
extern __thread ThreadRecord thread_record __attribute__((tls_model("initial-exec")));
void install_thread_guard() noexcept;
}  // namespace detail

// Makes sure the running thread is guarded; the first call on a thread installs the guard. Called where Python
// enters library code: a function's call, a coroutine's step, a coroutine's frame destroyed, the extension's
// initialisation.
inline void guard_thread_exit() noexcept {
    if (!detail::thread_record.guarded) [[unlikely]]
        detail::install_thread_guard();
}

// Whether a frame at `here`, on a guarded thread, lies below the stack floor of the thread. A frame below the whole
// stack runs on another stack (a coroutine library's), whose bounds are not ours to know: it is not checked.
inline bool below_stack_floor(std::uintptr_t here) noexcept {
    const detail::ThreadRecord &record = detail::thread_record;
    return here < record.stack_floor && here >= record.stack_base;
}

}  // namespace vorn::host
