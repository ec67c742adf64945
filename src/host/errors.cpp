#include "host/errors.hpp"

#include <new>
#include <typeinfo>
#include <stdexcept>

namespace vorn::host {

namespace {

constexpr const char *not_an_exception_message = "exceptions must derive from BaseException";
constexpr const char *not_a_cause_message = "exception causes must derive from BaseException";
// A handler given no failure at all (a null exception_ptr, which C++ may not rethrow) is its caller's fault: the
// entries below treat it as a SystemError that says so.
constexpr const char *no_failure_message = "a handler ran without a failure: nothing was caught";

// What `raise value` raises: an exception class is called with no arguments, and anything that is neither
// a class nor an instance of one is a TypeError. The interpreter's own raise takes an instance only.
nb::object raisable(nb::handle value, const char *message) {
    if (PyExceptionInstance_Check(value.ptr())) return nb::borrow(value);
    if (!PyExceptionClass_Check(value.ptr())) {
        PyErr_SetString(PyExc_TypeError, message);
        throw nb::python_error();
    }
    nb::object instance = checked(PyObject_CallNoArgs(value.ptr()));
    if (!PyExceptionInstance_Check(instance.ptr())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                     value.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(instance.ptr())));
        throw nb::python_error();
    }
    return instance;
}

}  // namespace

void raise(nb::handle exception) {
    PyErr_SetRaisedException(raisable(exception, not_an_exception_message).release().ptr());
    throw nb::python_error();
}

void raise(nb::handle type, std::string_view message) {
    nb::object exception = type(nb::str(message.data(), message.size()));
    raise(exception);
}

void raise_from(nb::handle exception, nb::handle cause) {
    nb::object raised = raisable(exception, not_an_exception_message);
    if (cause.is_none()) {
        PyException_SetCause(raised.ptr(), Py_NewRef(Py_None));
    } else {
        nb::object reason = raisable(cause, not_a_cause_message);
        PyException_SetCause(raised.ptr(), Py_NewRef(reason.ptr()));
        PyException_SetContext(raised.ptr(), reason.release().ptr());
    }
    raise(raised);
}

void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }

void restore(std::exception_ptr error) noexcept {
    if (!error) {
        PyErr_SetString(PyExc_SystemError, no_failure_message);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        // Not consuming: the same failure may be raised again from its exception_ptr.
        if (e.value()) PyErr_SetRaisedException(Py_NewRef(e.value().ptr()));
        else PyErr_SetString(PyExc_SystemError, "Python error already consumed");
    } catch (nb::builtin_exception &e) {
        PyObject *kind = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: kind = PyExc_StopIteration; break;
            case nb::exception_type::index_error: kind = PyExc_IndexError; break;
            case nb::exception_type::key_error: kind = PyExc_KeyError; break;
            case nb::exception_type::value_error: kind = PyExc_ValueError; break;
            case nb::exception_type::type_error: kind = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: kind = PyExc_BufferError; break;
            case nb::exception_type::import_error: kind = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: kind = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(kind, e.what());
    } catch (std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        pass_forced_unwind();
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

nb::object exception_object(std::exception_ptr error) {
    restore(error);
    return nb::steal(PyErr_GetRaisedException());
}

bool is_absorbable(std::exception_ptr error) {
    if (!error) return true;  // the SystemError it stands for is an Exception
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        return e.matches(PyExc_Exception);
    } catch (...) {
        pass_forced_unwind();
        return true;
    }
}

nb::object absorb(std::exception_ptr error) {
    if (!is_absorbable(error)) std::rethrow_exception(error);
    return exception_object(error);
}

}  // namespace vorn::host
