#include <nanobind/stl/string.h>

#include "host/module.hpp"

#include <algorithm>
#include <new>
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

nb::object make_finder(nb::handle bridge) {
    ClassBuilder finder(bridge, "_ModuleFinder");
    finder.doc("Imports the modules of this package from the compiled extension.")
        .method("find_spec", find_spec_signature, find_spec)
        .method("create_module", create_module_signature, create_module)
        .method("exec_module", exec_module_signature, exec_module);
    return finder.build()();
}

// The bridge's own module object: home of its types and of nanobind's state, made before the package's module
// exists; and the one finder. Both live as long as the process.
Leaked bridge_module;
Leaked finder;

// Everything a module's definition needs from the bridge, made once per process. It runs Python code (a class made
// through its metaclass, `Coroutine.register`, nanobind's set-up), so it runs as the package's module is created,
// before importlib publishes it in sys.modules: until then, a thread that imports a submodule waits for the package
// as a whole.
void ready_bridge() {
    if (bridge_module) return;
    nb::module_ bridge = nb::borrow<nb::module_>(checked(PyModule_New(root_name)));
    if (!nb::register_module(bridge)) throw nb::python_error();
    init_coroutine_type(bridge);
    init_function_type(bridge);
    finder.set(make_finder(bridge));
    bridge_module.set(bridge);
}

constexpr const char *main_interpreter_only =
    " runs in the main interpreter only: its types and caches are made once per process";

// Py_mod_create, the first step of the package's import that runs in the importing interpreter (CPython calls the
// extension's entry point with the main interpreter active). Another interpreter is refused here, before anything of
// the process is touched: the bridge's types, its caches and nanobind's state exist once, for the main interpreter's
// objects. The module is a package with its finder before importlib publishes it in sys.modules, so a submodule that
// another thread imports while the root's definition runs is found as a plain package's is.
PyObject *create_package(PyObject *spec, PyModuleDef *) noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyObject *message = PyUnicode_FromFormat("%s%s", root_name, main_interpreter_only);
        PyObject *name = PyUnicode_FromString(root_name);
        if (message && name) PyErr_SetImportError(message, name, nullptr);
        Py_XDECREF(message);
        Py_XDECREF(name);
        return nullptr;
    }
    guard_thread_exit();
    try {
        ready_bridge();
        nb::object module = checked(PyModule_NewObject(nb::handle(spec).attr("name"_name).ptr()));
        // Submodules come from the finder, never from a directory; importlib sets `__path__` from the spec.
        nb::list locations;
        nb::handle(spec).attr("submodule_search_locations"_name) = locations;
        module.attr("__path__"_name) = locations;
        PyObject *meta_path = PySys_GetObject("meta_path");
        if (!meta_path || !PyList_Check(meta_path)) raise(PyExc_ImportError, "sys.meta_path must be a list");
        bool installed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i)
            installed |= PyList_GET_ITEM(meta_path, i) == finder.get().ptr();
        if (!installed) check(PyList_Append(meta_path, finder.get().ptr()));
        return module.release().ptr();
    } catch (...) {
        pass_forced_unwind();
        restore(std::current_exception());
        return nullptr;
    }
}

// What the extension's entry point returns: nanobind's definition of the module (its module state, its set-up, then
// the root's definition) with the creation above put first.
PyObject *package_definition(PyObject *nanobind_definition) noexcept {
    static PyModuleDef *definition = nullptr;  // deliberately leaked, as nanobind's own
    if (!nanobind_definition) return nullptr;
    if (!definition) {
        const PyModuleDef &made = *reinterpret_cast<PyModuleDef *>(nanobind_definition);
        size_t count = 0;
        while (made.m_slots[count].slot) ++count;
        auto *slots = new (std::nothrow) PyModuleDef_Slot[count + 2];
        auto *copy = new (std::nothrow) PyModuleDef(made);
        if (!slots || !copy) {
            delete[] slots;
            delete copy;
            return PyErr_NoMemory();
        }
        slots[0] = {Py_mod_create, reinterpret_cast<void *>(create_package)};
        std::copy_n(made.m_slots, count + 1, slots + 1);
        PyModuleDef_Base head = PyModuleDef_HEAD_INIT;
        copy->m_base = head;
        copy->m_name = root_name;
        copy->m_slots = slots;
        definition = copy;
    }
    return PyModuleDef_Init(definition);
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

// The packages above a dotted name are imported first, each to its end, as importlib would load them anyway: a thread
// then never holds a submodule's import lock while it waits for a package that another thread is loading, whose
// definition may import that very submodule (importlib would end that wait with a deadlock error).
nb::module_ import(const char *name) {
    std::string_view dotted = name;
    for (size_t dot = dotted.find('.'); dot != std::string_view::npos; dot = dotted.find('.', dot + 1))
        nb::module_::import_(std::string(dotted.substr(0, dot)).c_str());
    return nb::module_::import_(name);
}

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

// The extension's name comes from the build (VORN_ROOT): the library, or the bridge's test extension. nanobind's
// part of its initialisation is reached through the entry point below, never by its own name.
#define VORN_NANOBIND_PART VORN_CONCAT(VORN_ROOT, _nanobind)
NB_MODULE(VORN_NANOBIND_PART, m) {
    using namespace vorn::host;
    guard_thread_exit();
    const Entry *root = find(root_name);
    if (root) root->define(m);
}

extern "C" NB_EXPORT PyObject *VORN_CONCAT(PyInit_, VORN_ROOT)() {
    return vorn::host::package_definition(VORN_CONCAT(PyInit_, VORN_NANOBIND_PART)());
}
