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
    // Once its definition has run to its end: the module, and its namespace as the definition left it. Both kept
    // for good: the module's functions and classes are made once per process and read this namespace.
    PyObject *module = nullptr;
    PyObject *defined = nullptr;
};

// Filled by static registrations before the extension's init runs; plain data only.
std::vector<Entry> &table() {
    static std::vector<Entry> entries;
    return entries;
}

Entry *find(std::string_view name) {
    for (Entry &entry : table())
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

// The default module object the first time; after that, the module already defined. Its functions and classes
// exist once and read that module's namespace, so loading the name again (after its removal from sys.modules) gives
// the one module whose names they read, and instances of its classes stay instances of the classes it holds.
constexpr const char *create_module_signature = "(self, spec)";
nb::object create_module(nb::handle, nb::handle spec) {
    const Entry *entry = find(nb::cast<std::string>(spec.attr("name"_name)));
    if (entry && entry->module) return nb::borrow(entry->module);
    return nb::none();
}

// What importlib sets on a module it loads: a second load keeps what it set.
bool set_by_importlib(PyObject *key) {
    for (const char *name : {"__name__", "__loader__", "__package__", "__spec__", "__path__", "__file__", "__cached__"})
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
    return false;
}

// Runs a defined module again, as a reload runs a Python module's code again in its namespace: every name it
// defined is bound again to what its definition made, and every name it imports to the object it comes from now
// (so a missing dependency fails the load as it would the first time). Names added since stay.
void load_again(const Entry &entry) {
    PyObject *space = PyModule_GetDict(entry.module);
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(entry.defined, &position, &key, &value))
        if (!PyUnicode_Check(key) || !set_by_importlib(key)) check(PyDict_SetItem(space, key, value));
    ImportRecord::bind_again(space);
}

constexpr const char *exec_module_signature = "(self, module)";
void exec_module(nb::handle, nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"_name));
    Entry *entry = find(name);
    if (!entry) raise(PyExc_ImportError, "no C++ definition for module " + name);
    if (entry->module == module.ptr()) return load_again(*entry);
    if (entry->module) raise(PyExc_ImportError, "module " + name + " is defined once per process; import it instead");
    nb::module_ target = nb::borrow<nb::module_>(module);
    entry->define(target);
    entry->defined = checked(PyDict_Copy(PyModule_GetDict(module.ptr()))).release().ptr();
    entry->module = nb::borrow(module).release().ptr();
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
        if (record_->watched_) {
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

namespace {
// The records that bound, in the order they bound; plain data, filled as modules load.
std::vector<ImportRecord *> &bound_records() {
    static std::vector<ImportRecord *> records;
    return records;
}
}  // namespace

void ImportRecord::bind(nb::module_ &module) {
    nb::object space = module.attr("__dict__"_name);
    if (space.ptr() != namespace_) {
        namespace_ = space.release().ptr();
        // Watched before any name is bound: a binding read while the rest fail (a fallback's) is cached safely.
        watched_ = watch(namespace_);
        ++detail::namespace_generation;  // nothing read from another namespace (a failed load's) stays current
    }
    bind_names();
    if (!bound_) bound_records().push_back(this);
    bound_ = true;
}

void ImportRecord::bind_names() {
    for (Import *entry = first_; entry; entry = entry->next_) {
        if (!entry->name_object_)
            entry->name_object_ = checked(PyUnicode_InternFromString(entry->name_)).release().ptr();
        if (!entry->module_) continue;  // a global: the definition binds it
        nb::object value = entry->attribute_ ? import_from(entry->module_, entry->attribute_) : import(entry->module_);
        check(PyDict_SetItem(namespace_, entry->name_object_, value.ptr()));
    }
}

void ImportRecord::bind_again(PyObject *space) {
    // By position: a record's import may load a module, which adds records.
    for (size_t i = 0; i < bound_records().size(); ++i)
        if (bound_records()[i]->namespace_ == space) bound_records()[i]->bind_names();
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
    guard_thread_exit();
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
