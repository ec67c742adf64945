// asyncio helpers for C++ coroutines: gathering, locks and `async with`.
#pragma once
#include <exception>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/coro.hpp"
#include "host/errors.hpp"

namespace vorn::host {
namespace nb = nanobind;

// `await asyncio.gather(*awaitables)` through the `asyncio` the calling module binds (`imports.asyncio.get()`),
// so a patch of the module's name reaches it: results in input order; the first failure in time propagates
// and the others go on uncancelled. Once started, only the gathering future holds the awaitables, where the
// collector sees them.
Task<nb::object> gather(nb::object asyncio, std::vector<nb::object> awaitables);

// Holds an acquired `asyncio.Lock` and releases it on every exit, failures and cancellation included.
// Declared in a coroutine body (`vr::LockGuard guard = co_await vr::acquire(lock);`): the lock is shown
// to the collector as a `Held` local is, while the body waits with it.
class LockGuard {
public:
    LockGuard() = default;
    explicit LockGuard(nb::object lock) : lock_(std::move(lock)) {}
    LockGuard(LockGuard &&other) noexcept = default;
    LockGuard &operator=(LockGuard &&) = delete;
    ~LockGuard() noexcept(false);  // releasing runs Python code, which may end the thread

private:
    Held<nb::object> lock_;
};
Task<LockGuard> acquire(nb::object lock);

// `async with manager as value: return await body(value)`; `__aexit__` is always awaited, with the
// failure of the body when there is one, and may suppress it (the result is then None).
// What it keeps across its awaits is shown to the collector (see `Held`).
template <class Body> Task<nb::object> async_with(Held<nb::object> manager, Body body) {
    nb::handle type = manager.type();
    Held<nb::object> exit = type.attr("__aexit__");
    Held<nb::object> value = co_await type.attr("__aenter__")(manager);
    std::exception_ptr failure;
    Held<nb::object> result;
    try {
        result = co_await body(value);
    } catch (...) {
        pass_forced_unwind();
        failure = std::current_exception();
    }
    if (!failure) {
        co_await exit(manager, nb::none(), nb::none(), nb::none());
        co_return result;
    }
    nb::object error = exception_object(failure);
    nb::object traceback = nb::steal(PyException_GetTraceback(error.ptr()));
    if (!traceback) traceback = nb::none();
    // The call is made apart from the co_await: gcc 12 destroys a conditional's temporary inside a co_await
    // expression twice, which released the traceback once too often.
    nb::object exiting = exit(manager, error.type(), error, traceback);
    nb::object suppress = co_await exiting;
    if (!truthy(suppress)) std::rethrow_exception(failure);
    co_return nb::none();
}

}  // namespace vorn::host
