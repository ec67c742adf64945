#include <nanobind/stl/string.h>

#include "host/klass.hpp"

#include <stdexcept>

#include "host/errors.hpp"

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

ClassBuilder &ClassBuilder::method(const char *name, const char *signature, Body body, const char *doc,
                                   std::vector<Default> defaults) {
    return attr(name, make_function(name, qualname_ + "." + name, module_name_, signature, body, doc,
                                    std::move(defaults)));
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

}  // namespace vorn::host
