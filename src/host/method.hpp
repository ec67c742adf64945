// Functions written in C++ that sit on Python classes and modules like `def` functions do.
//
// A `Function` object binds `self` as a function does (it is a non-data descriptor), binds its arguments
// exactly like Python from a text signature such as "(self, query, query_filter=None, **kwargs)", has a
// `__dict__` for decorators to tag, and reports `inspect.iscoroutinefunction` for async functions and
// its signature to `inspect.signature`.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/coro.hpp"

namespace vorn::host {
namespace nb = nanobind;

// Named default values for a signature text, for defaults that are not literals ("top_k=DEFAULT_TOP_K").
struct Default {
    const char *name;
    nb::object value;
};

namespace detail {

// What a C++ parameter can receive: any object (`nb::handle`, `nb::object`), the `*args` tuple or the
// `**kwargs` dict. Checked against the signature text when the function is made.
enum class ParamType : unsigned char { object, tuple, dict };

template <class P> struct Param;
template <> struct Param<nb::handle> {
    static constexpr ParamType type = ParamType::object;
    static nb::handle from(nb::object &value) { return value; }
};
template <> struct Param<nb::object> {
    static constexpr ParamType type = ParamType::object;
    static nb::object from(nb::object &value) { return value; }
};
template <> struct Param<nb::tuple> {
    static constexpr ParamType type = ParamType::tuple;
    static nb::tuple from(nb::object &value) { return nb::borrow<nb::tuple>(value); }
};
template <> struct Param<nb::dict> {
    static constexpr ParamType type = ParamType::dict;
    static nb::dict from(nb::object &value) { return nb::borrow<nb::dict>(value); }
};

template <class... P> inline constexpr ParamType param_types[sizeof...(P) + 1] = {Param<P>::type..., ParamType::object};

using ErasedFunction = void (*)();
using SyncThunk = nb::object (*)(ErasedFunction, nb::object *);
using AsyncThunk = Task<nb::object> (*)(ErasedFunction, nb::object *);

template <class R, class... P, size_t... I>
nb::object call_with(ErasedFunction function, nb::object *values, std::index_sequence<I...>) {
    auto body = reinterpret_cast<R (*)(P...)>(function);
    if constexpr (std::is_void_v<R>) {
        body(Param<P>::from(values[I])...);
        return nb::none();
    } else {
        return body(Param<P>::from(values[I])...);
    }
}
template <class R, class... P> nb::object call_sync(ErasedFunction function, nb::object *values) {
    return call_with<R, P...>(function, values, std::index_sequence_for<P...>{});
}
template <class... P, size_t... I>
Task<nb::object> call_with_task(ErasedFunction function, nb::object *values, std::index_sequence<I...>) {
    return reinterpret_cast<Task<nb::object> (*)(P...)>(function)(Param<P>::from(values[I])...);
}
template <class... P> Task<nb::object> start_async(ErasedFunction function, nb::object *values) {
    return call_with_task<P...>(function, values, std::index_sequence_for<P...>{});
}

}  // namespace detail

// A C++ function whose parameters are the Python parameters of its signature text, in order. The bridge
// binds each call as Python binds it and passes the bound values; for a coroutine they live in the
// coroutine object as long as it does, so its body may keep handles to them across awaits.
struct Body {
    template <class R, class... P>
        requires(std::is_same_v<R, nb::object> || std::is_void_v<R>)
    Body(R (*function)(P...))
        : function(reinterpret_cast<detail::ErasedFunction>(function)),
          sync(detail::call_sync<R, P...>),
          params(detail::param_types<P...>),
          count(sizeof...(P)) {}
    template <class... P>
    Body(Task<nb::object> (*function)(P...))
        : function(reinterpret_cast<detail::ErasedFunction>(function)),
          async(detail::start_async<P...>),
          params(detail::param_types<P...>),
          count(sizeof...(P)) {}

    bool is_async() const { return async != nullptr; }

    detail::ErasedFunction function = nullptr;
    detail::SyncThunk sync = nullptr;
    detail::AsyncThunk async = nullptr;
    const detail::ParamType *params = nullptr;
    size_t count = 0;
};

// Builds a function object. `signature` is the text of a Python parameter list; literal defaults
// (None, True, False, numbers, quoted texts) are read from it, other names come from `defaults`. Fails
// with TypeError when the C++ parameters do not match the signature's.
nb::object make_function(std::string_view name, std::string_view qualname, std::string_view module,
                         std::string_view signature, Body body, const char *doc = nullptr,
                         std::vector<Default> defaults = {});
// `module.name = function`: a module-level function whose qualified name is its name.
void def_function(nb::module_ &module, const char *name, const char *signature, Body body, const char *doc = nullptr,
                  std::vector<Default> defaults = {});

// A function of `function`'s body whose first parameters hold `values`, as a nested `def` holds what it closes
// over: a call binds the rest, and its signature shows only the rest. It is pickled as `factory(*values)`,
// the call that made it, so the factory must be a function that pickles by reference.
nb::object make_closure(nb::handle function, nb::tuple values, nb::handle factory);
// The values `closure` holds when it is a closure of `function`'s body (borrowed), else null.
PyObject *held_values(nb::handle closure, nb::handle function);

void init_function_type(nb::module_ &root);

}  // namespace vorn::host
