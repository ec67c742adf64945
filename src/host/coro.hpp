// C++20 coroutines that Python awaits.
//
// A `Task<T>` is a lazily started C++ coroutine. `co_await` inside it accepts another `Task<U>` (resumed
// directly by symmetric transfer, no Python object in between) or any Python awaitable (delegated to
// exactly like `yield from`). `make_coroutine` turns a `Task<nb::object>` into a Python coroutine object
// that asyncio drives through `am_send`, `tp_iternext` and `send`/`throw`/`close`.
//
// How a chain runs: every frame of one chain shares the `Driver` of the Python coroutine object at its
// root. When a frame awaits a Python awaitable it parks a `PyAwaiter` in the driver and suspends back to
// the driver, which then forwards `send`/`throw` to the awaitable's iterator and resumes the parked frame
// with the iterator's result or exception.
#pragma once
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/thread_exit.hpp"

namespace vorn::host {
namespace nb = nanobind;

template <class T> class Task;
struct PyAwaiter;

struct CoroObject;

// What a coroutine's frames hold across an await, kept where the coroutine object that owns the frame can
// show it to the cycle collector (as a Python frame's locals are shown). Every coroutine object has a list
// of these; a node links itself into the list of the frame being run when it is made, and out when it
// goes. Only touched with the GIL held.
struct HeldNode {
    struct Head {};
    explicit HeldNode(Head) noexcept : prev(this), next(this) {}  // a list's head, visiting nothing itself
    HeldNode() noexcept;                                          // links into the running frame's list, if any
    explicit HeldNode(HeldNode *list) noexcept;                   // links into `list`, if any
    struct Beside {};
    HeldNode(Beside, HeldNode &other) noexcept;  // links into the list `other` is in, if any
    HeldNode(const HeldNode &) = delete;
    HeldNode &operator=(const HeldNode &) = delete;
    // A node left while a forced unwind ends the thread stays in its list: the frame it lives in is never
    // freed then, and the collector may be walking the list at that moment on the thread shutting down.
    ~HeldNode() {
        if (prev != this && thread_detached()) return;
        unlink();
    }
    // Joins `list` (a node in no list), if there is one.
    void link(HeldNode *list) noexcept {
        if (!list) return;
        prev = list;
        next = list->next;
        next->prev = this;
        list->next = this;
    }
    // Leaves the list: done before anything the node owns is let go of, which can run the collector.
    void unlink() noexcept {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }

    // Visits every Python object the node owns.
    int (*visit)(const HeldNode *node, visitproc visit, void *arg) = nullptr;
    HeldNode *prev, *next;  // a node in no list links to itself
};

template <class T> class Held;

namespace detail {
// The list of the coroutine object whose frame runs now on this thread (null outside one).
HeldNode *&running_list() noexcept;

template <class T> struct HeldSlot : HeldNode {
    HeldSlot() noexcept { visit = visit_slot; }
    HeldSlot(HeldSlot &other) noexcept : HeldNode(Beside{}, other) { visit = visit_slot; }
    static int visit_slot(const HeldNode *node, visitproc visit, void *arg) {
        const T &value = static_cast<const Held<T> &>(static_cast<const HeldSlot &>(*node));
        Py_VISIT(value.ptr());
        return 0;
    }
};
}  // namespace detail

// A Python object (`nb::object`, `nb::list`, ...) that a coroutine body keeps across an await: declare it
// in the body instead of the bare object, and the collector sees it, so a reference cycle through the
// suspended coroutine is collected. It is the object itself in every other respect (keep several in an
// `nb::list`, not a C++ container). Declare it only in coroutine bodies, or as a by-value parameter of an
// internal `vr::Task` helper (the moved-in copy joins the list of the coroutine that made it): a plain
// function's locals belong to no coroutine. The node is a base after T, so it leaves the list before the
// object is let go of.
template <class T> class Held : public T, public detail::HeldSlot<T> {
    static_assert(std::is_base_of_v<nb::handle, T>, "Held keeps one Python object");

public:
    using T::T;
    Held() = default;
    Held(T value) : T(std::move(value)) {}
    Held(Held &&other) noexcept : T(std::move(static_cast<T &>(other))), detail::HeldSlot<T>(other) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    // While a forced unwind ends the thread, the object is left to leak, still shown by the node.
    ~Held() {
        if (this->ptr() && thread_detached()) static_cast<T &>(*this).release();
    }
    template <class U> Held &operator=(U &&value) {
        static_cast<T &>(*this) = T(std::forward<U>(value));
        return *this;
    }
};

namespace detail {

// A parameter the frame owns a Python object through: taken by value as `nb::object`, `nb::dict`, ...
// (`vr::Held` parameters show themselves; an `nb::handle` owns nothing).
template <class A>
inline constexpr bool owning_parameter = std::is_base_of_v<nb::object, A> && !std::is_base_of_v<HeldNode, A>;

// The frame's own copies of its owning parameters, shown to the collector as a Python frame shows its
// arguments: the caller's values are often kept elsewhere too, and a reference nobody shows would keep
// them, and a cycle through them, alive. It joins the list of the coroutine object that owns the frame
// once there is one, and leaves it as the promise goes, before the parameters are let go of.
struct FrameParameters : HeldNode {
    static constexpr size_t capacity = 8;

    FrameParameters() noexcept : HeldNode(Head{}) { visit = visit_parameters; }
    template <class... A> void keep(A &...params) noexcept {
        static_assert(
            (size_t(owning_parameter<std::remove_cv_t<A>>) + ... + 0) <= capacity,
            "a coroutine takes at most 8 Python objects by value: pass the rest in one nb::tuple or nb::list");
        (keep_one(params), ...);
    }
    void join(HeldNode *list) noexcept {
        if (!count) return;
        unlink();
        link(list);
    }

private:
    // Kept as distances from this node, which lives in the same frame: half the room of pointers.
    template <class A> void keep_one(A &param) noexcept {
        if constexpr (owning_parameter<std::remove_cv_t<A>>)
            offsets[count++] = int32_t(reinterpret_cast<const char *>(static_cast<const nb::handle *>(&param)) -
                                       reinterpret_cast<const char *>(this));
    }
    static int visit_parameters(const HeldNode *node, visitproc visit, void *arg) {
        const FrameParameters &parameters = static_cast<const FrameParameters &>(*node);
        const char *base = reinterpret_cast<const char *>(&parameters);
        for (unsigned i = 0; i < parameters.count; ++i)
            Py_VISIT(reinterpret_cast<const nb::handle *>(base + parameters.offsets[i])->ptr());
        return 0;
    }

    int32_t offsets[capacity];
    unsigned count = 0;
};

}  // namespace detail

struct Driver {
    PyAwaiter *awaiter = nullptr;  // the innermost frame's pending Python await, if suspended on one
    CoroObject *owner = nullptr;   // the coroutine object at the root of the chain
};

namespace detail {

// Frames alive right now: the leak checks read it.
extern size_t live_frames;
// Coroutine frames come from small per-size free lists: a frame is made and dropped on every await.
void *allocate_frame(size_t size);
void free_frame(void *frame, size_t size) noexcept;

struct PromiseBase {
    static void *operator new(size_t size) { return allocate_frame(size); }
    static void operator delete(void *frame, size_t size) noexcept { free_frame(frame, size); }

    Driver *driver = nullptr;
    HeldNode *held = nullptr;  // the list of the coroutine object that owns this frame
    FrameParameters parameters;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    // How many coroutine objects of ours this frame's chain has adopted above it: bounded by Python's
    // recursion limit, as the frames of nested `async def` awaits are.
    unsigned depth = 0;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    // Keeps the body's failure for the frame that awaits it; the forced unwind of a thread being ended goes
    // on (host/thread_exit.hpp). The frame then counts as suspended at its final point and is never resumed,
    // nor destroyed: the coroutine object that owns it stays running, held by what the ended thread leaked.
    void unhandled_exception() {
        pass_forced_unwind();
        error = std::current_exception();
    }
};

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P> std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <class T> struct TaskAwaiter;

template <class T> struct is_task : std::false_type {};
template <class T> struct is_task<Task<T>> : std::true_type {};

template <class A>
concept python_handle = std::is_base_of_v<nb::handle, std::remove_cvref_t<A>>;

struct AwaitTransforms : PromiseBase {
    template <class U> TaskAwaiter<U> await_transform(Task<U> &&task) noexcept;
    PyAwaiter await_transform(nb::handle awaitable);
    // `co_await std::move(object)` hands the reference over to the await, so that it is the await's, shown
    // to the collector while the frame waits, and not the frame's own.
    PyAwaiter await_transform(nb::object &&awaitable);
    // Any other awaiter (suspend_always, helpers' own awaiters) passes through untouched.
    template <class A>
        requires(!python_handle<A> && !is_task<std::remove_cvref_t<A>>::value)
    A &&await_transform(A &&awaiter) noexcept {
        return std::forward<A>(awaiter);
    }
};

template <class T> struct Promise : AwaitTransforms {
    // Made with the frame's copies of the coroutine's parameters.
    template <class... A> explicit Promise(A &...params) noexcept { parameters.keep(params...); }

    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    FinalAwaiter final_suspend() const noexcept { return {}; }
    template <class U> void return_value(U &&v) { value.emplace(std::forward<U>(v)); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <> struct Promise<void> : AwaitTransforms {
    template <class... A> explicit Promise(A &...params) noexcept { parameters.keep(params...); }

    Task<void> get_return_object() noexcept;
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T> class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(handle_type h) noexcept : handle_(h) {}
    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    handle_type release() noexcept { return std::exchange(handle_, {}); }
    handle_type handle() const noexcept { return handle_; }

private:
    void reset() noexcept {
        if (!handle_) return;
        // While a forced unwind ends the thread, the frame is left as it is: what it holds leaks with it.
        if (thread_detached()) handle_ = {};
        else std::exchange(handle_, {}).destroy();
    }
    handle_type handle_;
};

namespace detail {

template <class T> Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <class T> struct TaskAwaiter {
    Task<T> task;
    Driver *driver;
    HeldNode *held;
    unsigned depth;

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        auto &promise = task.handle().promise();
        promise.driver = driver;
        promise.held = held;  // a task's frame belongs to the frame that awaits it
        promise.parameters.join(held);
        promise.depth = depth;
        promise.continuation = awaiting;
        return task.handle();
    }
    T await_resume() { return task.handle().promise().take(); }
};

template <class U> TaskAwaiter<U> AwaitTransforms::await_transform(Task<U> &&task) noexcept {
    return TaskAwaiter<U>{std::move(task), driver, held, depth};
}

}  // namespace detail

// A pending `co_await` of a Python awaitable. Our own not-yet-started coroutine objects are adopted
// instead: their frame joins this chain and runs without any Python-level send in between. `depth` is the
// awaiting frame's; adopting past Python's recursion limit raises RecursionError at the await.
struct PyAwaiter : HeldNode {
    // `held` is the list of the awaiting frame's coroutine object, which shows what the await holds.
    PyAwaiter(Driver *driver, HeldNode *held, unsigned depth, nb::handle awaitable, nb::object owned = {});
    PyAwaiter(PyAwaiter &&other) noexcept;
    PyAwaiter(const PyAwaiter &) = delete;
    ~PyAwaiter();

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) noexcept;
    nb::object await_resume();

    Driver *driver;
    HeldNode *held;                  // the awaiting frame's list
    nb::object awaited;              // the awaitable handed over with `co_await std::move(...)`
    nb::object iterator;             // the delegate, as `yield from` holds it
    CoroObject *adopted = nullptr;   // owned reference when adopting one of our coroutine objects
    std::coroutine_handle<> handle;  // the frame to resume
    PyObject *result = nullptr;      // owned; set by the driver before resuming
    PyObject *exception = nullptr;   // owned; set by the driver before resuming
};

namespace detail {
// The bound arguments of a call live in a vector made for the call and dropped with it (or with its
// coroutine). Their buffers are kept for reuse, a few at a time, so most calls allocate nothing for them.
// Only used with the GIL held.
std::vector<nb::object> take_argument_buffer(size_t size);                  // `size` null objects
void give_back_argument_buffer(std::vector<nb::object> &&buffer) noexcept;  // lets go of what it holds first
}  // namespace detail

// Wraps a task as a Python coroutine object named `qualname` (for reprs and warnings). `arguments` are
// the bound call arguments the task's body refers to: the object keeps them as long as the frame.
nb::object make_coroutine(Task<nb::object> &&task, nb::handle name, nb::handle qualname,
                          std::vector<nb::object> arguments = {});
// The Python type of those coroutine objects.
PyTypeObject *coroutine_type();
// Creates the coroutine type; called once when the extension loads.
void init_coroutine_type(nb::module_ &root);

// The iterator `await` would drive for `awaitable`, with Python's errors for non-awaitables.
nb::object awaitable_iterator(nb::handle awaitable);

}  // namespace vorn::host

// A coroutine takes the Python objects it owns by value: the promise shows the frame's copies to the
// collector, and a reference parameter would have it show an object that lives somewhere else.
template <class T, class... A> struct std::coroutine_traits<vorn::host::Task<T>, A...> {
    static_assert(!(... || (std::is_reference_v<A> && vorn::host::detail::owning_parameter<std::remove_cvref_t<A>>)),
                  "a coroutine takes nb::object (nb::dict, ...) parameters by value, or nb::handle");
    using promise_type = vorn::host::detail::Promise<T>;
};
