#include "host/thread_exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>

// glibc's cleanup records of old, still exported (and the default version since 2.34), no longer declared.
// pthread_exit's unwind runs a record's handler as it reaches the first frame whose stack lies beyond the
// record's address, reckoned from the top of the thread's stack; a record on the heap, outside that stack,
// counts as passed at the very first frame, so its handler runs before any frame's cleanup, which the C++ form
// of `pthread_cleanup_push` (a destructor like any other) cannot do.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer *record, void (*handler)(void *), void *argument);
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer *record, int execute);

namespace vorn::host {
namespace {

// Only the runtime's finalization ends a thread this way (a subinterpreter's, or a thread's own pthread_exit,
// unwinds as before). The frames of the thread stay as they are, every object they hold kept, until the
// process exits; the interpreter no longer waits for a daemon thread by then.
void hold_ended_thread(void *) {
    if (!Py_IsFinalizing()) return;
    for (;;) pause();
}

// Takes the record off when the thread ends normally, so a later thread on the same descriptor never finds it.
struct Guard {
    _pthread_cleanup_buffer *record = nullptr;
    ~Guard() {
        if (!record) return;
        _pthread_cleanup_pop(record, 0);
        delete record;
    }
};

// Room below the stack floor: enough for raising RecursionError and for the C frames CPython runs meanwhile.
constexpr std::size_t stack_headroom = 256 * 1024;

void record_stack_bounds(detail::ThreadRecord &record) noexcept {
    void *base = nullptr;
    std::size_t size = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0 && base) {
        record.stack_base = reinterpret_cast<std::uintptr_t>(base);
        record.stack_floor = record.stack_base + std::min(size / 4, stack_headroom);
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace

__thread detail::ThreadRecord detail::thread_record = {};

void detail::install_thread_guard() noexcept {
    thread_record.guarded = true;
    record_stack_bounds(thread_record);
    thread_local Guard guard;
    guard.record = new (std::nothrow) _pthread_cleanup_buffer();
    if (guard.record) _pthread_cleanup_push(guard.record, hold_ended_thread, nullptr);
}

}  // namespace vorn::host
