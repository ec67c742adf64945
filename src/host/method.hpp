// Functions written in C++ that sit on Python classes and modules like `def` functions do.
//
// A `Function` object binds `self` as a function does (it is a non-data descriptor), binds its arguments
// exactly like Python from a text signature such as "(self, query, query_filter=None, **kwargs)", has a
// `__dict__` for decorators to tag, and reports `inspect.iscoroutinefunction` for async functions and
// its signature to `inspect.signature`.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/coro.hpp"

namespace vorn::host {
namespace nb = nanobind;

struct Signature;

// The arguments of one call, bound to the parameters in declaration order. A `**kwargs` parameter is a
// new dict for every call; `*args` a tuple.
class Args {
public:
    Args(std::shared_ptr<const Signature> signature, std::vector<nb::object> values) noexcept
        : signature_(std::move(signature)), values_(std::move(values)) {}

    nb::object &operator[](size_t index) { return values_[index]; }
    const nb::object &operator[](size_t index) const { return values_[index]; }
    // By parameter name; a name the signature lacks is a programming error (std::logic_error).
    nb::object &operator[](std::string_view name);
    nb::dict kwargs() const;   // the `**` parameter
    nb::tuple varargs() const; // the `*` parameter
    size_t size() const { return values_.size(); }

private:
    std::shared_ptr<const Signature> signature_;  // shared: a running coroutine may outlive its function
    std::vector<nb::object> values_;
};

using SyncBody = nb::object (*)(Args &);
using AsyncBody = Task<nb::object> (*)(Args);

// Named default values for a signature text, for defaults that are not literals ("top_k=DEFAULT_TOP_K").
struct Default {
    const char *name;
    nb::object value;
};

// Builds a function object. `signature` is the text of a Python parameter list; literal defaults
// (None, True, False, numbers, quoted texts) are read from it, other names come from `defaults`.
nb::object make_function(std::string_view name, std::string_view qualname, std::string_view module,
                         std::string_view signature, SyncBody body, const char *doc = nullptr,
                         std::vector<Default> defaults = {});
nb::object make_async_function(std::string_view name, std::string_view qualname, std::string_view module,
                               std::string_view signature, AsyncBody body, const char *doc = nullptr,
                               std::vector<Default> defaults = {});

void init_function_type(nb::module_ &root);

}  // namespace vorn::host
