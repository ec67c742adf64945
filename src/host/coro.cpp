#include "host/coro.hpp"

#include <new>

#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/unnested_free.hpp"

namespace vorn::host {

size_t detail::live_frames = 0;

HeldNode *&detail::running_list() noexcept {
    // Per thread: a frame keeps running across the calls into Python during which another thread may run
    // frames of its own.
    thread_local HeldNode *list = nullptr;
    return list;
}

HeldNode::HeldNode(HeldNode *list) noexcept : prev(this), next(this) { link(list); }

HeldNode::HeldNode() noexcept : HeldNode(detail::running_list()) {}

HeldNode::HeldNode(Beside, HeldNode &other) noexcept : prev(&other), next(other.next) {
    next->prev = this;
    other.next = this;
}

namespace {

// Makes `list` the running one for as long as it lives, then puts the one before back: a frame run from
// inside another frame's call into Python leaves that frame's list running when it returns.
class RunningList {
public:
    explicit RunningList(HeldNode *list) noexcept : slot_(detail::running_list()), saved_(std::exchange(slot_, list)) {}
    RunningList(const RunningList &) = delete;
    ~RunningList() { slot_ = saved_; }

private:
    HeldNode *&slot_;  // this thread's: looked up once
    HeldNode *saved_;
};

}  // namespace

// The leak checks of another extension (the tests') read this library's count through the dynamic loader;
// nothing in Python can reach it.
extern "C" __attribute__((visibility("default"))) size_t vorn_host_live_frames() { return detail::live_frames; }

namespace {

// Frames are only made and freed with the GIL held, so the free lists need no locking.
constexpr size_t frame_granule = 64;
constexpr size_t pooled_classes = 32;  // frames up to 2 KiB
constexpr size_t pooled_per_class = 64;

struct FreeFrame {
    FreeFrame *next;
};
struct FramePool {
    FreeFrame *head = nullptr;
    size_t count = 0;
};
FramePool frame_pools[pooled_classes];  // trivially destructible: no static destructor runs

}  // namespace

void *detail::allocate_frame(size_t size) {
    ++live_frames;
    size_t size_class = (size + frame_granule - 1) / frame_granule;
    if (size_class < pooled_classes) {
        FramePool &pool = frame_pools[size_class];
        if (pool.head) {
            FreeFrame *frame = pool.head;
            pool.head = frame->next;
            --pool.count;
            return frame;
        }
        return ::operator new(size_class * frame_granule);
    }
    return ::operator new(size);
}

void detail::free_frame(void *frame, size_t size) noexcept {
    --live_frames;
    size_t size_class = (size + frame_granule - 1) / frame_granule;
    if (size_class < pooled_classes) {
        FramePool &pool = frame_pools[size_class];
        if (pool.count < pooled_per_class) {
            pool.head = new (frame) FreeFrame{pool.head};
            ++pool.count;
            return;
        }
        ::operator delete(frame, size_class * frame_granule);
        return;
    }
    ::operator delete(frame, size);
}

namespace {

constexpr size_t pooled_argument_buffers = 32;
struct ArgumentBuffers {
    std::vector<nb::object> buffers[pooled_argument_buffers];
    size_t count = 0;
};
// Deliberately leaked: the buffers it keeps hold no objects.
ArgumentBuffers &argument_buffers() {
    static ArgumentBuffers *buffers = new ArgumentBuffers;
    return *buffers;
}

}  // namespace

std::vector<nb::object> detail::take_argument_buffer(size_t size) {
    ArgumentBuffers &pool = argument_buffers();
    std::vector<nb::object> buffer;
    if (pool.count) buffer = std::move(pool.buffers[--pool.count]);
    buffer.resize(size);
    return buffer;
}

void detail::give_back_argument_buffer(std::vector<nb::object> &&buffer) noexcept {
    std::vector<nb::object> held = std::move(buffer);
    held.clear();  // may run finalizers, which may make and drop calls of their own
    ArgumentBuffers &pool = argument_buffers();
    if (held.capacity() && held.capacity() <= 16 && pool.count < pooled_argument_buffers)
        pool.buffers[pool.count++] = std::move(held);
}

namespace {

enum class State : unsigned char {
    created,    // never started: dropping it warns "never awaited"
    suspended,  // parked on a Python awaitable
    running,    // inside send/throw/close
    adopted,    // its frame runs inside another chain
    finished,
};

// Deliberately leaked: they live as long as the interpreter.
PyTypeObject *coro_type = nullptr;
PyTypeObject *wrapper_type = nullptr;
PyObject *frame_globals = nullptr;  // the globals of the frames `cr_frame` shows
PyObject *warnings_name = nullptr;

}  // namespace

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<detail::Promise<nb::object>> frame;
    Driver driver;
    HeldNode held;  // what the frames owned by this coroutine hold across awaits
    State state;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    std::vector<nb::object> arguments;  // the bound call arguments; outlive the frame that refers to them
    PyObject *origin;                   // what `cr_origin` shows: where it was made, when asyncio debug mode asks
    PyObject *code_object;              // what `cr_code` (and the frame) shows, made on first request
    PyObject *frame_object;             // what `cr_frame` shows, made on first request
    CoroObject *next_to_free;           // links coroutines whose freeing is put off (see coro_dealloc)
};

namespace {

CoroObject *as_coro(PyObject *self) { return reinterpret_cast<CoroObject *>(self); }

// Also drops the bound arguments, which only the frame refers to: a finished coroutine holds nothing, as
// an `async def`'s cleared frame does not. Not noexcept: the frame's destructors may call Python.
void destroy_frame(CoroObject *coro) {
    guard_thread_exit();  // on whichever thread drops or collects the coroutine
    coro->driver.awaiter = nullptr;
    if (coro->frame) std::exchange(coro->frame, {}).destroy();
    coro->arguments.clear();
}

// A coroutine body may not let StopIteration escape: Python turns it into RuntimeError, and so do we,
// so an awaiting asyncio Task cannot mistake it for a normal return.
void set_error_from_body(std::exception_ptr error) {
    restore(error);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *replacement = PyErr_GetRaisedException();
        PyException_SetCause(replacement, Py_NewRef(cause));
        PyException_SetContext(replacement, cause);
        PyErr_SetRaisedException(replacement);
    }
}

// Runs the chain after the frame parked in the driver got its value (`send`) until it yields, returns or
// raises.
PySendResult advance(CoroObject *coro, PyObject *value, PyObject **out) {
    for (;;) {
        if (coro->frame.done()) {
            coro->state = State::finished;
            auto &promise = coro->frame.promise();
            PySendResult status;
            if (promise.error) {
                set_error_from_body(promise.error);
                *out = nullptr;
                status = PYGEN_ERROR;
            } else {
                *out = promise.value->release().ptr();
                status = PYGEN_RETURN;
            }
            destroy_frame(coro);
            return status;
        }
        PyAwaiter *awaiter = coro->driver.awaiter;
        PyObject *yielded = nullptr;
        PySendResult status = PyIter_Send(awaiter->iterator.ptr(), value, &yielded);
        if (status == PYGEN_NEXT) {
            coro->state = State::suspended;
            *out = yielded;
            return PYGEN_NEXT;
        }
        coro->driver.awaiter = nullptr;
        if (status == PYGEN_RETURN) awaiter->result = yielded;
        else awaiter->exception = PyErr_GetRaisedException();
        awaiter->handle.resume();
        value = Py_None;
    }
}

// Resumes the parked frame with `exception` raised at its pending await.
PySendResult inject(CoroObject *coro, PyObject *exception, PyObject **out) {
    PyAwaiter *awaiter = coro->driver.awaiter;
    coro->driver.awaiter = nullptr;
    awaiter->exception = exception;
    awaiter->handle.resume();
    return advance(coro, Py_None, out);
}

bool refuse_if_busy(CoroObject *coro) {
    if (coro->state == State::running || coro->state == State::adopted) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    return false;
}

PySendResult coro_send_impl(CoroObject *coro, PyObject *value, PyObject **out) {
    guard_thread_exit();
    *out = nullptr;
    RunningList running(&coro->held);  // a resumed frame names its own list at its await
    if (refuse_if_busy(coro)) return PYGEN_ERROR;
    if (coro->state == State::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (coro->state == State::created) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        coro->state = State::running;
        coro->frame.resume();
        return advance(coro, Py_None, out);
    }
    coro->state = State::running;
    return advance(coro, value, out);
}

// `throw` with an exception instance, delegating first as `yield from` does.
PySendResult coro_throw_impl(CoroObject *coro, PyObject *exception, PyObject **out) {
    guard_thread_exit();
    *out = nullptr;
    RunningList running(&coro->held);
    if (refuse_if_busy(coro)) {
        Py_DECREF(exception);
        return PYGEN_ERROR;
    }
    if (coro->state == State::finished) {
        Py_DECREF(exception);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (coro->state == State::created) {
        // The exception comes straight back and the body never runs.
        coro->state = State::finished;
        destroy_frame(coro);
        PyErr_SetRaisedException(exception);
        return PYGEN_ERROR;
    }
    coro->state = State::running;
    PyAwaiter *awaiter = coro->driver.awaiter;
    PyObject *iterator = awaiter->iterator.ptr();
    if (PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit)) {
        PyObject *close = nullptr;
        if (PyObject_GetOptionalAttrString(iterator, "close", &close) < 0) {
            Py_DECREF(exception);
            return inject(coro, PyErr_GetRaisedException(), out);
        }
        if (close) {
            PyObject *closed = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!closed) {
                Py_DECREF(exception);
                return inject(coro, PyErr_GetRaisedException(), out);
            }
            Py_DECREF(closed);
        }
        return inject(coro, exception, out);
    }
    PyObject *throw_method = nullptr;
    if (PyObject_GetOptionalAttrString(iterator, "throw", &throw_method) < 0) {
        Py_DECREF(exception);
        return inject(coro, PyErr_GetRaisedException(), out);
    }
    if (!throw_method) return inject(coro, exception, out);
    PyObject *yielded = PyObject_CallOneArg(throw_method, exception);
    Py_DECREF(throw_method);
    Py_DECREF(exception);
    if (yielded) {
        coro->state = State::suspended;
        *out = yielded;
        return PYGEN_NEXT;
    }
    coro->driver.awaiter = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *stop = PyErr_GetRaisedException();
        PyObject *result = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (result) awaiter->result = result;
        else awaiter->exception = PyErr_GetRaisedException();
    } else {
        awaiter->exception = PyErr_GetRaisedException();
    }
    awaiter->handle.resume();
    return advance(coro, Py_None, out);
}

// Hands a return value to Python as `StopIteration(value)`, built explicitly so that a tuple result is
// not taken for the exception's arguments.
PyObject *return_as_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) PyErr_SetRaisedException(stop);
    return nullptr;
}

PyObject *finish_call(PySendResult status, PyObject *out) {
    if (status == PYGEN_NEXT) return out;
    if (status == PYGEN_RETURN) return return_as_stop_iteration(out);
    return nullptr;
}

PyObject *coro_close_impl(CoroObject *coro) {
    if (refuse_if_busy(coro)) return nullptr;
    if (coro->state != State::suspended) {
        coro->state = State::finished;
        destroy_frame(coro);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *out = nullptr;
    PySendResult status = coro_throw_impl(coro, exit, &out);
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// --- type slots -------------------------------------------------------------------------------------

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send_impl(as_coro(self), arg, out);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult status = coro_send_impl(as_coro(self), Py_None, &out);
    return finish_call(status, out);
}

// What `await` drives when Python code awaits one of our coroutines. The coroutine itself is no iterator,
// as Python's coroutines are not (`iter(coro)` and `next(coro)` raise TypeError).
struct WrapperObject {
    PyObject_HEAD
    PyObject *coro;  // owned
};

// One is made and dropped at every Python-level await, so a few are kept for reuse.
constexpr int pooled_wrappers = 16;
WrapperObject *wrapper_pool[pooled_wrappers];
int wrapper_pool_size = 0;

PyObject *wrapped(PyObject *wrapper) { return reinterpret_cast<WrapperObject *>(wrapper)->coro; }

PyObject *coro_await(PyObject *self) {
    WrapperObject *wrapper;
    if (wrapper_pool_size) {
        wrapper = wrapper_pool[--wrapper_pool_size];
        PyObject_Init(reinterpret_cast<PyObject *>(wrapper), wrapper_type);
    } else {
        wrapper = PyObject_GC_New(WrapperObject, wrapper_type);
        if (!wrapper) return nullptr;
    }
    wrapper->coro = Py_NewRef(self);
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject *>(wrapper);
}

void wrapper_dealloc(PyObject *self) {
    WrapperObject *wrapper = reinterpret_cast<WrapperObject *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(wrapper->coro);
    PyTypeObject *type = Py_TYPE(self);
    if (wrapper_pool_size < pooled_wrappers) wrapper_pool[wrapper_pool_size++] = wrapper;
    else type->tp_free(self);
    Py_DECREF(type);
}

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}

int wrapper_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<WrapperObject *>(self)->coro);
    return 0;
}

PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *out = nullptr;
    PySendResult status = coro_send_impl(as_coro(self), value, &out);
    return finish_call(status, out);
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject *type = args[0];
    PyObject *value = nargs > 1 ? args[1] : Py_None;
    PyObject *traceback = nargs > 2 ? args[2] : Py_None;
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exception = nullptr;
    if (PyExceptionClass_Check(type)) {
        int given = value == Py_None ? 0 : PyObject_IsInstance(value, type);
        if (given < 0) return nullptr;
        if (given) exception = Py_NewRef(value);
        else if (value == Py_None) exception = PyObject_CallNoArgs(type);
        else if (PyTuple_Check(value)) exception = PyObject_Call(type, value, nullptr);
        else exception = PyObject_CallOneArg(type, value);
        if (!exception) return nullptr;
        if (!PyExceptionInstance_Check(exception)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                         Py_TYPE(exception)->tp_name);
            Py_DECREF(exception);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = Py_NewRef(type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (traceback != Py_None && PyException_SetTraceback(exception, traceback) < 0) {
        Py_DECREF(exception);
        return nullptr;
    }
    PyObject *out = nullptr;
    PySendResult status = coro_throw_impl(as_coro(self), exception, &out);
    return finish_call(status, out);
}

PyObject *coro_close(PyObject *self, PyObject *) { return coro_close_impl(as_coro(self)); }

// A cleared wrapper (the collector broke a cycle through it) has nothing left to drive.
bool refuse_if_cleared(PyObject *wrapper) {
    if (wrapped(wrapper)) return false;
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return true;
}
PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    if (refuse_if_cleared(self)) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    return coro_am_send(wrapped(self), arg, out);
}
PyObject *wrapper_iternext(PyObject *self) { return refuse_if_cleared(self) ? nullptr : coro_iternext(wrapped(self)); }
PyObject *wrapper_send(PyObject *self, PyObject *value) {
    return refuse_if_cleared(self) ? nullptr : coro_send(wrapped(self), value);
}
PyObject *wrapper_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return refuse_if_cleared(self) ? nullptr : coro_throw(wrapped(self), args, nargs);
}
PyObject *wrapper_close(PyObject *self, PyObject *) {
    if (!wrapped(self)) Py_RETURN_NONE;
    return coro_close(wrapped(self), nullptr);
}

// Warns as CPython does for an `async def`: through `warnings._warn_unawaited_coroutine`, else with a plain
// RuntimeWarning. Once the interpreter is shutting down nothing is imported any more: only a warnings
// module still in sys.modules is used.
void warn_never_awaited(CoroObject *coro) {
    PyObject *self = reinterpret_cast<PyObject *>(coro);
    bool warned = false;
    PyObject *warnings = Py_IsFinalizing() ? PyImport_GetModule(warnings_name) : PyImport_Import(warnings_name);
    if (!warnings && (Py_IsFinalizing() || PyErr_ExceptionMatches(PyExc_ImportError))) PyErr_Clear();
    if (warnings) {
        PyObject *warn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
        Py_DECREF(warnings);
        PyObject *done = warn ? PyObject_CallOneArg(warn, self) : nullptr;
        Py_XDECREF(warn);
        // A RuntimeWarning raised here is the warning itself, turned into an error by a filter.
        warned = done || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(done);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", coro->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

void coro_finalize(PyObject *self) {
    CoroObject *coro = as_coro(self);
    if (coro->state != State::created && coro->state != State::suspended) return;  // the common case
    PyObject *saved = PyErr_GetRaisedException();
    if (coro->state == State::created && coro->frame) {
        // As for an `async def`: warn, and do nothing else (the body never runs).
        warn_never_awaited(coro);
        coro->state = State::finished;
        destroy_frame(coro);
    } else if (coro->state == State::suspended) {
        PyObject *closed = coro_close_impl(coro);
        if (!closed) PyErr_WriteUnraisable(self);
        Py_XDECREF(closed);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *coro = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coro->name);
    Py_VISIT(coro->qualname);
    Py_VISIT(coro->origin);
    Py_VISIT(coro->code_object);
    Py_VISIT(coro->frame_object);
    for (const HeldNode *node = coro->held.next; node != &coro->held; node = node->next) {
        int failed = node->visit(node, visit, arg);
        if (failed) return failed;
    }
    for (const nb::object &argument : coro->arguments) Py_VISIT(argument.ptr());
    return 0;
}

int coro_clear(PyObject *self) {
    CoroObject *coro = as_coro(self);
    if (coro->state != State::running && coro->state != State::adopted) destroy_frame(coro);
    Py_CLEAR(coro->name);
    Py_CLEAR(coro->qualname);
    Py_CLEAR(coro->origin);
    Py_CLEAR(coro->code_object);
    Py_CLEAR(coro->frame_object);
    return 0;
}

// Freeing a coroutine frees what its frame holds, which may be another coroutine, and so on: a chain of
// them is freed without nesting one dealloc per level (see unnested_free.hpp). The record is per thread: a
// forked child, which has only the forking thread, must not inherit the depth and the list of a freeing on
// another thread, which would put off every freeing there for good.
__thread PutOffFrees<CoroObject> coroutine_frees __attribute__((tls_model("initial-exec")));

void free_coroutine(CoroObject *coro) {
    PyObject *self = reinterpret_cast<PyObject *>(coro);
    // Only an unstarted or suspended coroutine has anything to finalise. It is tracked while the finaliser
    // runs, as CPython's generators are: one revived there (a recorded "never awaited" warning keeps it,
    // say) stays visible to the collector.
    if (coro->state == State::created || coro->state == State::suspended) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // revived
        PyObject_GC_UnTrack(self);
    }
    if (coro->weakrefs) PyObject_ClearWeakRefs(self);
    call_preserving_error([&] { destroy_frame(coro); }, self);
    detail::give_back_argument_buffer(std::move(coro->arguments));
    using Arguments = std::vector<nb::object>;
    coro->arguments.~Arguments();
    coro->driver.~Driver();
    coro->held.~HeldNode();
    Py_CLEAR(coro->name);
    Py_CLEAR(coro->qualname);
    Py_CLEAR(coro->origin);
    Py_CLEAR(coro->code_object);
    Py_CLEAR(coro->frame_object);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void coro_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    free_unnested<CoroObject, free_coroutine>(coroutine_frees, as_coro(self));
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_coro(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_coro(self)->qualname); }
// An adopted coroutine runs and suspends with the chain that adopted it, as an awaited `async def` does.
State reported_state(CoroObject *coro) {
    if (coro->state == State::adopted && coro->frame) return coro->frame.promise().driver->owner->state;
    return coro->state;
}

PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(reported_state(as_coro(self)) == State::running);
}
PyObject *get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(reported_state(as_coro(self)) == State::suspended);
}

// The code object that `cr_code` and the frame's `f_code` show: it only names the function (the body is
// C++), under the library's file name, and lives as long as the coroutine, as an `async def`'s does.
PyObject *code_of(CoroObject *coro) {
    if (!coro->code_object) {
        const char *name = PyUnicode_AsUTF8(coro->name);
        if (!name) return nullptr;
        PyObject *empty = reinterpret_cast<PyObject *>(PyCode_NewEmpty("<" VORN_ROOT_NAME ">", name, 0));
        if (!empty) return nullptr;
        PyObject *replace = PyObject_GetAttrString(empty, "replace");
        Py_DECREF(empty);
        if (!replace) return nullptr;
        PyObject *no_arguments = PyTuple_New(0);
        PyObject *keywords = Py_BuildValue("{sO}", "co_qualname", coro->qualname);
        PyObject *code = no_arguments && keywords ? PyObject_Call(replace, no_arguments, keywords) : nullptr;
        Py_XDECREF(no_arguments);
        Py_XDECREF(keywords);
        Py_DECREF(replace);
        if (!code) return nullptr;
        coro->code_object = code;
    }
    return coro->code_object;
}

PyObject *get_code(PyObject *self, void *) { return Py_XNewRef(code_of(as_coro(self))); }

// A frame object while the coroutine can still run, None once it is finished, as for an `async def`
// (`inspect.getcoroutinestate` reads it). Its code is `cr_code`.
PyObject *get_frame(PyObject *self, void *) {
    CoroObject *coro = as_coro(self);
    if (coro->state == State::finished) Py_RETURN_NONE;
    if (!coro->frame_object) {
        PyObject *code = code_of(coro);
        if (!code) return nullptr;
        PyFrameObject *frame =
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), frame_globals, nullptr);
        if (!frame) return nullptr;
        coro->frame_object = reinterpret_cast<PyObject *>(frame);
    }
    return Py_NewRef(coro->frame_object);
}

// `isinstance(c, types.CoroutineType)` reads `__class__` once the type test fails, so a coroutine of ours
// passes the checks that code makes of coroutines (`inspect.iscoroutine`, the first, cheap test of
// `inspect.isawaitable`) while `type(c)` stays this type. Everything such code then reads (`cr_code`,
// `cr_frame`, `cr_running`, `cr_suspended`, `cr_await`, `cr_origin`) is there and agrees with it.
PyObject *get_class(PyObject *, void *) { return Py_NewRef(reinterpret_cast<PyObject *>(&PyCoro_Type)); }
PyObject *get_await(PyObject *self, void *) {
    CoroObject *coro = as_coro(self);
    if (coro->state == State::suspended && coro->driver.awaiter) return Py_NewRef(coro->driver.awaiter->iterator.ptr());
    Py_RETURN_NONE;
}
PyObject *get_origin(PyObject *self, void *) {
    PyObject *origin = as_coro(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
     "raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__class__", get_class, nullptr, nullptr, nullptr},        {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},  {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr}, {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},         {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},       {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void *>(coro_await)},
    {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    VORN_ROOT_NAME ".coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    coro_slots,
};

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_am_send, reinterpret_cast<void *>(wrapper_am_send)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(wrapper_iternext)},
    {Py_tp_methods, wrapper_methods},
    {Py_tp_traverse, reinterpret_cast<void *>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(wrapper_dealloc)},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    VORN_ROOT_NAME ".coroutine_wrapper",
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    wrapper_slots,
};

bool is_iterable_coroutine_generator(nb::handle obj) {
    if (!PyGen_CheckExact(obj.ptr())) return false;
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(obj.ptr()));
    bool flagged = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return flagged;
}

}  // namespace

PyTypeObject *coroutine_type() { return coro_type; }

namespace {

// New reference: `(filename, line, function)` of up to `depth` Python frames, the calling one first, as
// CPython records for an `async def` while origin tracking is on (asyncio's debug mode turns it on).
PyObject *creation_origin(int depth) {
    nb::list frames;
    nb::object frame = nb::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    for (int i = 0; i < depth && frame; ++i) {
        auto *current = reinterpret_cast<PyFrameObject *>(frame.ptr());
        nb::object code = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(current)));
        frames.append(nb::make_tuple(code.attr("co_filename"), PyFrame_GetLineNumber(current), code.attr("co_name")));
        frame = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(current)));
    }
    return checked(PyList_AsTuple(frames.ptr())).release().ptr();
}

}  // namespace

void init_coroutine_type(nb::module_ &root) {
    if (!coro_type) {
        coro_type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(root.ptr(), &coro_spec, nullptr));
        if (!coro_type) throw nb::python_error();
        // asyncio and `isinstance(x, Coroutine)` accept it as a coroutine.
        nb::module_::import_("collections.abc")
            .attr("Coroutine")
            .attr("register")(nb::handle(reinterpret_cast<PyObject *>(coro_type)));
        wrapper_type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(root.ptr(), &wrapper_spec, nullptr));
        if (!wrapper_type) throw nb::python_error();
        nb::dict globals;
        globals["__name__"] = root.attr("__name__");
        frame_globals = globals.release().ptr();
        warnings_name = PyUnicode_InternFromString("warnings");
        if (!warnings_name) throw nb::python_error();
    }
}

nb::object make_coroutine(Task<nb::object> &&task, nb::handle name, nb::handle qualname,
                          std::vector<nb::object> arguments) {
    nb::object origin;
    if (int depth = PyThreadState_Get()->coroutine_origin_tracking_depth) origin = nb::steal(creation_origin(depth));
    CoroObject *coro = PyObject_GC_New(CoroObject, coro_type);
    if (!coro) {
        throw nb::python_error();
    }
    new (&coro->frame) decltype(coro->frame)(task.release());
    new (&coro->driver) Driver();
    new (&coro->held) HeldNode(HeldNode::Head{});
    coro->frame.promise().driver = &coro->driver;
    coro->frame.promise().held = &coro->held;
    coro->frame.promise().parameters.join(&coro->held);
    coro->state = State::created;
    coro->name = Py_NewRef(name.ptr());
    coro->qualname = Py_NewRef(qualname.ptr());
    coro->weakrefs = nullptr;
    new (&coro->arguments) std::vector<nb::object>(std::move(arguments));
    coro->origin = nullptr;
    coro->code_object = nullptr;
    coro->frame_object = nullptr;
    coro->next_to_free = nullptr;
    coro->driver.owner = coro;
    coro->origin = origin.release().ptr();
    PyObject_GC_Track(coro);
    return nb::steal(reinterpret_cast<PyObject *>(coro));
}

nb::object awaitable_iterator(nb::handle awaitable) {
    PyObject *obj = awaitable.ptr();
    if (PyCoro_CheckExact(obj) || is_iterable_coroutine_generator(awaitable)) return nb::borrow(awaitable);
    PyTypeObject *type = Py_TYPE(obj);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        throw nb::python_error();
    }
    PyObject *iterator = getter(obj);
    if (!iterator) throw nb::python_error();
    if (PyCoro_CheckExact(iterator) || is_iterable_coroutine_generator(nb::handle(iterator))) {
        Py_DECREF(iterator);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(iterator)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator)->tp_name);
        Py_DECREF(iterator);
        throw nb::python_error();
    }
    return nb::steal(iterator);
}

// --- PyAwaiter ------------------------------------------------------------------------------------

int visit_await(const HeldNode *node, visitproc visit, void *arg) {
    const PyAwaiter *await = static_cast<const PyAwaiter *>(node);
    Py_VISIT(await->awaited.ptr());
    Py_VISIT(await->iterator.ptr());
    Py_VISIT(reinterpret_cast<PyObject *>(await->adopted));
    Py_VISIT(await->result);
    Py_VISIT(await->exception);
    return 0;
}

PyAwaiter::PyAwaiter(Driver *driver_, HeldNode *held_, unsigned depth, nb::handle awaitable, nb::object owned)
    : HeldNode(held_), driver(driver_), held(held_), awaited(std::move(owned)) {
    visit = visit_await;
    if (Py_TYPE(awaitable.ptr()) == coro_type) {
        CoroObject *coro = as_coro(awaitable.ptr());
        if (coro->state == State::created && coro->frame) {
            if (depth >= unsigned(Py_GetRecursionLimit())) {
                // The refused coroutine is done with, as an `async def` whose first frame could not start.
                coro->state = State::finished;
                destroy_frame(coro);
                PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
                throw nb::python_error();
            }
            coro->frame.promise().depth = depth + 1;
            adopted = coro;
            Py_INCREF(awaitable.ptr());
            return;
        }
    }
    iterator = awaitable_iterator(awaitable);
}

PyAwaiter::PyAwaiter(PyAwaiter &&other) noexcept
    : HeldNode(other.held),
      driver(other.driver),
      held(other.held),
      awaited(std::move(other.awaited)),
      iterator(std::move(other.iterator)),
      adopted(std::exchange(other.adopted, nullptr)),
      handle(other.handle),
      result(std::exchange(other.result, nullptr)),
      exception(std::exchange(other.exception, nullptr)) {}

PyAwaiter::~PyAwaiter() {
    if (thread_detached()) {  // a forced unwind ends the thread: it stays linked, what it holds leaks
        awaited.release();
        iterator.release();
        return;
    }
    unlink();
    Py_CLEAR(result);
    Py_CLEAR(exception);
    Py_XDECREF(reinterpret_cast<PyObject *>(std::exchange(adopted, nullptr)));
}

std::coroutine_handle<> PyAwaiter::await_suspend(std::coroutine_handle<> h) noexcept {
    handle = h;
    if (adopted) {
        adopted->state = State::adopted;
        auto &promise = adopted->frame.promise();
        promise.driver = driver;
        promise.continuation = h;
        detail::running_list() = promise.held;
        return adopted->frame;
    }
    driver->awaiter = this;
    return std::noop_coroutine();
}

nb::object PyAwaiter::await_resume() {
    detail::running_list() = held;  // this frame runs again
    if (adopted) {
        adopted->state = State::finished;
        auto &promise = adopted->frame.promise();
        std::exception_ptr error = promise.error;
        nb::object value = error ? nb::object() : std::move(*promise.value);
        destroy_frame(adopted);
        if (error) {
            set_error_from_body(error);
            throw nb::python_error();
        }
        return value;
    }
    if (exception) {
        PyErr_SetRaisedException(std::exchange(exception, nullptr));
        throw nb::python_error();
    }
    return nb::steal(std::exchange(result, nullptr));
}

PyAwaiter detail::AwaitTransforms::await_transform(nb::handle awaitable) {
    return PyAwaiter(driver, held, depth, awaitable);
}

PyAwaiter detail::AwaitTransforms::await_transform(nb::object &&awaitable) {
    nb::handle target = awaitable;
    return PyAwaiter(driver, held, depth, target, std::move(awaitable));
}

}  // namespace vorn::host
