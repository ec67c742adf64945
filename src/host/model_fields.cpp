#include "host/model_fields.hpp"

#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/names.hpp"

namespace vorn::host {

using namespace literals;

namespace {

// What pydantic's own attribute setting is made of; all null when pydantic cannot be imported.
struct PydanticHooks {
    PyTypeObject *base_model = nullptr;
    PyObject *setattr_function = nullptr;  // BaseModel.__dict__["__setattr__"]
    PyObject *field_handler = nullptr;     // the handler pydantic memoizes for a plain field
};

// Made once, on first use; deliberately leaked with the interpreter. Only called with no borrowed object
// in use: importing runs Python code.
const PydanticHooks &pydantic_hooks() {
    static const PydanticHooks hooks = [] {
        PydanticHooks made;
        nb::object main_module = nb::steal(PyImport_ImportModule("pydantic.main"));
        if (!main_module) {
            PyErr_Clear();
            return made;
        }
        PyObject *base_model = PyObject_GetAttrString(main_module.ptr(), "BaseModel");
        PyObject *handlers = PyObject_GetAttrString(main_module.ptr(), "_SIMPLE_SETATTR_HANDLERS");
        PyObject *field_handler = handlers && PyDict_Check(handlers) ? PyDict_GetItemString(handlers, "model_field") : nullptr;
        PyObject *setattr_function = nullptr;
        if (base_model && PyType_Check(base_model)) {
            PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(base_model));
            if (dict) setattr_function = PyDict_GetItemString(dict, "__setattr__");
            Py_XDECREF(dict);
        }
        PyErr_Clear();
        if (base_model && field_handler && setattr_function) {
            made.base_model = reinterpret_cast<PyTypeObject *>(Py_NewRef(base_model));
            made.setattr_function = Py_NewRef(setattr_function);
            made.field_handler = Py_NewRef(field_handler);
        }
        Py_XDECREF(base_model);
        Py_XDECREF(handlers);
        return made;
    }();
    return hooks;
}

}  // namespace

void ModelFieldWriter::write(PyObject *model, PyObject *value) {
    PyTypeObject *type = Py_TYPE(model);
    if (type == type_ && version_ != 0 && type->tp_version_tag == version_ && direct_ &&
        write_directly(model, value))
        return;
    check(PyObject_SetAttr(model, name_, value));
    plan(type);
}

// False (with nothing changed) when this instance's state is not what pydantic's handler writes to.
bool ModelFieldWriter::write_directly(PyObject *model, PyObject *value) {
    // The memo is a dict changed in place, so it is asked at every write, as pydantic's `__setattr__` does.
    PyObject *handler = PyDict_GetItemWithError(handlers_, name_);
    if (handler != pydantic_hooks().field_handler) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    // The slot's value, as `model.__pydantic_fields_set__` reads it (an empty slot takes the full path,
    // which raises what pydantic raises).
    PyObject *fields_set_slot = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(model) + fields_set_offset_);
    if (!fields_set_slot || !PySet_CheckExact(fields_set_slot)) return false;
    nb::object fields_set = nb::borrow(fields_set_slot);
    nb::object dict;
    if (dict_kept_) {
        PyObject **slot = _PyObject_GetDictPtr(model);  // makes nothing for instances without inline values
        if (!slot || !*slot) return false;
        dict = nb::borrow(*slot);
    } else {
        dict = checked(PyObject_GenericGetDict(model, nullptr));
    }
    if (!PyDict_CheckExact(dict.ptr())) return false;
    // Replacing the old value may run its finalizer; everything used here is held.
    check(PyDict_SetItem(dict.ptr(), name_, value));
    check(PySet_Add(fields_set.ptr(), name_));
    return true;
}

void ModelFieldWriter::plan(PyTypeObject *type) {
    const PydanticHooks &pydantic = pydantic_hooks();
    const detail::LookupHooks &object_hooks = detail::lookup_hooks();
    const unsigned int version = type->tp_version_tag;
    bool direct = false;
    PyObject *handlers = nullptr;
    if (pydantic.base_model && version != 0 && PyType_IsSubtype(type, pydantic.base_model) &&
        type->tp_setattro == pydantic.base_model->tp_setattro &&
        class_lookup(type, "__setattr__"_name.ptr()) == pydantic.setattr_function &&
        class_lookup(type, object_hooks.getattribute_name) == object_hooks.object_getattribute) {
        // `model.__dict__` and `model.__pydantic_fields_set__` must be the slots pydantic's handler means.
        PyObject *dict_descriptor = class_lookup(type, "__dict__"_name.ptr());
        PyObject *fields_set_descriptor = class_lookup(type, "__pydantic_fields_set__"_name.ptr());
        handlers = class_lookup(type, "__pydantic_setattr_handlers__"_name.ptr());
        direct = dict_descriptor && Py_IS_TYPE(dict_descriptor, &PyGetSetDescr_Type) && fields_set_descriptor &&
                 Py_IS_TYPE(fields_set_descriptor, &PyMemberDescr_Type) && handlers && PyDict_CheckExact(handlers);
        if (direct) {
            const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(fields_set_descriptor)->d_member;
            direct = member->type == Py_T_OBJECT_EX && !(member->flags & Py_READONLY);
            fields_set_offset_ = member->offset;
        }
    }
    dict_kept_ = !PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES);
    // The look-ups may run Python code (a class dict key's __eq__): a class changed meanwhile is not trusted.
    type_ = type;
    version_ = version;
    if (type->tp_version_tag != version) direct = false;
    handlers_ = handlers;
    direct_ = direct;
}

}  // namespace vorn::host
