/*
 * Makes Python function objects whose bodies are C++ functions, described by a Python-style
 * signature text. `make` parses that text into `Param` records (kinds, default objects, interned
 * names) and checks them against the body's parameter types before any object exists. A GC-tracked
 * `FunctionObject` holds the result. Each call enters through `function_vectorcall`, which guards
 * recursion, then `call_function`, where `bind` builds one argument vector (closure values first)
 * with CPython's binding rules and messages, and the body runs sync or is wrapped into a
 * coroutine. `init_function_type` must run before any function is allocated.
 */
#include "host/method.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

#include "host/errors.hpp"
#include "host/module.hpp"

namespace vorn::host {

// The order matters: `get_signature` indexes its `kinds` table by these values, so reordering them
// would report the wrong `inspect.Parameter` kinds.
enum class ParamKind : unsigned char {
    positional_only,
    positional_or_keyword,
    var_positional,
    keyword_only,
    var_keyword
};

struct Param {
    std::string name;
    ParamKind kind;
    nb::object default_value;  // null when required
    nb::object interned;       // the name as an interned text: callers' keywords mostly are that very object
};

// `var_positional` and `var_keyword` are indices into `params`, or -1 when the signature has no
// `*args` or `**kwargs`; they index the same slots as the bound argument vector.
struct Signature {
    std::vector<Param> params;
    size_t positional = 0;  // positional-only plus positional-or-keyword parameters
    ptrdiff_t var_positional = -1;
    ptrdiff_t var_keyword = -1;

    // The slower lookup by text, for keywords that are not the interned name objects themselves;
    // the first parameter with that name wins.
    ptrdiff_t index_of(std::string_view name) const {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].name == name) return static_cast<ptrdiff_t>(i);
        return -1;
    }
    // By identity: keywords written in Python source and by the library are interned texts.
    ptrdiff_t index_of_interned(PyObject *name) const {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].interned.ptr() == name) return static_cast<ptrdiff_t>(i);
        return -1;
    }
};

namespace {

PyTypeObject *function_type = nullptr;  // deliberately leaked: lives as long as the interpreter

// Only spaces and newlines are stripped; a tab stays part of the name or default text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Splits the parameter list at top-level commas (commas inside quotes or brackets stay).
std::vector<std::string_view> split_params(std::string_view list) {
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        if (quote) {
            // A backslash skips the next character, so an escaped quote does not end the quoted
            // text.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(trim(list.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The text after the last comma; an empty one (a trailing comma or an empty list) adds no
    // part, so `()` gives no parameters and `(a, b=[1, 2])` gives `a` and `b=[1, 2]`.
    auto last = trim(list.substr(start));
    if (!last.empty()) parts.push_back(last);
    return parts;
}

// Tried in order: None/True/False, a quoted text (its content kept as written, escapes not
// processed), a caller-supplied named default matched by exact text, an integer, then a float. For
// example `-1` gives int -1, while `1e3` fails the integer parse at `e` and becomes float 1000.0.
// Anything else stops the build with a logic_error.
nb::object parse_default(std::string_view text, const std::vector<Default> &named) {
    if (text == "None") return nb::none();
    if (text == "True") return nb::bool_(true);
    if (text == "False") return nb::bool_(false);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return nb::str(text.data() + 1, text.size() - 2);
    for (const auto &d : named)
        if (text == d.name) return d.value;
    long long integer = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
    if (error == std::errc() && end == text.data() + text.size()) return nb::int_(integer);
    double real = 0;
    auto [end2, error2] = std::from_chars(text.data(), text.data() + text.size(), real);
    if (error2 == std::errc() && end2 == text.data() + text.size()) return nb::float_(real);
    throw std::logic_error("signature default has no value: " + std::string(text));
}

// Text after the last `)` is ignored; the parsed signature is shared, so closures and the function
// they come from can hold the same parameter records.
std::shared_ptr<const Signature> parse_signature(std::string_view text, const std::vector<Default> &named) {
    text = trim(text);
    if (text.size() < 2 || text.front() != '(') throw std::logic_error("signature must start with '('");
    size_t close = text.rfind(')');
    auto signature = std::make_shared<Signature>();
    bool keyword_only = false;
    for (std::string_view part : split_params(text.substr(1, close - 1))) {
        // Like Python's `/`: every parameter seen so far becomes positional-only, and they stay
        // counted in `positional`.
        if (part == "/") {
            for (auto &p : signature->params) p.kind = ParamKind::positional_only;
            continue;
        }
        // A bare `*` adds no parameter; it only makes the ones after it keyword-only.
        if (part == "*") {
            keyword_only = true;
            continue;
        }
        Param param;
        if (part.starts_with("**")) {
            param.name = std::string(trim(part.substr(2)));
            param.kind = ParamKind::var_keyword;
            signature->var_keyword = static_cast<ptrdiff_t>(signature->params.size());
        } else if (part.starts_with("*")) {
            param.name = std::string(trim(part.substr(1)));
            param.kind = ParamKind::var_positional;
            signature->var_positional = static_cast<ptrdiff_t>(signature->params.size());
            // A `*args` parameter also makes every later named parameter keyword-only.
            keyword_only = true;
        } else {
            size_t eq = part.find('=');
            param.name = std::string(trim(part.substr(0, eq)));
            if (eq != std::string_view::npos) param.default_value = parse_default(trim(part.substr(eq + 1)), named);
            param.kind = keyword_only ? ParamKind::keyword_only : ParamKind::positional_or_keyword;
            if (!keyword_only) ++signature->positional;
        }
        // Interning makes `index_of_interned` work by pointer: keywords from Python source are the
        // same interned objects.
        param.interned = nb::steal(PyUnicode_InternFromString(param.name.c_str()));
        if (!param.interned) throw nb::python_error();
        signature->params.push_back(std::move(param));
    }
    return signature;
}

// Created only by `allocate`, which constructs the C++ members `signature` and `body` in place;
// `function_dealloc` destroys the signature explicitly. The offsets of `vectorcall`, `dict` and
// `weakrefs` are published through `function_members`.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    std::shared_ptr<const Signature> signature;
    Body body;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;  // made on first request, as a Python function's
    PyObject *dict;
    PyObject *weakrefs;
    // A closure: the values that come first in the body's parameters (`held_count` of them, however the
    // collector leaves `held`), and the factory whose call with them made it, which is how it pickles.
    PyObject *held;
    size_t held_count;
    PyObject *factory;
};

// An unchecked cast: callers must pass an object of `function_type`; `as_library_function` is the
// checked form.
FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

std::string quoted_list(const std::vector<std::string> &names) {
    // Python's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Prefixes the function's qualified name, e.g. `C.run() missing 1 required positional argument:
// 'x'`, and throws so the caller's catch turns it back into the pending TypeError.
[[noreturn]] void binding_error(FunctionObject *fn, const std::string &message) {
    PyErr_Format(PyExc_TypeError, "%U() %s", fn->qualname, message.c_str());
    throw nb::python_error();
}

// The body's arguments: what a closure holds, then the call's arguments bound to the signature.
std::vector<nb::object> bind(FunctionObject *fn, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    const Signature &sig = *fn->signature;
    if (fn->held_count && !fn->held) {
        // Only the cycle collector empties a closure, and only code run while it frees one can call it.
        PyErr_Format(PyExc_ReferenceError, "%U() has lost the values it holds", fn->qualname);
        throw nb::python_error();
    }
    // Every slot starts null and a null slot means "not bound yet"; the keyword pass relies on
    // this to spot duplicates and the final pass to find missing arguments.
    std::vector<nb::object> arguments = detail::take_argument_buffer(fn->held_count + sig.params.size());
    for (size_t i = 0; i < fn->held_count; ++i) arguments[i] = nb::borrow(PyTuple_GET_ITEM(fn->held, Py_ssize_t(i)));
    nb::object *values = arguments.data() + fn->held_count;
    // The first min(nargs, positional) arguments fill the leading parameters in order.
    size_t taken = nargs < sig.positional ? nargs : sig.positional;
    for (size_t i = 0; i < taken; ++i) values[i] = nb::borrow(args[i]);
    if (nargs > sig.positional) {
        if (sig.var_positional < 0) {
            // Rebuilds CPython's message: for `(a, b=1)` called with 3 arguments, required is 1
            // and positional 2, giving "takes from 1 to 2 positional arguments but 3 were given".
            size_t required = 0;
            for (size_t i = 0; i < sig.positional; ++i)
                if (!sig.params[i].default_value) ++required;
            size_t given_keyword_only = 0;
            Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                // A keyword without a UTF-8 form names no parameter; the positional count is still the error.
                const char *key_text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
                if (!key_text) {
                    PyErr_Clear();
                    continue;
                }
                ptrdiff_t index = sig.index_of(key_text);
                if (index >= 0 && sig.params[index].kind == ParamKind::keyword_only) ++given_keyword_only;
            }
            std::string takes = required == sig.positional
                                    ? std::to_string(sig.positional)
                                    : "from " + std::to_string(required) + " to " + std::to_string(sig.positional);
            std::string message = "takes " + takes + " positional argument" + (sig.positional == 1 ? "" : "s") +
                                  " but " + std::to_string(nargs);
            if (given_keyword_only) {
                message += " positional argument" + std::string(nargs == 1 ? "" : "s") + " (and " +
                           std::to_string(given_keyword_only) + " keyword-only argument" +
                           (given_keyword_only == 1 ? "" : "s") + ") were given";
            } else {
                message += nargs == 1 ? " was given" : " were given";
            }
            binding_error(fn, message);
        }
        // The surplus goes into `*args`: with 2 positional parameters and 5 arguments, the tuple
        // holds the last 3.
        nb::object rest = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs - sig.positional)));
        if (!rest) throw nb::python_error();
        for (size_t i = sig.positional; i < nargs; ++i)
            PyTuple_SET_ITEM(rest.ptr(), i - sig.positional, Py_NewRef(args[i]));
        values[sig.var_positional] = std::move(rest);
    } else if (sig.var_positional >= 0) {
        values[sig.var_positional] = nb::tuple();
    }
    // Only a `**kwargs` parameter gets a dict, and a new one for every call.
    nb::dict extra = sig.var_keyword >= 0 ? nb::dict() : nb::steal<nb::dict>(nb::handle());
    if (sig.var_keyword >= 0) values[sig.var_keyword] = extra;
    std::vector<std::string> positional_only_as_keyword;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        ptrdiff_t found = sig.index_of_interned(key);
        // The fast path binds only a name-bindable kind into an empty slot; a duplicate or a
        // positional-only name falls through to the text path, which reports or routes it.
        if (found >= 0 && sig.params[found].kind != ParamKind::positional_only &&
            sig.params[found].kind != ParamKind::var_positional && sig.params[found].kind != ParamKind::var_keyword &&
            !values[found]) {
            values[found] = nb::borrow(value);
            continue;
        }
        // An interned text that is none of the interned names equals none of them: it is a further option.
        if (found < 0 && sig.var_keyword >= 0 && PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) {
            if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw nb::python_error();
            continue;
        }
        // The slow path compares by text, for keywords that equal a name without being its
        // interned object.
        const char *key_text = PyUnicode_AsUTF8(key);
        if (!key_text) {
            // No parameter name lacks a UTF-8 form: such a keyword matches none.
            PyErr_Clear();
            if (sig.var_keyword >= 0) {
                if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw nb::python_error();
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fn->qualname, key);
            throw nb::python_error();
        }
        ptrdiff_t index = sig.index_of(key_text);
        bool bindable = index >= 0 && sig.params[index].kind != ParamKind::positional_only &&
                        sig.params[index].kind != ParamKind::var_positional &&
                        sig.params[index].kind != ParamKind::var_keyword;
        if (bindable) {
            // Filled already, by a positional argument or by an earlier keyword of the same name.
            if (values[index]) binding_error(fn, "got multiple values for argument '" + std::string(key_text) + "'");
            values[index] = nb::borrow(value);
        } else if (sig.var_keyword >= 0) {
            if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw nb::python_error();
        } else if (index >= 0 && sig.params[index].kind == ParamKind::positional_only) {
            // Collected so that one error lists all such names, as CPython's does.
            positional_only_as_keyword.push_back(key_text);
        } else {
            binding_error(fn, "got an unexpected keyword argument '" + std::string(key_text) + "'");
        }
    }
    if (!positional_only_as_keyword.empty()) {
        std::string names;
        for (size_t i = 0; i < positional_only_as_keyword.size(); ++i)
            names += (i ? ", '" : "'") + positional_only_as_keyword[i] + "'";
        binding_error(fn, "got some positional-only arguments passed as keyword arguments: " + names);
    }
    std::vector<std::string> missing_positional, missing_keyword;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        if (values[i]) continue;
        const Param &p = sig.params[i];
        // The same default object is handed to every call, as with a Python function's defaults.
        if (p.default_value) values[i] = p.default_value;
        else if (p.kind == ParamKind::keyword_only) missing_keyword.push_back(p.name);
        else missing_positional.push_back(p.name);
    }
    auto report = [&](const std::vector<std::string> &names, const char *kind) {
        binding_error(fn, "missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                              (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
    };
    // Only one error is raised; missing positional arguments are reported before missing
    // keyword-only ones.
    if (!missing_positional.empty()) report(missing_positional, "positional");
    if (!missing_keyword.empty()) report(missing_keyword, "keyword-only");
    return arguments;
}

// Exceptions thrown by binding or the body are turned into the pending Python error by `restore`,
// and null is returned.
PyObject *call_function(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *fn = as_function(self);
    try {
        std::vector<nb::object> values = bind(fn, args, PyVectorcall_NARGS(nargsf), kwnames);
        const Body &body = fn->body;
        if (body.sync) {
            // The buffer goes back on every exit but a forced unwind ending the thread, which leaks the arguments.
            struct GiveBack {
                std::vector<nb::object> &values;
                ~GiveBack() {
                    if (thread_detached()) {
                        for (nb::object &value : values) value.release();
                    } else {
                        detail::give_back_argument_buffer(std::move(values));
                    }
                }
            } give_back{values};
            // The result is released to the caller as a new reference; `give_back` runs afterwards
            // and returns the argument buffer.
            return body.sync(body.function, values.data()).release().ptr();
        }
        // The task's handles point into the vector's buffer, which moves into the coroutine object.
        Task<nb::object> task = body.async(body.function, values.data());
        return make_coroutine(std::move(task), nb::handle(fn->name), nb::handle(fn->qualname), std::move(values))
            .release()
            .ptr();
    } catch (...) {
        pass_forced_unwind();
        restore(std::current_exception());
        return nullptr;
    }
}

// A loop made only of library calls has no Python frame to count: it is guarded as CPython guards the
// calls of its own C functions, and by the stack left, since our frames are larger than the C recursion
// limit allows for.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    guard_thread_exit();
    // Checked before the interpreter's recursion counter, because the stack can run out before
    // that counter reaches its limit.
    if (below_stack_floor(uintptr_t(__builtin_frame_address(0)))) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = call_function(self, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Read through a class (no instance) or with None, the function is returned itself; through an
// instance it becomes a bound method, as a Python function does.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Visits the heap type, which each instance owns a reference to, and every owned object that can
// take part in a cycle; name and qualname are left out.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->dict);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->held);
    Py_VISIT(fn->factory);
    return 0;
}

// Leaves name and qualname in place so repr and error messages still work after a collector clear;
// `bind` reports a cleared closure instead of reading its null `held`.
int function_clear(PyObject *self) {
    FunctionObject *fn = as_function(self);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->held);
    Py_CLEAR(fn->factory);
    return 0;
}

// Untracked first so the collector never sees a half-freed object, and weak references are cleared
// while every field is still intact.
void function_dealloc(PyObject *self) {
    FunctionObject *fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    // The signature holds default objects: free it with the error indicator untouched.
    call_preserving_error([&] { fn->signature.~shared_ptr(); }, self);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    // The instance's reference to its heap type is dropped only after the memory is freed through
    // that type's `tp_free`.
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_function(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_function(self)->qualname); }
PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(as_function(self)->doc); }

// Deleting (null) or setting a non-text raises TypeError, as for a Python function's `__name__`.
int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) { return set_text(&as_function(self)->name, value, "__name__"); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}
// Deleting stores None rather than leaving the slot empty, so the getters can always return a
// reference.
int set_any(PyObject **slot, PyObject *value) {
    Py_SETREF(*slot, Py_NewRef(value ? value : Py_None));
    return 0;
}
int set_doc(PyObject *self, PyObject *value, void *) { return set_any(&as_function(self)->doc, value); }

// `inspect.signature` reads this: parameters with their kinds and the very default objects.
PyObject *get_signature(PyObject *self, void *) {
    guard_thread_exit();
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        static constexpr const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                                "KEYWORD_ONLY", "VAR_KEYWORD"};
        nb::list params;
        for (const Param &p : as_function(self)->signature->params) {
            // `kinds` is indexed by the ParamKind value; the default is passed as the very object
            // stored in the signature.
            nb::object kind = parameter.attr(kinds[static_cast<int>(p.kind)]);
            if (p.default_value) params.append(parameter(p.name.c_str(), kind, nb::arg("default") = p.default_value));
            else params.append(parameter(p.name.c_str(), kind));
        }
        return inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        pass_forced_unwind();
        restore(std::current_exception());
        return nullptr;
    }
}

// `typing.get_type_hints` and `functools.wraps` read these as they read a Python function's.
PyObject *get_annotations(PyObject *self, void *) {
    FunctionObject *fn = as_function(self);
    // Made once, empty, on first read and kept, so later reads and changes see the same dict.
    if (!fn->annotations && !(fn->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) {
    // Setting None or deleting empties the slot; the next read makes a fresh empty dict.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// The defaults of the positional parameters in order, None when there are none.
PyObject *get_defaults(PyObject *self, void *) {
    // For `(a, b=1, *, c=2)` this gives `(1,)` and `get_kwdefaults` gives `{'c': 2}`; a closure's
    // held parameters are no longer in its signature, so their defaults are not listed.
    std::vector<PyObject *> defaults;
    for (const Param &p : as_function(self)->signature->params)
        if (p.default_value && (p.kind == ParamKind::positional_only || p.kind == ParamKind::positional_or_keyword))
            defaults.push_back(p.default_value.ptr());
    if (defaults.empty()) Py_RETURN_NONE;
    PyObject *tuple = PyTuple_New(Py_ssize_t(defaults.size()));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < defaults.size(); ++i) PyTuple_SET_ITEM(tuple, Py_ssize_t(i), Py_NewRef(defaults[i]));
    return tuple;
}

// The defaults of the keyword-only parameters by name, None when there are none.
PyObject *get_kwdefaults(PyObject *self, void *) {
    PyObject *defaults = nullptr;
    for (const Param &p : as_function(self)->signature->params) {
        if (!p.default_value || p.kind != ParamKind::keyword_only) continue;
        if (!defaults && !(defaults = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(defaults, p.name.c_str(), p.default_value.ptr()) < 0) {
            Py_DECREF(defaults);
            return nullptr;
        }
    }
    return defaults ? defaults : Py_NewRef(Py_None);
}

// `inspect.iscoroutinefunction` recognises functions carrying inspect's coroutine mark.
PyObject *get_coroutine_marker(PyObject *self, void *) {
    if (as_function(self)->body.is_async()) {
        PyObject *inspect = PyImport_ImportModule("inspect");
        if (!inspect) return nullptr;
        PyObject *mark = PyObject_GetAttrString(inspect, "_is_coroutine_mark");
        Py_DECREF(inspect);
        return mark;
    }
    // A synchronous function reports the attribute as absent, so a lookup with a fallback finds no
    // coroutine mark.
    PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
    return nullptr;
}

// Each function's `__module__` is its own, as a Python function's is. It is not a descriptor in the type's
// dict: `type(f).__module__` reads that dict as it is and must find the text naming the type's module.
bool names_module(PyObject *name) {
    // The length test rejects most names before the text comparison.
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 10 &&
           PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}
PyObject *function_getattro(PyObject *self, PyObject *name) {
    if (names_module(name)) return Py_NewRef(as_function(self)->module);
    return PyObject_GenericGetAttr(self, name);
}
int function_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (names_module(name)) return set_any(&as_function(self)->module, value);
    return PyObject_GenericSetAttr(self, name, value);
}

// As for a Python function: pickled as a reference to its qualified name in its module; one whose name
// reaches something else fails to pickle as a nested function does. A closure is pickled as the call of its
// factory that made it, so it loads, in any process, as a closure of the same values.
PyObject *function_reduce(PyObject *self, PyObject *) {
    FunctionObject *fn = as_function(self);
    // A closure whose held tuple the collector has cleared falls back to pickling by name.
    if (fn->factory && fn->held) return PyTuple_Pack(2, fn->factory, fn->held);
    return Py_NewRef(fn->qualname);
}

// Functions are immutable and copied as themselves, as the copy module copies Python's, closures included.
PyObject *function_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }
PyObject *function_deepcopy(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// `__dict__` goes through the generic getter and setter, which find the dict at the offset given
// by `__dictoffset__`.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", get_coroutine_marker, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These special members are how a type made from a spec gets its vectorcall, dict and
// weak-reference offsets.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `PyVectorcall_Call` makes ordinary calls also go through the vectorcall pointer stored in each
// object.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void *>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(function_setattro)},
    {0, nullptr},
};

// Method-descriptor lets the interpreter call a method without making a bound method first;
// instances cannot be made from Python, only by `allocate`.
PyType_Spec function_spec = {
    VORN_ROOT_NAME ".function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// Names the C++ parameter types in the mismatch messages of `check_parameters`.
const char *param_type_name(detail::ParamType type) {
    switch (type) {
        case detail::ParamType::tuple: return "nb::tuple";
        case detail::ParamType::dict: return "nb::dict";
        default: return "nb::handle or nb::object";
    }
}

// A reordered or edited signature text must fail the import, never hand a body the wrong argument.
void check_parameters(std::string_view qualname, std::string_view text, const Signature &signature, const Body &body) {
    auto fail = [&](const std::string &what) {
        std::string message = std::string(qualname) + ": the C++ function does not match its signature " +
                              std::string(text) + ": " + what;
        PyErr_SetString(PyExc_TypeError, message.c_str());
        throw nb::python_error();
    };
    // The count is checked first, so the loop below indexes within both the body's parameter list
    // and the signature.
    if (body.count != signature.params.size())
        fail("it takes " + std::to_string(body.count) + " parameters, the signature has " +
             std::to_string(signature.params.size()));
    for (size_t i = 0; i < body.count; ++i) {
        const Param &param = signature.params[i];
        // `*args` must be a tuple parameter, `**kwargs` a dict one, and every other parameter a
        // plain object.
        detail::ParamType expected = param.kind == ParamKind::var_positional ? detail::ParamType::tuple
                                     : param.kind == ParamKind::var_keyword  ? detail::ParamType::dict
                                                                             : detail::ParamType::object;
        if (body.params[i] != expected)
            fail("parameter " + std::to_string(i + 1) + " ('" + param.name + "') must be " + param_type_name(expected) +
                 ", not " + param_type_name(body.params[i]));
    }
}

// A new function object; what it holds is passed in, made beforehand.
nb::object allocate(nb::object name, nb::object qualname, nb::object module, nb::object doc,
                    std::shared_ptr<const Signature> signature, const Body &body) {
    // `PyObject_GC_New` constructs no C++ members, hence the placement news; every pointer field
    // is set before tracking, so traversal never reads uninitialised memory.
    FunctionObject *fn = PyObject_GC_New(FunctionObject, function_type);
    if (!fn) throw nb::python_error();
    fn->vectorcall = function_vectorcall;
    new (&fn->signature) std::shared_ptr<const Signature>(std::move(signature));
    new (&fn->body) Body(body);
    // The object takes over these references; the caller's handles are left empty.
    fn->name = name.release().ptr();
    fn->qualname = qualname.release().ptr();
    fn->module = module.release().ptr();
    fn->doc = doc.release().ptr();
    fn->annotations = nullptr;
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    fn->held = nullptr;
    fn->held_count = 0;
    fn->factory = nullptr;
    PyObject_GC_Track(fn);
    return nb::steal(reinterpret_cast<PyObject *>(fn));
}

nb::object make(std::string_view name, std::string_view qualname, std::string_view module, std::string_view signature,
                const Body &body, const char *doc, const std::vector<Default> &defaults) {
    // Everything that can fail comes before the object exists: a half-filled one could not be freed.
    auto parsed = parse_signature(signature, defaults);
    check_parameters(qualname, signature, *parsed, body);
    nb::object doc_text = doc ? nb::object(nb::str(doc)) : nb::none();
    return allocate(nb::str(name.data(), name.size()), nb::str(qualname.data(), qualname.size()),
                    nb::str(module.data(), module.size()), std::move(doc_text), std::move(parsed), body);
}

// The signature of the parameters after the first `count`, which must all be positional.
std::shared_ptr<const Signature> without_leading(const Signature &full, size_t count) {
    // For `(a, b, *, c)` with count 1 the result is `(b, *, c)`: positional 1, and both var
    // indices shifted down by 1.
    if (count > full.positional) throw std::logic_error("a closure holds values for positional parameters only");
    auto rest = std::make_shared<Signature>();
    rest->params.assign(full.params.begin() + ptrdiff_t(count), full.params.end());
    rest->positional = full.positional - count;
    rest->var_positional = full.var_positional < 0 ? -1 : full.var_positional - ptrdiff_t(count);
    rest->var_keyword = full.var_keyword < 0 ? -1 : full.var_keyword - ptrdiff_t(count);
    return rest;
}

FunctionObject *as_library_function(nb::handle object) {
    // An exact type match: nothing else, not even a subclass, counts as a library function.
    return Py_TYPE(object.ptr()) == function_type ? as_function(object.ptr()) : nullptr;
}

}  // namespace

// The closure shares the inner function's body and names, with a signature lacking the leading
// `values` parameters; a closure of a closure is refused.
nb::object make_closure(nb::handle function, nb::tuple values, nb::handle factory) {
    FunctionObject *inner = as_library_function(function);
    if (!inner || inner->held_count) throw std::logic_error("a closure is made of a function that holds nothing");
    size_t count = nb::len(values);
    nb::object closure = allocate(nb::borrow(inner->name), nb::borrow(inner->qualname), nb::borrow(inner->module),
                                  nb::borrow(inner->doc), without_leading(*inner->signature, count), inner->body);
    FunctionObject *fn = as_function(closure.ptr());
    // The closure takes over the tuple's reference; its length becomes `held_count`, fixed for the
    // closure's life.
    fn->held = values.release().ptr();
    fn->held_count = count;
    fn->factory = Py_NewRef(factory.ptr());
    return closure;
}

// Returns the closure's held tuple, borrowed, only when `closure` was made from a function with
// the same body as `function`; null otherwise or once the tuple has been cleared.
PyObject *held_values(nb::handle closure, nb::handle function) {
    FunctionObject *fn = as_library_function(closure);
    FunctionObject *inner = as_library_function(function);
    if (!fn || !inner || !fn->held || fn->body.function != inner->body.function) return nullptr;
    return fn->held;
}

// The makers below hand on their text and body as they got them (const), which is what lets the build's
// parameter-name check hold their callers to it.
nb::object make_function(std::string_view name, std::string_view qualname, std::string_view module,
                         const std::string_view signature, const Body body, const char *doc,
                         std::vector<Default> defaults) {
    return make(name, qualname, module, signature, body, doc, defaults);
}

void def_function(nb::module_ &module, const char *name, const char *const signature, const Body body, const char *doc,
                  std::vector<Default> defaults) {
    // A module-level function: its qualified name is its plain name.
    nb::str module_name = nb::borrow<nb::str>(module.attr("__name__"));
    module.attr(name) = make(name, name, module_name.c_str(), signature, body, doc, defaults);
}

void init_function_type(nb::module_ &root) {
    // Created once, tied to the root module; later calls keep the existing type, so functions from
    // earlier calls keep matching `as_library_function`.
    if (!function_type) {
        function_type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(root.ptr(), &function_spec, nullptr));
        if (!function_type) throw nb::python_error();
    }
}

}  // namespace vorn::host
