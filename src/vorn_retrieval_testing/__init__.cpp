// vorn_retrieval_testing: small C++ coroutines and classes that the bridge's own tests drive. Built as an
// extension of its own, from the same bridge sources, for the tests only: the library never contains it.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/module.hpp"

#include <nanobind/stl/string.h>

namespace vr = vorn::host;
using vr::Args;
using vr::Task;

namespace {

// Appends `name` to a Python list when it goes out of scope: shows destructor order.
struct Trace {
    nb::object log;
    const char *name;
    ~Trace() {
        vr::call_preserving_error([&] { log.attr("append")(nb::str(name)); }, log.ptr());
    }
};

const char *module_name = "vorn_retrieval_testing";

nb::object fn(const char *name, const char *signature, vr::SyncBody body) {
    return vr::make_function(name, name, module_name, signature, body);
}
nb::object async_fn(const char *name, const char *signature, vr::AsyncBody body) {
    return vr::make_async_function(name, name, module_name, signature, body);
}

Task<nb::object> echo(Args a) { co_return a[0]; }

Task<nb::object> await_one(Args a) { co_return co_await a[0]; }

Task<nb::object> await_each(Args a) {
    nb::list results;
    for (nb::handle awaitable : a.varargs()) results.append(co_await awaitable);
    co_return results;
}

Task<nb::object> level(long depth, nb::object awaitable) {
    if (depth == 0) co_return co_await awaitable;
    co_return co_await level(depth - 1, std::move(awaitable));
}

Task<nb::object> nested(Args a) { co_return co_await level(nb::cast<long>(a[0]), a[1]); }

Task<long> count_down(long depth) {
    if (depth == 0) co_return 0;
    co_return 1 + co_await count_down(depth - 1);
}

Task<nb::object> nested_count(Args a) { co_return nb::int_(co_await count_down(nb::cast<long>(a[0]))); }

Task<nb::object> raise_now(Args a) {
    vr::raise(a[0]);
    co_return nb::none();
}

Task<nb::object> raise_cpp(Args a) {
    throw std::runtime_error(nb::cast<std::string>(nb::str(a[0])));
    co_return nb::none();
}

Task<nb::object> raise_chained(Args a) {
    std::exception_ptr failure;
    try {
        co_await a[0];
    } catch (...) {
        failure = std::current_exception();
    }
    nb::object cause = vr::absorb(failure);
    vr::raise_from(nb::handle(PyExc_ValueError)(nb::str("wrapped")), cause);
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

Task<nb::object> guarded(Args a) {
    Trace trace{a[1], "outer destructor"};
    try {
        co_return co_await inner_guarded(a[0], a[1]);
    } catch (nb::python_error &e) {
        a[1].attr("append")(nb::str("outer handler ") + nb::str(e.type().attr("__name__")));
        throw;
    }
}

Task<nb::object> absorb_failure(Args a) {
    std::exception_ptr failure;
    try {
        co_return co_await a[0];
    } catch (...) {
        failure = std::current_exception();
    }
    nb::object error = vr::absorb(failure);
    co_return nb::str("absorbed ") + nb::str(error.type().attr("__name__"));
}

Task<nb::object> ignore_exit(Args a) {
    bool interrupted = false;
    try {
        co_await a[0];
    } catch (nb::python_error &) {
        interrupted = true;
    }
    if (interrupted) co_await a[1];
    co_return nb::none();
}

Task<nb::object> gather_all(Args a) {
    std::vector<nb::object> awaitables;
    for (nb::handle item : a.varargs()) awaitables.push_back(nb::borrow(item));
    co_return co_await vr::gather(std::move(awaitables));
}

Task<nb::object> with_lock(Args a) {
    vr::LockGuard guard = co_await vr::acquire(a[0]);
    co_return co_await a[1];
}

Task<nb::object> body_awaiting(nb::object awaitable, nb::object entered) {
    nb::object result = co_await awaitable;
    co_return nb::make_tuple(entered, result);
}

Task<nb::object> with_context(Args a) {
    nb::object awaitable = a[1];
    co_return co_await vr::async_with(a[0], [awaitable](nb::object entered) {
        return body_awaiting(awaitable, std::move(entered));
    });
}

Task<nb::object> context_roundtrip(Args a) {
    a[0].attr("set")(a[1]);
    co_await vr::asyncio().attr("sleep")(0);
    co_return a[0].attr("get")();
}

Task<nb::object> record_then_return(Args a) {
    a[0].attr("append")(nb::str("ran"));
    co_return nb::none();
}

nb::object call_with_query(Args &a) {
    return vr::Call(a[0]).arg(a[1]).kw("query", a[2]).kwargs(a.kwargs())();
}

constexpr const char *bind_all_signature = "(a, b=1, /, c=None, *args, d, e='x', **kwargs)";
nb::object bind_all(nb::handle a, nb::handle b, nb::handle c, nb::tuple args, nb::handle d, nb::handle e,
                    nb::dict kwargs) {
    return nb::make_tuple(a, b, c, args, d, e, kwargs);
}

constexpr const char *await_named_signature = "(first, *rest, last=None, **options)";
Task<nb::object> await_named(nb::handle first, nb::tuple rest, nb::handle last, nb::dict options) {
    nb::object value = co_await first;
    co_return nb::make_tuple(value, rest, last, options);
}

// `await function(*args)`: a chain of these recurses through coroutines that await unstarted ones.
constexpr const char *await_call_signature = "(function, *args)";
Task<nb::object> await_call(nb::handle function, nb::tuple args) {
    co_return co_await vr::checked(PyObject_Call(function.ptr(), args.ptr(), nullptr));
}

// Makes a function whose C++ parameters disagree with its signature text, as a module definition might.
nb::object two_parameters(nb::handle, nb::handle) { return nb::none(); }
nb::object dict_last(nb::handle, nb::dict) { return nb::none(); }
nb::object make_mismatched(Args &a) {
    std::string kind = nb::cast<std::string>(a[0]);
    if (kind == "count") return vr::make_function("f", "f", module_name, "(a)", two_parameters);
    if (kind == "kwargs") return vr::make_function("f", "f", module_name, "(a, **kwargs)", two_parameters);
    return vr::make_function("f", "f", module_name, "(a, b)", dict_last);
}

nb::object live_frames(Args &) { return nb::int_(vr::detail::live_frames); }

// The library's own count of live frames, from the symbol it exports for these checks.
nb::object library_live_frames(Args &) {
    nb::object path = vr::import("vorn_retrieval").attr("__file__");
    void *library = dlopen(nb::cast<std::string>(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) vr::raise(PyExc_ImportError, "vorn_retrieval is not loaded");
    auto count = reinterpret_cast<size_t (*)()>(dlsym(library, "vorn_host_live_frames"));
    dlclose(library);
    if (!count) vr::raise(PyExc_ImportError, "vorn_retrieval exports no frame count");
    return nb::int_(count());
}

nb::object leak(Args &a) {
    a[0].inc_ref();
    return nb::none();
}

// A base with a public async entry that always reaches its protected step through `self`.
Task<nb::object> base_run(Args a) {
    nb::object step = co_await a[0].attr("_step")(a[1]);
    co_return nb::str("run:") + nb::str(step);
}
Task<nb::object> base_step(Args a) { co_return nb::str("base ") + nb::str(a[1]); }
nb::object base_init(Args &a) {
    a[0].attr("value") = a[1];
    return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval_testing") {
    vr::set_doc(m, "C++ coroutines and classes for the bridge's own tests.");
    m.attr("coroutine_type") = nb::handle(reinterpret_cast<PyObject *>(vr::coroutine_type()));
    m.attr("echo") = async_fn("echo", "(value)", echo);
    m.attr("await_one") = async_fn("await_one", "(awaitable)", await_one);
    m.attr("await_each") = async_fn("await_each", "(*awaitables)", await_each);
    m.attr("nested") = async_fn("nested", "(depth, awaitable)", nested);
    m.attr("nested_count") = async_fn("nested_count", "(depth)", nested_count);
    m.attr("raise_now") = async_fn("raise_now", "(error)", raise_now);
    m.attr("raise_cpp") = async_fn("raise_cpp", "(message)", raise_cpp);
    m.attr("raise_chained") = async_fn("raise_chained", "(awaitable)", raise_chained);
    m.attr("guarded") = async_fn("guarded", "(awaitable, log)", guarded);
    m.attr("absorb_failure") = async_fn("absorb_failure", "(awaitable)", absorb_failure);
    m.attr("ignore_exit") = async_fn("ignore_exit", "(first, second)", ignore_exit);
    m.attr("gather_all") = async_fn("gather_all", "(*awaitables)", gather_all);
    m.attr("with_lock") = async_fn("with_lock", "(lock, awaitable)", with_lock);
    m.attr("with_context") = async_fn("with_context", "(manager, awaitable)", with_context);
    m.attr("context_roundtrip") = async_fn("context_roundtrip", "(var, value)", context_roundtrip);
    m.attr("record_then_return") = async_fn("record_then_return", "(log)", record_then_return);
    m.attr("call_with_query") = fn("call_with_query", "(function, first, value, **kwargs)", call_with_query);
    vr::def_function(m, "bind_all", bind_all_signature, bind_all);
    vr::def_function(m, "await_named", await_named_signature, await_named);
    vr::def_function(m, "await_call", await_call_signature, await_call);
    m.attr("make_mismatched") = fn("make_mismatched", "(kind)", make_mismatched);
    m.attr("live_frames") = fn("live_frames", "()", live_frames);
    m.attr("library_live_frames") = fn("library_live_frames", "()", library_live_frames);
    m.attr("leak") = fn("leak", "(obj)", leak);

    nb::object abc = vr::import("abc");
    m.attr("Base") = vr::ClassBuilder(m, "Base")
                         .base(abc.attr("ABC"))
                         .doc("A class whose methods are C++.")
                         .method("__init__", "(self, value=None)", base_init)
                         .async_method("run", "(self, item)", base_run, "Runs the protected step.")
                         .async_method("_step", "(self, item)", base_step)
                         .async_method("_abstract", "(self)", echo)
                         .decorate({abc.attr("abstractmethod")})
                         .build();
}

// A module whose definition fails, for the import machinery's tests.
VORN_MODULE("vorn_retrieval_testing.broken") {
    vr::raise(PyExc_LookupError, "broken on purpose");
}
