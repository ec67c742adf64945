// The module table and the import hook that serves every `vorn_retrieval.*` module from C++.
//
// Each module source registers its definition under its dotted name with VORN_MODULE. Importing the
// name runs the definition once, after Python has imported its parents, on a module object that
// importlib made and will remove again if the definition fails.
#pragma once
#include <initializer_list>

#include <nanobind/nanobind.h>

#ifndef VORN_ROOT
#define VORN_ROOT vorn_retrieval
#endif
#define VORN_STRINGIFY_INNER(x) #x
#define VORN_STRINGIFY(x) VORN_STRINGIFY_INNER(x)
// The top-level package this extension serves.
#define VORN_ROOT_NAME VORN_STRINGIFY(VORN_ROOT)

namespace vorn::host {
namespace nb = nanobind;

using ModuleDefinition = void (*)(nb::module_ &);

struct ModuleRegistration {
    ModuleRegistration(const char *name, ModuleDefinition define) noexcept;
};

// A module-lifetime reference that is never released (no static destructor may call into Python).
class Leaked {
public:
    void set(nb::handle value) {
        nb::handle old = handle_;
        handle_ = nb::borrow(value).release();
        old.dec_ref();
    }
    nb::handle get() const { return handle_; }
    explicit operator bool() const { return handle_.ptr() != nullptr; }

private:
    nb::handle handle_;
};

nb::module_ import(const char *name);
// `from module import name`
nb::object import_from(const char *module, const char *name);
void set_all(nb::module_ &module, std::initializer_list<const char *> names);
void set_doc(nb::module_ &module, const char *doc);

}  // namespace vorn::host

// Module sources use nanobind's names unqualified, as `nb::`.
namespace nb = nanobind;

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)
// VORN_MODULE("vorn_retrieval.constants") { ... body using `m` ... }
#define VORN_MODULE(name)                                                                              \
    static void VORN_CONCAT(vorn_define_module_, __LINE__)(::nanobind::module_ & m);                    \
    static const ::vorn::host::ModuleRegistration VORN_CONCAT(vorn_module_registration_, __LINE__){      \
        name, VORN_CONCAT(vorn_define_module_, __LINE__)};                                             \
    static void VORN_CONCAT(vorn_define_module_, __LINE__)([[maybe_unused]] ::nanobind::module_ & m)
