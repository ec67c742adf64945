#include <nanobind/stl/string.h>

#include "host/klass.hpp"

#include <stdexcept>

#include "host/errors.hpp"
#include "host/fast_path.hpp"

namespace vorn::host {

ClassBuilder::ClassBuilder(nb::handle module, std::string name, std::string qualname)
    : module_(module),
      module_name_(nb::cast<std::string>(module.attr("__name__"))),
      name_(std::move(name)),
      qualname_(qualname.empty() ? name_ : std::move(qualname)) {}

ClassBuilder &ClassBuilder::base(nb::handle base) {
    bases_.push_back(nb::borrow(base));
    return *this;
}

ClassBuilder &ClassBuilder::keyword(const char *name, nb::handle value) {
    keywords_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::doc(const char *doc) { return attr("__doc__", nb::str(doc)); }

ClassBuilder &ClassBuilder::annotation(const char *name, nb::handle type) {
    annotations_[name] = type;
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    entries_.emplace_back(name, nb::borrow(value));
    return *this;
}

ClassBuilder &ClassBuilder::method(const char *name, const char *const signature, const Body body, const char *doc,
                                   std::vector<Default> defaults) {
    return attr(name,
                make_function(name, qualname_ + "." + name, module_name_, signature, body, doc, std::move(defaults)));
}

ClassBuilder &ClassBuilder::decorate(std::initializer_list<nb::handle> decorators) {
    if (entries_.empty()) throw std::logic_error("decorate() needs an entry to decorate");
    nb::object &value = entries_.back().second;
    for (auto it = std::rbegin(decorators); it != std::rend(decorators); ++it) value = (*it)(value);
    return *this;
}

nb::object ClassBuilder::build() {
    nb::module_ types = nb::module_::import_("types");
    nb::tuple bases = nb::borrow<nb::tuple>(checked(PyTuple_New(static_cast<Py_ssize_t>(bases_.size()))));
    for (size_t i = 0; i < bases_.size(); ++i) PyTuple_SET_ITEM(bases.ptr(), i, nb::object(bases_[i]).release().ptr());
    nb::object resolved = types.attr("resolve_bases")(bases);
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name_.c_str(), resolved, keywords_));
    nb::object meta = prepared[0];
    nb::object ns = prepared[1];
    nb::dict keywords = nb::borrow<nb::dict>(prepared[2]);
    ns["__module__"] = module_name_.c_str();
    ns["__qualname__"] = qualname_.c_str();
    if (nb::len(annotations_)) ns["__annotations__"] = annotations_;
    for (auto &[name, value] : entries_) ns[name.c_str()] = value;
    if (!resolved.is(bases)) ns["__orig_bases__"] = bases;
    return meta(name_.c_str(), resolved, ns, **keywords);
}

namespace {

// Whether a class finds `function` under a step's name through the generic lookup, and where its instances
// keep the entries that would shadow it.
struct StepDecision {
    bool found = false;
    fast_path::DictPlace place = fast_path::DictPlace::none;
};

// The decisions for one step: its name and the function that is its own.
struct StepSite {
    PyObject *name = nullptr;      // interned; kept alive by the caller's module
    PyObject *function = nullptr;  // compared only
    fast_path::ClassPlans<StepDecision, 2> plans;
};

// The steps asked about: a handful, each named once in the library.
StepSite step_sites[32];

StepSite *site_of(PyObject *name, PyObject *function) {
    for (StepSite &site : step_sites) {
        if (site.name == name && site.function == function) return &site;
        if (!site.name) {
            site.name = name;
            site.function = function;
            return &site;
        }
    }
    return nullptr;
}

bool looked_up_own_step(nb::handle object, nb::handle name, nb::handle function) {
    ++fast_path::counts().steps_looked_up;
    nb::object bound = object.attr(name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == object.ptr();
}

}  // namespace

bool is_own_step(nb::handle object, nb::handle name, nb::handle function) {
    StepSite *site = PyUnicode_CheckExact(name.ptr()) ? site_of(name.ptr(), function.ptr()) : nullptr;
    if (!site) return looked_up_own_step(object, name, function);
    PyTypeObject *type = Py_TYPE(object.ptr());
    const StepDecision *found = site->plans.find(type);
    StepDecision decision = found ? *found : site->plans.plan(type, [&](PyTypeObject *planned) {
        StepDecision made;
        made.place = fast_path::dict_place(planned);
        // A function without `__set__` binds to the instance unless the instance has an entry of its own.
        made.found = fast_path::generic_getattr(planned) && !Py_TYPE(function.ptr())->tp_descr_set &&
                     fast_path::class_lookup(planned, name.ptr()).ptr() == function.ptr();
        return made;
    });
    if (!decision.found) return looked_up_own_step(object, name, function);
    // Deciding may have run Python code: the class must still be the one decided about.
    if (!site->plans.find(type)) return looked_up_own_step(object, name, function);
    // No entry of the instance's own: it has no dict where a dict always holds its attributes, or one that
    // surely lacks the name.
    PyObject *dict = fast_path::instance_dict(object.ptr(), decision.place);
    const bool always_in_dict =
        decision.place == fast_path::DictPlace::managed || decision.place == fast_path::DictPlace::offset;
    const bool lacks = decision.place == fast_path::DictPlace::none || (always_in_dict && !dict) ||
                       fast_path::surely_lacks(dict, name.ptr());
    if (!lacks) return looked_up_own_step(object, name, function);
    ++fast_path::counts().steps_own;
    return true;
}

}  // namespace vorn::host
