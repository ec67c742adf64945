#include <nanobind/stl/string.h>

#include "host/module.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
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

// Where the submodules of each package are found: its `__path__` holds one location, the extension's file for the
// root and one level below it per package ("<file>/retriever/graph_retriever"). Nothing exists below a file, so no
// directory on disk can shadow a location or add modules to it; and a location is absolute, so
// `importlib.invalidate_caches()` keeps its finder in sys.path_importer_cache. Plain data, set as the root is first
// created.
std::string &extension_file() {
    static std::string file;
    return file;
}

// The extension's file as the file system knows it (device and inode), so that a location spelt another way (through
// a symlink, or put through `os.path.realpath`) is known by the file it names; plain data.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};
FileIdentity &extension_identity() {
    static FileIdentity identity;
    return identity;
}

std::string location_of(std::string_view package) {
    std::string location = extension_file();
    for (char c : package.substr(std::string_view(root_name).size())) location += c == '.' ? '/' : c;
    return location;
}

// Every package's location, made once the extension's file is known; plain data.
std::vector<std::string> &package_locations() {
    static std::vector<std::string> locations;
    return locations;
}

// The package that the names below a location's file stand for ("" the root, "/retriever/graph_retriever"), or an
// empty name when they name none: only '/' separates them, so "<file>.utils" and "<file>/utils/" are no locations.
std::string package_below(std::string_view below) {
    if (below.find('.') != std::string_view::npos || !(below.empty() || below.front() == '/')) return {};
    std::string package = root_name;
    for (char c : below) package += c == '/' ? '.' : c;
    if (!find(package) || !has_children(package)) return {};
    return package;
}

// Whether `path` names the extension's file itself. A path holding a NUL names none: the file system would read
// only the text before it.
bool names_the_extension(std::string_view path) {
    const FileIdentity &identity = extension_identity();
    if (!identity.known || path.find('\0') != std::string_view::npos) return false;
    struct stat status;
    return ::stat(std::string(path).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_dev == identity.device && status.st_ino == identity.inode;
}

// The extension's file as a spelling of the package folder names it, or nothing when `path` is no folder whose
// `__init__` is the extension. importlib spells the root's location so when it finds the package again
// (`importlib.reload` sets `__path__` from that search), as it does a plain package's.
std::optional<std::string> extension_in_folder(std::string_view path) {
    const std::string &file = extension_file();
    std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
    if (!name.starts_with("__init__.") || path.empty()) return std::nullopt;
    std::string inside = std::string(path) + "/" + std::string(name);
    if (!names_the_extension(inside)) return std::nullopt;
    return inside;
}

// A package location: the package whose submodules it holds, and the location's own spelling of the extension's
// file. Any path that names the extension's file itself, or the package folder that holds it as `__init__`,
// followed by package names, is one (`os.path.samefile`'s test); every other path is none, and gets an empty
// package.
struct Location {
    std::string package;
    std::string file;
};

Location locate(std::string_view location) {
    const std::string &file = extension_file();
    if (file.empty()) return {};
    if (location.starts_with(file)) {  // as the package spells it: no look at the file system
        std::string package = package_below(location.substr(file.size()));
        if (!package.empty()) return {package, file};
    }
    // Spelt otherwise: the package names end the path, so each '/' from the end may be where the file's name ends.
    for (size_t end = location.size(); end > 0;) {
        std::string_view below = location.substr(end);
        if (below.find('.') != std::string_view::npos) break;
        std::string package = package_below(below);
        if (!package.empty()) {
            std::string_view spelt = location.substr(0, end);
            if (names_the_extension(spelt)) return {package, std::string(spelt)};
            if (std::optional<std::string> inside = extension_in_folder(spelt)) return {package, *inside};
        }
        end = location.rfind('/', end - 1);
        if (end == std::string_view::npos) break;
    }
    return {};
}

// The UTF-8 text of a str, or nothing for any other object (or a str that has none, such as a path entry with
// surrogates): an import hook turns those into "not mine", never into an error of its own.
std::optional<std::string_view> text_of(nb::handle object) {
    if (!PyUnicode_Check(object.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(text, static_cast<size_t>(size));
}

// The finder of one package location, as sys.path_hooks makes path entry finders: the class itself is the hook, and
// refuses any other path with ImportError so the next hook is asked.
constexpr const char *finder_init_signature = "(self, path)";
void finder_init(nb::handle self, nb::handle path) {
    std::optional<std::string_view> location = text_of(path);
    if (!location || locate(*location).package.empty())
        raise(PyExc_ImportError, std::string("not a package location of ") + root_name);
    self.attr("path"_name) = path;
}

// The location a finder serves.
Location location_of_finder(nb::handle path) {
    std::optional<std::string_view> location = text_of(path);
    return location ? locate(*location) : Location{};
}

// Whether `name` is a module of the package the location holds.
bool serves(const Location &location, std::string_view name) {
    size_t dot = name.rfind('.');
    return !location.package.empty() && dot != std::string_view::npos && name.substr(0, dot) == location.package &&
           find(name);
}

constexpr const char *find_spec_signature = "(self, fullname, target=None)";
nb::object find_spec(nb::handle self, nb::handle fullname, nb::handle) {
    std::optional<std::string_view> name = text_of(fullname);
    nb::object path = self.attr("path"_name);
    Location here = location_of_finder(path);
    if (!name || !serves(here, *name)) return nb::none();
    bool is_package = has_children(*name);
    // The extension's file, as this location spells it, is every module's `__file__`, as an extension module's own.
    nb::object spec = Call(import("importlib.machinery").attr("ModuleSpec"_name))
                          .arg(fullname)
                          .arg(self)
                          .kw("origin"_name, nb::str(here.file.data(), here.file.size()))
                          .kw("is_package"_name, nb::bool_(is_package))();
    spec.attr("has_location"_name) = nb::bool_(true);
    if (is_package) {
        // Below this location as it is spelt, as a plain package's subpackage is below its parent's.
        std::string_view child = name->substr(name->rfind('.') + 1);
        nb::list locations;
        locations.append(checked(PyUnicode_FromFormat("%U/%s", path.ptr(), std::string(child).c_str())));
        spec.attr("submodule_search_locations"_name) = locations;
    }
    return spec;
}

// What `pkgutil.iter_modules` lists for the location: its modules, in name order, each with whether it is a package.
constexpr const char *iter_modules_signature = "(self, prefix='')";
nb::object iter_modules(nb::handle self, nb::handle prefix) {
    std::string package = location_of_finder(self.attr("path"_name)).package;
    std::vector<std::string_view> names;
    for (const Entry &entry : table()) {
        std::string_view name = entry.name;
        if (!package.empty() && name.size() > package.size() + 1 && name.starts_with(package) &&
            name[package.size()] == '.' && name.find('.', package.size() + 1) == std::string_view::npos)
            names.push_back(name.substr(package.size() + 1));
    }
    std::sort(names.begin(), names.end());
    nb::list modules;
    for (std::string_view name : names) {
        nb::str short_name(name.data(), name.size());
        nb::object full = checked(PyNumber_Add(prefix.ptr(), short_name.ptr()));
        modules.append(nb::make_tuple(full, nb::bool_(has_children(package + "." + std::string(name)))));
    }
    return modules;
}

// The default module object the first time; after that, the module already defined. Its functions and classes
// exist once and read that module's namespace, so loading the name again (after its removal from sys.modules) gives
// the one module whose names they read, and instances of its classes stay instances of the classes it holds.
constexpr const char *create_module_signature = "(self, spec)";
nb::object create_module(nb::handle, nb::handle spec) {
    // A name that is no text, or has no UTF-8 form, is no module of ours: importlib makes the default module.
    std::optional<std::string_view> name = text_of(spec.attr("name"_name));
    const Entry *entry = name ? find(*name) : nullptr;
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

// A module defined in C++ has no code object or source, as an extension module has none: `runpy` (`python -m`)
// then refuses it with its own ImportError, and `linecache` or `inspect` find no lines.
constexpr const char *get_code_signature = "(self, fullname)";
nb::object no_code(nb::handle, nb::handle) { return nb::none(); }

// The location serving `fullname`, or the ImportError a file loader raises for a name it does not load.
Location serving(nb::handle finder, nb::handle fullname) {
    Location here = location_of_finder(finder.attr("path"_name));
    std::optional<std::string_view> name = text_of(fullname);
    if (!name || !serves(here, *name)) {
        nb::object message = nb::str("{!r} holds no module {!r}").format(finder.attr("path"_name), fullname);
        raise(Call(nb::handle(PyExc_ImportError)).arg(message).kw("name"_name, fullname)());
    }
    return here;
}

constexpr const char *is_package_signature = "(self, fullname)";
nb::object is_package(nb::handle self, nb::handle fullname) {
    serving(self, fullname);
    return nb::bool_(has_children(*text_of(fullname)));
}

constexpr const char *get_filename_signature = "(self, fullname)";
nb::object get_filename(nb::handle self, nb::handle fullname) {
    Location here = serving(self, fullname);
    return nb::str(here.file.data(), here.file.size());
}

// The bridge's own module object: home of its types and of nanobind's state, made before the package's module
// exists; the finders' class; and, once importlib.resources asks, the classes of a package's resources. All live as
// long as the process.
Leaked bridge_module;
Leaked finder_type;
Leaked folder_type;
Leaked reader_type;

// A folder of the package as importlib.resources walks it, where a plain package has one on disk: it holds nothing
// (the extension is the package's only file), and whatever is joined to it does not exist. Its path names it in
// errors, as a missing file's path does.
constexpr const char *folder_init_signature = "(self, path, is_dir)";
void folder_init(nb::handle self, nb::handle path, nb::handle is_dir) {
    self.attr("_path"_name) = path;
    self.attr("_is_dir"_name) = is_dir;
}

// The error the file system gives for reading the entry: it is a folder, or there is nothing.
[[noreturn]] void unreadable(nb::handle self) {
    bool folder = truthy(self.attr("_is_dir"_name));
    int code = folder ? EISDIR : ENOENT;
    nb::handle type = folder ? PyExc_IsADirectoryError : PyExc_FileNotFoundError;
    raise(type(nb::int_(code), nb::str(std::strerror(code)), self.attr("_path"_name)));
}

constexpr const char *folder_name_signature = "(self)";
nb::object folder_name(nb::handle self) { return self.attr("_path"_name).attr("rpartition"_name)("/")[2]; }

constexpr const char *iterdir_signature = "(self)";
nb::object iterdir(nb::handle self) {
    if (!truthy(self.attr("_is_dir"_name))) unreadable(self);
    return nb::iter(nb::tuple());
}

constexpr const char *is_dir_signature = "(self)";
nb::object folder_is_dir(nb::handle self) { return self.attr("_is_dir"_name); }

constexpr const char *is_file_signature = "(self)";
nb::object folder_is_file(nb::handle) { return nb::bool_(false); }

constexpr const char *joinpath_signature = "(self, *descendants)";
nb::object joinpath(nb::handle self, nb::tuple descendants) {
    if (nb::len(descendants) == 0) return nb::borrow(self);
    nb::object parts = checked(PySequence_Concat(nb::make_tuple(self.attr("_path"_name)).ptr(), descendants.ptr()));
    nb::object joined =
        checked(PyObject_Call(import("pathlib").attr("PurePosixPath"_name).ptr(), parts.ptr(), nullptr));
    return folder_type.get()(nb::str(joined), nb::bool_(false));
}

constexpr const char *open_signature = "(self, mode='r', *args, **kwargs)";
void folder_open(nb::handle self, nb::handle, nb::tuple, nb::dict) { unreadable(self); }

constexpr const char *read_bytes_signature = "(self)";
void read_bytes(nb::handle self) { unreadable(self); }

constexpr const char *read_text_signature = "(self, encoding=None, errors=None)";
void read_text(nb::handle self, nb::handle, nb::handle) { unreadable(self); }

constexpr const char *reader_init_signature = "(self, folder)";
void reader_init(nb::handle self, nb::handle folder) { self.attr("_folder"_name) = folder; }

constexpr const char *files_signature = "(self)";
nb::object files(nb::handle self) { return self.attr("_folder"_name); }

void make_resource_types() {
    nb::module_ abc = import("importlib.resources.abc");
    ClassBuilder folder(bridge_module.get(), "_PackageFolder");
    folder.base(abc.attr("Traversable"_name))
        .doc("A folder of this package as importlib.resources reads it: empty, as the package has no files but its "
             "extension.")
        .method("__init__", folder_init_signature, folder_init)
        .method("name", folder_name_signature, folder_name)
        .decorate({nb::handle(reinterpret_cast<PyObject *>(&PyProperty_Type))})
        .method("iterdir", iterdir_signature, iterdir)
        .method("is_dir", is_dir_signature, folder_is_dir)
        .method("is_file", is_file_signature, folder_is_file)
        .method("joinpath", joinpath_signature, joinpath)
        .method("open", open_signature, folder_open)
        .method("read_bytes", read_bytes_signature, read_bytes)
        .method("read_text", read_text_signature, read_text);
    folder_type.set(folder.build());
    ClassBuilder reader(bridge_module.get(), "_PackageResources");
    reader.base(abc.attr("TraversableResources"_name))
        .doc("The resources of one package of this package: its folder.")
        .method("__init__", reader_init_signature, reader_init)
        .method("files", files_signature, files);
    reader_type.set(reader.build());
}

// As importlib.resources reads a package: the folder holding the module, which is the module's own for a package.
// The root's folder is the one on disk that holds the extension (as the root's own loader gives it); a package below
// it has an empty folder of its own, where a plain package's folder would be.
constexpr const char *get_resource_reader_signature = "(self, fullname)";
nb::object get_resource_reader(nb::handle self, nb::handle fullname) {
    Location here = serving(self, fullname);
    std::string_view name = *text_of(fullname);
    std::string package = has_children(name) ? std::string(name) : here.package;
    if (!reader_type) make_resource_types();
    nb::object file = nb::str(here.file.data(), here.file.size());
    nb::object folder = import("pathlib").attr("Path"_name)(file).attr("parent"_name);
    if (package != root_name) {
        std::string below = package.substr(std::string_view(root_name).size() + 1);
        std::replace(below.begin(), below.end(), '.', '/');
        folder = folder_type.get()(nb::str(folder.attr("joinpath"_name)(nb::str(below.c_str()))), nb::bool_(true));
    }
    return reader_type.get()(folder);
}

// A finder pickles as the loader of a module it has loaded, found again by that module's name (a program that
// unpickles it imports the module, as it would to use the loader); one that has loaded none cannot be pickled.
constexpr const char *reduce_signature = "(self)";
nb::object reduce(nb::handle self) {
    Location here = location_of_finder(self.attr("path"_name));
    std::vector<std::string_view> names;
    for (const Entry &entry : table())
        if (serves(here, entry.name)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    nb::object modules = nb::borrow(PySys_GetObject("modules"));
    for (std::string_view name : names) {
        nb::str full(name.data(), name.size());
        PyObject *module = modules ? PyObject_GetItem(modules.ptr(), full.ptr()) : nullptr;
        if (!module) {
            PyErr_Clear();
            continue;
        }
        nb::object held = nb::steal(module);
        PyObject *loader = nullptr;
        if (PyObject_GetOptionalAttr(module, "__loader__"_name.ptr(), &loader) < 0) throw nb::python_error();
        nb::object loaded = nb::steal(loader);
        if (loaded.is(self)) {
            nb::object reference = nb::str("{}:__loader__").format(full);
            return nb::make_tuple(import("pkgutil").attr("resolve_name"_name), nb::make_tuple(reference));
        }
    }
    raise(PyExc_TypeError,
          nb::cast<std::string>(
              nb::str("cannot pickle {!r}: it has loaded no module of {!r}").format(self, self.attr("path"_name))));
}

nb::object make_finder_type(nb::handle bridge) {
    ClassBuilder finder(bridge, "_ModuleFinder");
    finder.doc("Finds and loads the modules of one package location of this package from the compiled extension.")
        .method("__init__", finder_init_signature, finder_init)
        .method("find_spec", find_spec_signature, find_spec)
        .method("iter_modules", iter_modules_signature, iter_modules)
        .method("create_module", create_module_signature, create_module)
        .method("exec_module", exec_module_signature, exec_module)
        .method("is_package", is_package_signature, is_package)
        .method("get_filename", get_filename_signature, get_filename)
        .method("get_code", get_code_signature, no_code)
        .method("get_source", get_code_signature, no_code)
        .method("get_resource_reader", get_resource_reader_signature, get_resource_reader)
        .method("__reduce__", reduce_signature, reduce);
    return finder.build();
}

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
    finder_type.set(make_finder_type(bridge));
    bridge_module.set(bridge);
}

// The route a plain package's submodules take: the stock path finder of sys.meta_path looks each package's location up
// in sys.path_importer_cache, and when the cache has lost it, sys.path_hooks' first hook (the finders' class) makes
// its finder again. Every location is in the cache before any submodule is imported, so a program that puts back
// sys.meta_path, sys.path_hooks or sys.path_importer_cache as it was before its first import still finds every
// submodule. Run at each creation of the root: what a program removed since is put back, nothing is replaced.
void install_finders() {
    nb::object hooks = nb::borrow(PySys_GetObject("path_hooks"));
    if (!hooks || !PyList_Check(hooks.ptr())) raise(PyExc_ImportError, "sys.path_hooks must be a list");
    bool hooked = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hooks.ptr()); ++i)
        hooked |= PyList_GET_ITEM(hooks.ptr(), i) == finder_type.get().ptr();
    if (!hooked) check(PyList_Insert(hooks.ptr(), 0, finder_type.get().ptr()));
    nb::object cache = nb::borrow(PySys_GetObject("path_importer_cache"));
    if (!cache || !PyDict_Check(cache.ptr())) raise(PyExc_ImportError, "sys.path_importer_cache must be a dict");
    for (const std::string &text : package_locations()) {
        nb::str location(text.data(), text.size());
        if (!check(PyDict_Contains(cache.ptr(), location.ptr())))
            check(PyDict_SetItem(cache.ptr(), location.ptr(), finder_type.get()(location).ptr()));
    }
}

constexpr const char *main_interpreter_only =
    " runs in the main interpreter only: its types and caches are made once per process";

// Py_mod_create, the first step of the package's import that runs in the importing interpreter (CPython calls the
// extension's entry point with the main interpreter active). Another interpreter is refused here, before anything of
// the process is touched: the bridge's types, its caches and nanobind's state exist once, for the main interpreter's
// objects. The module is a package whose location the import system resolves before importlib publishes it in
// sys.modules, so a submodule that another thread imports while the root's definition runs is found as a plain
// package's is.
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
        if (extension_file().empty()) {
            nb::object origin = nb::handle(spec).attr("origin"_name);
            std::optional<std::string_view> file = text_of(origin);
            if (!file || file->empty()) raise(PyExc_ImportError, std::string(root_name) + " is loaded from no file");
            extension_file() = *file;
            struct stat status;
            if (::stat(extension_file().c_str(), &status) == 0)
                extension_identity() = {status.st_dev, status.st_ino, true};
            for (const Entry &entry : table())
                if (has_children(entry.name)) package_locations().push_back(location_of(entry.name));
        }
        install_finders();
        nb::object module = checked(PyModule_NewObject(nb::handle(spec).attr("name"_name).ptr()));
        nb::list locations;
        locations.append(nb::str(location_of(root_name).c_str()));
        nb::handle(spec).attr("submodule_search_locations"_name) = locations;
        module.attr("__path__"_name) = locations;
        return module.release().ptr();
    } catch (...) {
        pass_forced_unwind();
        restore(std::current_exception());
        return nullptr;
    }
}

// Py_mod_exec, after nanobind's own set-up: the root's definition. What it raises reaches the importer as it is, as
// an error in a plain package's `__init__` does (nanobind's step would replace it with an ImportError of its own).
int define_root(PyObject *module) noexcept {
    guard_thread_exit();
    try {
        if (const Entry *root = find(root_name)) {
            nb::module_ target = nb::borrow<nb::module_>(module);
            root->define(target);
        }
        return 0;
    } catch (...) {
        pass_forced_unwind();
        restore(std::current_exception());
        return -1;
    }
}

// What the extension's entry point returns: nanobind's definition of the module (its module state and set-up) with the
// creation above put first and the root's definition last.
PyObject *package_definition(PyObject *nanobind_definition) noexcept {
    static PyModuleDef *definition = nullptr;  // deliberately leaked, as nanobind's own
    if (!nanobind_definition) return nullptr;
    if (!definition) {
        const PyModuleDef &made = *reinterpret_cast<PyModuleDef *>(nanobind_definition);
        size_t count = 0;
        while (made.m_slots[count].slot) ++count;
        auto *slots = new (std::nothrow) PyModuleDef_Slot[count + 3];
        auto *copy = new (std::nothrow) PyModuleDef(made);
        if (!slots || !copy) {
            delete[] slots;
            delete copy;
            return PyErr_NoMemory();
        }
        slots[0] = {Py_mod_create, reinterpret_cast<void *>(create_package)};
        std::copy_n(made.m_slots, count, slots + 1);
        slots[count + 1] = {Py_mod_exec, reinterpret_cast<void *>(define_root)};
        slots[count + 2] = {0, nullptr};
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

namespace {
// `__import__(name, None, None, from_list, 0)`, the builtins' own or the one a program put there, as the import
// statement calls it: what the import returns, never a second reading of sys.modules, which another thread may have
// changed meanwhile.
nb::object import_statement(std::string_view name, nb::handle from_list) {
    PyObject *import_function = nullptr;
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), "__import__"_name.ptr(), &import_function) < 0)
        throw nb::python_error();
    if (!import_function) raise(PyExc_ImportError, "__import__ not found");
    nb::object function = nb::steal(import_function);
    nb::str module_name(name.data(), name.size());
    nb::object level = nb::int_(0);
    PyObject *arguments[] = {module_name.ptr(), Py_None, Py_None, from_list.ptr(), level.ptr()};
    return checked(PyObject_Vectorcall(function.ptr(), arguments, 5, nullptr));
}
}  // namespace

// `import name`, as the statement runs it: one import, which loads the packages above a dotted name as importlib
// does and waits only where it waits. The from-list makes it return the module itself rather than its top package
// (a package's `__name__` is no submodule to import); a name without a dot needs none.
nb::module_ import(const char *name) {
    std::string_view dotted = name;
    nb::tuple nothing;
    if (dotted.find('.') == std::string_view::npos) return nb::borrow<nb::module_>(import_statement(dotted, nothing));
    return nb::borrow<nb::module_>(import_statement(dotted, nb::make_tuple("__name__"_name)));
}

namespace {
// The error of `from module import name` when the module lacks the name, as CPython's import statement words and
// fills it: where the module comes from, or that it is still being initialized (a circular import, or one that
// importlib let through after it found threads waiting on each other).
[[noreturn]] void cannot_import(nb::handle module, nb::handle name) {
    nb::object module_name = nb::steal(PyObject_GetAttr(module.ptr(), "__name__"_name.ptr()));
    if (!module_name || !PyUnicode_Check(module_name.ptr())) {
        PyErr_Clear();
        module_name = nb::object();
    }
    nb::object shown = module_name ? module_name : nb::str("<unknown module name>");
    nb::object file;
    if (PyModule_Check(module.ptr())) {
        file = nb::steal(PyModule_GetFilenameObject(module.ptr()));
        if (!file) {
            if (!PyErr_ExceptionMatches(PyExc_SystemError)) throw nb::python_error();
            PyErr_Clear();  // no `__file__`, or not a str
        }
    }
    nb::object message;
    if (!file) {
        message = nb::str("cannot import name {!r} from {!r} (unknown location)").format(name, shown);
    } else {
        // As CPython reads it: no spec is a finished module, and a flag that fails to read is a module being defined.
        PyObject *spec = PyObject_GetAttr(module.ptr(), "__spec__"_name.ptr());
        int initializing = 0;
        if (spec) {
            PyObject *flag = nullptr;
            initializing = PyObject_GetOptionalAttr(spec, "_initializing"_name.ptr(), &flag);
            if (initializing > 0) initializing = PyObject_IsTrue(flag);
            Py_XDECREF(flag);
            Py_DECREF(spec);
        }
        PyErr_Clear();
        message = nb::str(initializing ? "cannot import name {!r} from partially initialized module {!r} (most likely "
                                         "due to a circular import) ({})"
                                       : "cannot import name {!r} from {!r} ({})")
                      .format(name, shown, file);
    }
    raise(Call(nb::handle(PyExc_ImportError))
              .arg(message)
              .kw("name"_name, module_name ? module_name : nb::none())
              .kw("path"_name, file ? file : nb::none())
              .kw("name_from"_name, name)());
}
}  // namespace

// `from module import name`, as the statement runs it: the import with `name` in its from-list (which imports
// `module.name` as a submodule only when the module is a package and lacks the name), then the attribute, then the
// submodule that another thread's import has put in sys.modules but not yet on its package.
nb::object import_from(const char *module, const char *name) {
    nb::str attribute(name);
    nb::object imported = import_statement(module, nb::make_tuple(attribute));
    PyObject *value = nullptr;
    if (check(PyObject_GetOptionalAttr(imported.ptr(), attribute.ptr(), &value))) return nb::steal(value);
    nb::object package = nb::steal(PyObject_GetAttr(imported.ptr(), "__name__"_name.ptr()));
    if (package && PyUnicode_Check(package.ptr())) {
        nb::object full = nb::str("{}.{}").format(package, attribute);
        PyObject *submodule = PyImport_GetModule(full.ptr());
        if (submodule) return nb::steal(submodule);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyErr_Clear();
    cannot_import(imported, attribute);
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
NB_MODULE(VORN_NANOBIND_PART, m) { (void)m; }

extern "C" NB_EXPORT PyObject *VORN_CONCAT(PyInit_, VORN_ROOT)() {
    return vorn::host::package_definition(VORN_CONCAT(PyInit_, VORN_NANOBIND_PART)());
}
