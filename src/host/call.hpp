// Calls with Python's keyword semantics, and texts rendered by Python.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace vorn::host {
namespace nb = nanobind;

// One call, built up like `f(a, b, name=v, **options)`. A keyword given twice (by name and in a
// mapping, or in two mappings) raises Python's TypeError before the callee runs.
class Call {
public:
    explicit Call(nb::handle callable) : callable_(nb::borrow(callable)) {}

    Call &arg(nb::handle value);
    Call &kw(const char *name, nb::handle value);
    Call &kw(nb::handle name, nb::handle value);
    Call &kwargs(nb::handle mapping);  // `**mapping`
    nb::object operator()() const;

private:
    [[noreturn]] void duplicate(nb::handle name) const;
    nb::object callable_;
    std::vector<nb::object> positional_;
    std::vector<nb::object> names_;
    std::vector<nb::object> values_;
};

// A fresh dict holding the items of `mapping`: what a callee's `**kwargs` receives.
nb::dict copy_dict(nb::handle mapping);
// Python's "f()" / "module.Class.method()" rendering of a callable in call errors.
std::string function_text(nb::handle callable);
// str(obj) as a C++ string.
std::string text(nb::handle obj);
// format(value, spec), rendered by Python.
nb::str format(nb::handle value, const char *spec);
// isinstance(obj, cls) with Python's rules (ABCs, Protocols, tuples of classes).
bool isinstance(nb::handle obj, nb::handle cls);
// bool(obj)
bool truthy(nb::handle obj);
// super(cls, self): for C++ methods that extend their base's method.
nb::object super_of(nb::handle cls, nb::handle self);

}  // namespace vorn::host
