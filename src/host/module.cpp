#include <nanobind/stl/string.h>

#include "host/module.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "host/call.hpp"
#include "host/coro.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/names.hpp"

namespace vorn::host {

using namespace literals;

namespace {

constexpr const char *root_name = VORN_ROOT_NAME;

struct Entry {
    const char *name;
    ModuleDefinition define;
};

// Filled by static registrations before the extension's init runs; plain data only.
std::vector<Entry> &table() {
    static std::vector<Entry> entries;
    return entries;
}

const Entry *find(std::string_view name) {
    for (const Entry &entry : table())
        if (name == entry.name) return &entry;
    return nullptr;
}

bool has_children(std::string_view name) {
    for (const Entry &entry : table()) {
        std::string_view other = entry.name;
        if (other.size() > name.size() && other.starts_with(name) && other[name.size()] == '.') return true;
    }
    return false;
}

constexpr const char *find_spec_signature = "(self, fullname, path=None, target=None)";
nb::object find_spec(nb::handle self, nb::handle fullname, nb::handle, nb::handle) {
    if (!PyUnicode_Check(fullname.ptr())) return nb::none();
    std::string name = nb::cast<std::string>(fullname);
    if (name == root_name || !find(name)) return nb::none();
    nb::object machinery = import("importlib.machinery");
    return Call(machinery.attr("ModuleSpec"_name))
        .arg(fullname)
        .arg(self)
        .kw("is_package"_name, nb::bool_(has_children(name)))();
}

// The default module object.
constexpr const char *create_module_signature = "(self, spec)";
nb::object create_module(nb::handle, nb::handle) { return nb::none(); }

constexpr const char *exec_module_signature = "(self, module)";
void exec_module(nb::handle, nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"_name));
    const Entry *entry = find(name);
    if (!entry) raise(PyExc_ImportError, "no C++ definition for module " + name);
    nb::module_ target = nb::borrow<nb::module_>(module);
    entry->define(target);
}

void install_finder(nb::module_ &root) {
    nb::list meta_path = nb::borrow<nb::list>(import("sys").attr("meta_path"));
    for (nb::handle finder : meta_path)
        if (nb::getattr(finder, "__vorn_finder_root__", nb::none()).equal(nb::str(root_name))) return;
    ClassBuilder finder(root, "_ModuleFinder");
    finder.doc("Imports the modules of this package from the compiled extension.")
        .attr("__vorn_finder_root__", nb::str(root_name))
        .method("find_spec", find_spec_signature, find_spec)
        .method("create_module", create_module_signature, create_module)
        .method("exec_module", exec_module_signature, exec_module);
    meta_path.append(finder.build()());
}

}  // namespace

namespace {

// One watcher serves every module namespace: it only marks every cached binding stale, which costs nothing
// while namespaces stay as loaded, the only state a hot path sees.
int namespace_watcher = -1;

int namespace_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    ++detail::namespace_generation;
    return 0;
}

// CPython offers a few watcher slots per interpreter; without one every use looks its name up.
bool watch(PyObject *space) {
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(namespace_changed);
        if (namespace_watcher < 0) {
            PyErr_Clear();
            return false;
        }
    }
    return PyDict_Watch(namespace_watcher, space) == 0;
}

}  // namespace

std::uint64_t detail::namespace_generation = 1;

Import::Import(ImportRecord *record, const char *name, const char *module, const char *attribute) noexcept
    : name_(name), module_(module), attribute_(attribute), record_(record) {
    if (record->last_) record->last_->next_ = this;
    else record->first_ = this;
    record->last_ = this;
}

nb::object Import::lookup() const {
    PyObject *space = record_->namespace_;
    if (!space) raise(PyExc_ImportError, std::string("'") + name_ + "' is used before its module was imported");
    PyObject *value = PyDict_GetItemWithError(space, name_object_);
    if (value) {
        // Read before the generation: a namespace that changes while we look leaves the cache stale, not wrong.
        std::uint64_t generation = detail::namespace_generation;
        if (namespace_watcher >= 0) {
            cached_ = value;
            generation_ = generation;
        }
        return nb::borrow(value);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // As Python's global lookup: the builtins after the module.
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name_object_);
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    std::string message = std::string("name '") + name_ + "' is not defined";
    nb::object error = nb::handle(PyExc_NameError)(nb::str(message.c_str()));
    error.attr("name"_name) = nb::handle(name_object_);
    raise(error);
}

void ImportRecord::bind(nb::module_ &module) {
    namespace_ = nb::borrow(module.attr("__dict__"_name)).release().ptr();
    for (Import *entry = first_; entry; entry = entry->next_) {
        entry->name_object_ = checked(PyUnicode_InternFromString(entry->name_)).release().ptr();
        nb::object value = entry->attribute_ ? import_from(entry->module_, entry->attribute_) : import(entry->module_);
        check(PyDict_SetItem(namespace_, entry->name_object_, value.ptr()));
    }
    watch(namespace_);
}

ModuleRegistration::ModuleRegistration(const char *name, ModuleDefinition define) noexcept {
    table().push_back(Entry{name, define});
}

nb::module_ import(const char *name) { return nb::module_::import_(name); }

nb::object import_from(const char *module, const char *name) {
    nb::module_ imported = import(module);
    PyObject *value = PyObject_GetAttrString(imported.ptr(), name);
    if (!value) {
        // As `from m import name` does: only a missing attribute may be a submodule not yet imported.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        std::string full = std::string(module) + "." + name;
        return import(full.c_str());
    }
    return nb::steal(value);
}

void set_all(nb::module_ &module, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *name : names) all.append(nb::str(name));
    module.attr("__all__") = all;
}

void set_doc(nb::module_ &module, const char *doc) { module.attr("__doc__") = nb::str(doc); }

}  // namespace vorn::host

// The extension's name comes from the build (VORN_ROOT): the library, or the bridge's test extension.
#define VORN_EXTENSION(name, variable) NB_MODULE(name, variable)
VORN_EXTENSION(VORN_ROOT, m) {
    using namespace vorn::host;
    init_coroutine_type(m);
    init_function_type(m);
    // A package: submodules come from the finder, never from a directory.
    m.attr("__path__") = nb::list();
    nb::object spec = nb::getattr(m, "__spec__", nb::none());
    if (!spec.is_none()) spec.attr("submodule_search_locations") = nb::list();
    install_finder(m);
    const Entry *root = find(root_name);
    if (root) root->define(m);
}
