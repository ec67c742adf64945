// The module table and the import hook that serves every `vorn_retrieval.*` module from C++.
//
// Each module source registers its definition under its dotted name with VORN_MODULE. Importing the
// name runs the definition once, after Python has imported its parents, on a module object that
// importlib made and will remove again if the definition fails.
#pragma once
#include <cstdint>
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

class ImportRecord;

namespace detail {
// Advances whenever a watched module namespace changes (a patch, a `del`, a rebinding); a cached binding is
// current while it read the namespace at this generation.
extern std::uint64_t namespace_generation;
}  // namespace detail

// One name a module imports: bound in the module's namespace when the module loads, and read back from it at
// each use as a Python function reads a global, so `module.Name = X`, `del module.Name` and `mock.patch` take
// effect at the next use. Declared as a member of the module's import record with VORN_IMPORT or VORN_FROM.
class Import {
public:
    // `import module as name` when `attribute` is null, else `from module import attribute as name`; a name the
    // module's definition binds itself (a module logger, a constant) when `module` is null too.
    Import(ImportRecord *record, const char *name, const char *module, const char *attribute) noexcept;
    Import(const Import &) = delete;
    Import &operator=(const Import &) = delete;

    // What the namespace holds under the name now (the builtins after it, as for any global); NameError when
    // neither has it.
    nb::object get() const {
        if (generation_ == detail::namespace_generation) [[likely]]
            return nb::borrow(cached_);
        return lookup();
    }

private:
    friend class ImportRecord;
    nb::object lookup() const;

    const char *name_;
    const char *module_;
    const char *attribute_;
    const ImportRecord *record_;
    Import *next_ = nullptr;
    PyObject *name_object_ = nullptr;  // interned, kept for good
    // Borrowed from the namespace: a watched namespace advances the generation before it lets go of a value.
    mutable PyObject *cached_ = nullptr;
    mutable std::uint64_t generation_ = 0;  // never current until read from a watched namespace
};

// A module's import record: a struct deriving from it whose members are the names the module imports, in
// the order it imports them. `bind` runs at the top of the module's definition. A record of globals (VORN_GLOBAL)
// binds nothing: the definition binds each name itself, and `bind` only makes the record read the namespace.
class ImportRecord {
public:
    ImportRecord() = default;
    ImportRecord(const ImportRecord &) = delete;
    ImportRecord &operator=(const ImportRecord &) = delete;

    // Imports each name in declaration order, binds it in the module's namespace and watches the namespace.
    void bind(nb::module_ &module);

    // Binds every name again from where it comes from, for a module that is loaded again (a reload, or an import
    // after its removal from sys.modules): each record of the module that bound, in the order they bound.
    static void bind_again(PyObject *space);

private:
    friend class Import;
    void bind_names();

    Import *first_ = nullptr;
    Import *last_ = nullptr;
    PyObject *namespace_ = nullptr;  // the module's dict, kept for good
    // A binding is cached only from a namespace the watcher reports on: one watched later would leave the caches
    // of namespaces that were not watched stale.
    bool watched_ = false;
    bool bound_ = false;  // every name bound once, so a second load binds them again
};

nb::module_ import(const char *name);
// `from module import name`
nb::object import_from(const char *module, const char *name);
void set_all(nb::module_ &module, std::initializer_list<const char *> names);
void set_doc(nb::module_ &module, const char *doc);

}  // namespace vorn::host

// Module sources use nanobind's names unqualified, as `nb::`.
namespace nb = nanobind;

// Members of an import record, written as the Python import they stand for:
//   VORN_IMPORT(aiohttp)                          import aiohttp
//   VORN_IMPORT_AS("vorn_datastore.filter", F)    import vorn_datastore.filter as F
//   VORN_FROM("vorn_core.utils", LoggerManager)   from vorn_core.utils import LoggerManager
//   VORN_FROM_AS("copy", deepcopy, copy_deep)     from copy import deepcopy as copy_deep
// and, in a record of its own, a global the module defines, or a builtin, that its functions read where they use
// it (a name the module does not bind is looked up in the builtins, as Python does):
//   VORN_GLOBAL(logger)                           logger = ... (bound by the definition)
//   VORN_GLOBAL_AS(bool, bool_)                   a global whose name C++ reserves, held as `bool_`
#define VORN_IMPORT(name) \
    ::vorn::host::Import name { this, #name, #name, nullptr }
#define VORN_IMPORT_AS(module, name) \
    ::vorn::host::Import name { this, #name, module, nullptr }
#define VORN_FROM(module, name) \
    ::vorn::host::Import name { this, #name, module, #name }
#define VORN_FROM_AS(module, attribute, name) \
    ::vorn::host::Import name { this, #name, module, #attribute }
#define VORN_GLOBAL(name) \
    ::vorn::host::Import name { this, #name, nullptr, nullptr }
#define VORN_GLOBAL_AS(name, member) \
    ::vorn::host::Import member { this, #name, nullptr, nullptr }

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)
// VORN_MODULE("vorn_retrieval.constants") { ... body using `m` ... }
#define VORN_MODULE(name)                                                                           \
    static void VORN_CONCAT(vorn_define_module_, __LINE__)(::nanobind::module_ & m);                \
    static const ::vorn::host::ModuleRegistration VORN_CONCAT(vorn_module_registration_, __LINE__){ \
        name, VORN_CONCAT(vorn_define_module_, __LINE__)};                                          \
    static void VORN_CONCAT(vorn_define_module_, __LINE__)([[maybe_unused]] ::nanobind::module_ & m)
