// Python classes whose methods are written in C++.
//
// The class is made the way a `class` statement makes it (`types.prepare_class`, then the metaclass),
// so ABCMeta, `Generic[...]`, pydantic's model metaclass and `__init_subclass__` hooks with class
// keywords all run as in Python. Every namespace entry is in place before the class is created, so
// abstractness and pydantic fields come out right.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/method.hpp"

namespace vorn::host {
namespace nb = nanobind;

class ClassBuilder {
public:
    // `qualname` defaults to `name` (a module-level class).
    ClassBuilder(nb::handle module, std::string name, std::string qualname = {});

    ClassBuilder &base(nb::handle base);
    ClassBuilder &keyword(const char *name, nb::handle value);  // a class keyword such as `abstract=True`
    ClassBuilder &doc(const char *doc);
    ClassBuilder &annotation(const char *name, nb::handle type);
    ClassBuilder &attr(const char *name, nb::handle value);
    // A sync or async method: async when the body returns a Task.
    ClassBuilder &method(const char *name, const char *signature, Body body, const char *doc = nullptr,
                         std::vector<Default> defaults = {});
    // Decorates the entry added last, as decorator lines above a `def` do: written outermost first.
    ClassBuilder &decorate(std::initializer_list<nb::handle> decorators);

    const std::string &qualname() const { return qualname_; }
    nb::object build();

private:
    nb::handle module_;
    std::string module_name_;
    std::string name_;
    std::string qualname_;
    std::vector<nb::object> bases_;
    nb::dict keywords_;
    nb::dict annotations_;
    std::vector<std::pair<std::string, nb::object>> entries_;
};

// True when `object.name` is `function` bound to `object` itself: the class's own step, not one that a
// subclass or the instance replaces, so it may be run without a call through Python. Decided through the
// planner (host/fast_path.hpp): where the class keeps the generic lookup and finds `function` under the name,
// the instance decides, by having no entry of its own under it; an instance whose attributes cannot be read
// in place is asked through Python's lookup.
bool is_own_step(nb::handle object, nb::handle name, nb::handle function);

}  // namespace vorn::host
