// Raising Python exceptions from C++ and turning C++ failures back into Python ones.
#pragma once
#include <exception>
#include <string_view>

#include <nanobind/nanobind.h>

#include "host/thread_exit.hpp"  // pass_forced_unwind, the first statement of every catch-all

namespace vorn::host {
namespace nb = nanobind;

// The one check for C-API results: takes ownership of `new_reference` (a C-API call's new reference),
// raising the pending Python error when it is null.
inline nb::object checked(PyObject *new_reference) {
    if (!new_reference) throw nb::python_error();
    return nb::steal(new_reference);
}
// The same for the C API's int results, where -1 means a Python error is pending.
inline int check(int status) {
    if (status == -1 && PyErr_Occurred()) throw nb::python_error();
    return status;
}

// Raises an already built exception object.
[[noreturn]] void raise(nb::handle exception);
// Raises `type(message)`: the type is called, so library error classes run their own constructors.
[[noreturn]] void raise(nb::handle type, std::string_view message);
// `raise exception from cause`, with the context set as Python sets it inside a handler.
[[noreturn]] void raise_from(nb::handle exception, nb::handle cause);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);

// The Python exception object that `error` carries or stands for (C++ errors become RuntimeError,
// MemoryError, ...). Never returns a null object. Here and below, a null `error` (nothing was caught) stands for a
// SystemError saying so, rather than being rethrown, which C++ leaves undefined.
nb::object exception_object(std::exception_ptr error);
// Leaves the Python error indicator set for `error`; for functions that return NULL to Python.
void restore(std::exception_ptr error) noexcept;
// Calls `fn` with the Python error indicator saved and restored around it; failures inside are
// reported as unraisable. For destructors and finalizers that must call Python. Not noexcept: a forced
// unwind that starts in `fn`'s Python code goes on; on a thread being ended, `fn` is not called at all.
template <class F> void call_preserving_error(F &&fn, PyObject *context) {
    if (thread_detached()) return;
    PyObject *saved = PyErr_GetRaisedException();
    try {
        fn();
    } catch (nb::python_error &e) {
        e.restore();
        PyErr_WriteUnraisable(context);
    } catch (...) {
        pass_forced_unwind();
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in cleanup");
        PyErr_WriteUnraisable(context);
    }
    PyErr_SetRaisedException(saved);
}

// True when the failure is an `Exception` (so a handler may absorb it): cancellation, GeneratorExit,
// KeyboardInterrupt and SystemExit never are.
bool is_absorbable(std::exception_ptr error);
// For handlers that absorb failures: returns the Python exception object of an absorbable failure and
// rethrows every other one.
nb::object absorb(std::exception_ptr error);

}  // namespace vorn::host
