// vorn_retrieval_testing: small C++ coroutines and classes that the bridge's own tests drive. Built as an
// extension of its own, from the same bridge sources, for the tests only: the library never contains it.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/fast_path.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/model_internals.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

#include <nanobind/stl/string.h>

namespace vr = vorn::host;
using vr::Task;
using namespace vr::literals;

namespace {

// Appends `name` to a Python list when it goes out of scope: shows destructor order.
struct Trace {
    nb::object log;
    const char *name;
    ~Trace() noexcept(false) {
        vr::call_preserving_error([&] { log.attr("append")(nb::str(name)); }, log.ptr());
    }
};

const char *module_name = "vorn_retrieval_testing";

constexpr const char *echo_signature = "(value)";
Task<nb::object> echo(nb::handle value) { co_return nb::borrow(value); }

constexpr const char *await_one_signature = "(awaitable)";
Task<nb::object> await_one(nb::handle awaitable) { co_return co_await awaitable; }

constexpr const char *await_each_signature = "(*awaitables)";
Task<nb::object> await_each(nb::tuple awaitables) {
    nb::list results;
    for (nb::handle awaitable : awaitables) results.append(co_await awaitable);
    co_return results;
}

Task<nb::object> level(long depth, nb::object awaitable) {
    if (depth == 0) co_return co_await awaitable;
    co_return co_await level(depth - 1, std::move(awaitable));
}

constexpr const char *nested_signature = "(depth, awaitable)";
Task<nb::object> nested(nb::handle depth, nb::handle awaitable) {
    co_return co_await level(nb::cast<long>(depth), nb::borrow(awaitable));
}

Task<long> count_down(long depth) {
    if (depth == 0) co_return 0;
    co_return 1 + co_await count_down(depth - 1);
}

constexpr const char *nested_count_signature = "(depth)";
Task<nb::object> nested_count(nb::handle depth) { co_return nb::int_(co_await count_down(nb::cast<long>(depth))); }

constexpr const char *raise_now_signature = "(error)";
Task<nb::object> raise_now(nb::handle error) {
    vr::raise(error);
    co_return nb::none();
}

constexpr const char *raise_cpp_signature = "(message)";
Task<nb::object> raise_cpp(nb::handle message) {
    throw std::runtime_error(nb::cast<std::string>(nb::str(message)));
    co_return nb::none();
}

// `raise ValueError("wrapped") from` the failure of the awaitable; None when it succeeds.
constexpr const char *raise_chained_signature = "(awaitable)";
Task<nb::object> raise_chained(nb::handle awaitable) {
    std::exception_ptr failure;
    try {
        co_await awaitable;
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (!failure) co_return nb::none();
    nb::object cause = vr::absorb(failure);
    vr::raise_from(nb::handle(PyExc_ValueError)(nb::str("wrapped")), cause);
}

// What the bridge's handling entry named makes of no failure at all (a null exception_ptr).
constexpr const char *without_failure_signature = "(entry)";
nb::object without_failure(nb::handle entry) {
    std::string name = nb::cast<std::string>(entry);
    std::exception_ptr nothing;
    if (name == "is_absorbable") return nb::bool_(vr::is_absorbable(nothing));
    if (name == "absorb") return vr::absorb(nothing);
    if (name == "exception_object") return vr::exception_object(nothing);
    if (name == "restore") {
        vr::restore(nothing);
        throw nb::python_error();
    }
    vr::raise(PyExc_ValueError, "no such entry");
}

// Two C++ frames, each with a destructor trace and a handler that records the failure and rethrows.
Task<nb::object> inner_guarded(nb::object awaitable, nb::object log) {
    Trace trace{log, "inner destructor"};
    try {
        co_return co_await awaitable;
    } catch (nb::python_error &e) {
        log.attr("append")(nb::str("inner handler ") + nb::str(e.type().attr("__name__")));
        throw;
    }
}

constexpr const char *guarded_signature = "(awaitable, log)";
Task<nb::object> guarded(nb::handle awaitable, nb::handle log) {
    Trace trace{nb::borrow(log), "outer destructor"};
    try {
        co_return co_await inner_guarded(nb::borrow(awaitable), nb::borrow(log));
    } catch (nb::python_error &e) {
        log.attr("append")(nb::str("outer handler ") + nb::str(e.type().attr("__name__")));
        throw;
    }
}

constexpr const char *absorb_failure_signature = "(awaitable)";
Task<nb::object> absorb_failure(nb::handle awaitable) {
    std::exception_ptr failure;
    try {
        co_return co_await awaitable;
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    nb::object error = vr::absorb(failure);
    co_return nb::str("absorbed ") + nb::str(error.type().attr("__name__"));
}

constexpr const char *ignore_exit_signature = "(first, second)";
Task<nb::object> ignore_exit(nb::handle first, nb::handle second) {
    bool interrupted = false;
    try {
        co_await first;
    } catch (nb::python_error &) {
        interrupted = true;
    }
    if (interrupted) co_await second;
    co_return nb::none();
}

constexpr const char *gather_all_signature = "(*awaitables)";
Task<nb::object> gather_all(nb::tuple awaitables) {
    std::vector<nb::object> calls;
    for (nb::handle item : awaitables) calls.push_back(nb::borrow(item));
    co_return co_await vr::gather(vr::import("asyncio"), std::move(calls));
}

constexpr const char *with_lock_signature = "(lock, awaitable)";
Task<nb::object> with_lock(nb::handle lock, nb::handle awaitable) {
    vr::LockGuard guard = co_await vr::acquire(nb::borrow(lock));
    co_return co_await awaitable;
}

Task<nb::object> body_awaiting(nb::object awaitable, nb::object entered) {
    nb::object result = co_await awaitable;
    co_return nb::make_tuple(entered, result);
}

constexpr const char *with_context_signature = "(manager, awaitable)";
Task<nb::object> with_context(nb::handle manager, nb::handle awaitable) {
    nb::object held = nb::borrow(awaitable);
    // Named apart from the co_await: gcc 12 destroys a lambda made inside a co_await expression twice,
    // which released the captured awaitable once too often.
    auto body = [held](nb::object entered) { return body_awaiting(held, std::move(entered)); };
    co_return co_await vr::async_with(nb::borrow(manager), body);
}

constexpr const char *context_roundtrip_signature = "(var, value)";
Task<nb::object> context_roundtrip(nb::handle var, nb::handle value) {
    var.attr("set")(value);
    co_await vr::import("asyncio").attr("sleep")(0);
    co_return var.attr("get")();
}

constexpr const char *record_then_return_signature = "(log)";
Task<nb::object> record_then_return(nb::handle log) {
    log.attr("append")(nb::str("ran"));
    co_return nb::none();
}

constexpr const char *call_with_query_signature = "(function, first, value, **kwargs)";
nb::object call_with_query(nb::handle function, nb::handle first, nb::handle value, nb::dict kwargs) {
    return vr::Call(function).arg(first).kw("query"_name, value).kwargs(kwargs)();
}

constexpr const char *bind_all_signature = "(a, b=1, /, c=None, *args, d, e='x', **kwargs)";
nb::object bind_all(nb::handle a, nb::handle b, nb::handle c, nb::tuple args, nb::handle d, nb::handle e,
                    nb::dict kwargs) {
    return nb::make_tuple(a, b, c, args, d, e, kwargs);
}

constexpr const char *await_named_signature = "(first, *rest, last=None, **options)";
Task<nb::object> await_named(nb::handle first, nb::tuple rest, nb::object last, nb::dict options) {
    nb::object value = co_await first;
    co_return nb::make_tuple(value, rest, last, options);
}

// `await function(*args)`: a chain of these recurses through coroutines that await unstarted ones.
constexpr const char *await_call_signature = "(function, *args)";
Task<nb::object> await_call(nb::handle function, nb::tuple args) {
    co_return co_await vr::checked(PyObject_Call(function.ptr(), args.ptr(), nullptr));
}

// `await function(value, key=value)` and `await obj.wait(value)`, each call made inside the await.
constexpr const char *call_awaiting_signature = "(function, value)";
Task<nb::object> call_awaiting(nb::handle function, nb::handle value) {
    co_return co_await vr::Call(function).arg(value).kw("key"_name, value)();
}

constexpr const char *method_awaiting_signature = "(obj, value)";
Task<nb::object> method_awaiting(nb::handle obj, nb::handle value) {
    co_return co_await vr::MethodCall(obj, "wait"_name).arg(value)();
}

// What `super(cls, obj)` would find under `name` before binding it, or None.
constexpr const char *lookup_after_signature = "(obj, cls, name)";
nb::object lookup_after(nb::handle obj, nb::handle cls, nb::handle name) {
    nb::object found = vr::lookup_after(obj, cls, name);
    return found ? found : nb::none();
}

// Makes a function whose C++ parameters disagree with its signature text, as a module definition might; the build's
// check of parameter names is told to leave these to the bridge's own check, which they test.
nb::object two_parameters(nb::handle, nb::handle) { return nb::none(); }
nb::object dict_last(nb::handle, nb::dict) { return nb::none(); }
constexpr const char *make_mismatched_signature = "(kind)";
nb::object make_mismatched(nb::handle kind) {
    std::string text = nb::cast<std::string>(kind);
    if (text == "count") return vr::make_function("f", "f", module_name, "(a)", two_parameters);  // unchecked signature
    if (text == "kwargs")
        return vr::make_function("f", "f", module_name, "(a, **kwargs)", two_parameters);  // unchecked signature
    return vr::make_function("f", "f", module_name, "(a, b)", dict_last);                  // unchecked signature
}

constexpr const char *live_frames_signature = "()";
nb::object live_frames() { return nb::int_(vr::detail::live_frames); }

// The library's own count of live frames, from the symbol it exports for these checks.
constexpr const char *library_live_frames_signature = "()";
nb::object library_live_frames() {
    nb::object path = vr::import("vorn_retrieval").attr("__file__");
    void *library = dlopen(nb::cast<std::string>(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) vr::raise(PyExc_ImportError, "vorn_retrieval is not loaded");
    auto count = reinterpret_cast<size_t (*)()>(dlsym(library, "vorn_host_live_frames"));
    dlclose(library);
    if (!count) vr::raise(PyExc_ImportError, "vorn_retrieval exports no frame count");
    return nb::int_(count());
}

// The library's own fast-path counts (see host/fast_path.hpp), read through the symbol it exports for these checks.
constexpr const char *fast_path_counts_signature = "()";
nb::object fast_path_counts() {
    nb::object path = vr::import("vorn_retrieval").attr("__file__");
    void *library = dlopen(nb::cast<std::string>(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) vr::raise(PyExc_ImportError, "vorn_retrieval is not loaded");
    auto counts_of = reinterpret_cast<const vr::fast_path::Counts *(*)()>(dlsym(library, "vorn_host_fast_path_counts"));
    dlclose(library);
    if (!counts_of) vr::raise(PyExc_ImportError, "vorn_retrieval exports no fast-path counts");
    const vr::fast_path::Counts &counts = *counts_of();
    nb::dict taken;
    taken["reads_in_place"] = counts.reads_in_place;
    taken["reads_looked_up"] = counts.reads_looked_up;
    taken["writes_in_place"] = counts.writes_in_place;
    taken["writes_set"] = counts.writes_set;
    taken["records_built"] = counts.records_built;
    taken["records_constructed"] = counts.records_constructed;
    taken["steps_own"] = counts.steps_own;
    taken["steps_looked_up"] = counts.steps_looked_up;
    return taken;
}

// A class's version tag (0 when it has none): the guard of every fast-path decision about it.
constexpr const char *type_version_tag_signature = "(cls)";
nb::object type_version_tag(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) vr::raise(PyExc_TypeError, "a class is needed");
    return nb::int_(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_version_tag);
}

// What no longer matches what the fast paths know of pydantic's and the chunk record's internals.
constexpr const char *model_internals_self_check_signature = "()";
nb::object model_internals_self_check() { return vr::model_internals_self_check(); }

// Runs `code` in a new interpreter made as Py_NewInterpreter makes one (the legacy configuration, which shares the
// main interpreter's GIL and lets it load any extension), then ends it. PyRun_SimpleString's status: 0 when the
// code ran to its end.
constexpr const char *run_in_legacy_interpreter_signature = "(code)";
nb::object run_in_legacy_interpreter(nb::handle code) {
    std::string text = nb::cast<std::string>(code);
    PyThreadState *caller = PyThreadState_Get();
    PyThreadState *interpreter = Py_NewInterpreter();
    if (!interpreter) {
        PyThreadState_Swap(caller);
        vr::raise(PyExc_RuntimeError, "no new interpreter could be made");
    }
    int status = PyRun_SimpleString(text.c_str());
    Py_EndInterpreter(interpreter);
    PyThreadState_Swap(caller);
    return nb::int_(status);
}

constexpr const char *leak_signature = "(obj)";
void leak(nb::handle obj) { obj.inc_ref(); }

// A base with a public async entry that always reaches its protected step through `self`.
constexpr const char *base_init_signature = "(self, value=None)";
void base_init(nb::handle self, nb::handle value) { self.attr("value") = value; }

constexpr const char *base_run_signature = "(self, item)";
Task<nb::object> base_run(nb::handle self, nb::handle item) {
    nb::object step = co_await self.attr("_step")(item);
    co_return nb::str("run:") + nb::str(step);
}

constexpr const char *base_step_signature = "(self, item)";
Task<nb::object> base_step(nb::handle, nb::handle item) { co_return nb::str("base ") + nb::str(item); }

constexpr const char *abstract_signature = "(self)";
Task<nb::object> abstract(nb::handle self) { co_return nb::borrow(self); }

}  // namespace

VORN_MODULE("vorn_retrieval_testing") {
    vr::set_doc(m, "C++ coroutines and classes for the bridge's own tests.");
    m.attr("coroutine_type") = nb::handle(reinterpret_cast<PyObject *>(vr::coroutine_type()));
    vr::def_function(m, "echo", echo_signature, echo);
    vr::def_function(m, "await_one", await_one_signature, await_one);
    vr::def_function(m, "await_each", await_each_signature, await_each);
    vr::def_function(m, "nested", nested_signature, nested);
    vr::def_function(m, "nested_count", nested_count_signature, nested_count);
    vr::def_function(m, "raise_now", raise_now_signature, raise_now);
    vr::def_function(m, "raise_cpp", raise_cpp_signature, raise_cpp);
    vr::def_function(m, "raise_chained", raise_chained_signature, raise_chained);
    vr::def_function(m, "without_failure", without_failure_signature, without_failure);
    vr::def_function(m, "guarded", guarded_signature, guarded);
    vr::def_function(m, "absorb_failure", absorb_failure_signature, absorb_failure);
    vr::def_function(m, "ignore_exit", ignore_exit_signature, ignore_exit);
    vr::def_function(m, "gather_all", gather_all_signature, gather_all);
    vr::def_function(m, "with_lock", with_lock_signature, with_lock);
    vr::def_function(m, "with_context", with_context_signature, with_context);
    vr::def_function(m, "context_roundtrip", context_roundtrip_signature, context_roundtrip);
    vr::def_function(m, "record_then_return", record_then_return_signature, record_then_return);
    vr::def_function(m, "call_with_query", call_with_query_signature, call_with_query);
    vr::def_function(m, "bind_all", bind_all_signature, bind_all);
    vr::def_function(m, "await_named", await_named_signature, await_named);
    vr::def_function(m, "await_call", await_call_signature, await_call);
    vr::def_function(m, "call_awaiting", call_awaiting_signature, call_awaiting);
    vr::def_function(m, "method_awaiting", method_awaiting_signature, method_awaiting);
    vr::def_function(m, "lookup_after", lookup_after_signature, lookup_after);
    vr::def_function(m, "make_mismatched", make_mismatched_signature, make_mismatched);
    vr::def_function(m, "live_frames", live_frames_signature, live_frames);
    vr::def_function(m, "library_live_frames", library_live_frames_signature, library_live_frames);
    vr::def_function(m, "leak", leak_signature, leak);
    vr::def_function(m, "run_in_legacy_interpreter", run_in_legacy_interpreter_signature, run_in_legacy_interpreter);
    vr::def_function(m, "fast_path_counts", fast_path_counts_signature, fast_path_counts);
    vr::def_function(m, "type_version_tag", type_version_tag_signature, type_version_tag);
    vr::def_function(m, "model_internals_self_check", model_internals_self_check_signature, model_internals_self_check);

    nb::object abc = vr::import("abc");
    m.attr("Base") = vr::ClassBuilder(m, "Base")
                         .base(abc.attr("ABC"))
                         .doc("A class whose methods are C++.")
                         .method("__init__", base_init_signature, base_init)
                         .method("run", base_run_signature, base_run, "Runs the protected step.")
                         .method("_step", base_step_signature, base_step)
                         .method("_abstract", abstract_signature, abstract)
                         .decorate({abc.attr("abstractmethod")})
                         .build();
}

// A module whose definition fails, for the import machinery's tests.
VORN_MODULE("vorn_retrieval_testing.broken") { vr::raise(PyExc_LookupError, "broken on purpose"); }
