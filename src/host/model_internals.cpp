#include "host/model_internals.hpp"

#include <initializer_list>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"

namespace vorn::host {

using namespace literals;

namespace {

// What pydantic's own attribute setting is made of; all null when pydantic cannot be imported or its
// internals are not the ones described here.
struct PydanticHooks {
    PyTypeObject *base_model = nullptr;
    PyObject *setattr_function = nullptr;  // BaseModel.__dict__["__setattr__"]
    PyObject *field_handler = nullptr;     // _SIMPLE_SETATTR_HANDLERS["model_field"], memoized for a plain field
};

// Made once, on first use; deliberately leaked with the interpreter. Only asked with nothing borrowed in use:
// importing runs Python code.
const PydanticHooks &pydantic_hooks() {
    static const PydanticHooks hooks = [] {
        PydanticHooks made;
        nb::object main_module = nb::steal(PyImport_ImportModule("pydantic.main"));
        if (!main_module) {
            PyErr_Clear();
            return made;
        }
        nb::object base_model = nb::steal(PyObject_GetAttrString(main_module.ptr(), "BaseModel"));
        nb::object handlers = nb::steal(PyObject_GetAttrString(main_module.ptr(), "_SIMPLE_SETATTR_HANDLERS"));
        PyErr_Clear();
        if (!base_model || !PyType_Check(base_model.ptr()) || !handlers || !PyDict_Check(handlers.ptr())) return made;
        PyObject *field_handler = PyDict_GetItemString(handlers.ptr(), "model_field");
        nb::object setattr_function =
            fast_path::class_lookup(reinterpret_cast<PyTypeObject *>(base_model.ptr()), "__setattr__"_name.ptr());
        if (!field_handler || !setattr_function) return made;
        made.base_model = reinterpret_cast<PyTypeObject *>(base_model.release().ptr());
        made.setattr_function = setattr_function.release().ptr();
        made.field_handler = Py_NewRef(field_handler);
        return made;
    }();
    return hooks;
}

// Where a writable object slot named `name` lies in `type`'s instances (its member descriptor), or 0.
Py_ssize_t object_slot(PyTypeObject *type, const char *name) {
    nb::object descriptor = fast_path::class_lookup(type, nb::str(name).ptr());
    if (!descriptor || !Py_IS_TYPE(descriptor.ptr(), &PyMemberDescr_Type)) return 0;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor.ptr())->d_member;
    return member->type == Py_T_OBJECT_EX && !(member->flags & Py_READONLY) ? member->offset : 0;
}

PyObject *&slot_at(PyObject *object, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + offset);
}

// The instance dict holds a model's fields only where it is a real dict: `model.__dict__` is then that dict.
bool real_dict(fast_path::DictPlace place) {
    return place == fast_path::DictPlace::managed || place == fast_path::DictPlace::offset;
}

}  // namespace

// --- writing a model field -------------------------------------------------------------------------------

void ModelFieldWriter::write(PyObject *model, PyObject *value) {
    PyTypeObject *type = Py_TYPE(model);
    const Decision *found = plans_.find(type);
    const bool planned = found != nullptr;
    if (found && found->direct) {
        Decision decision = *found;  // kept by value: the write may run Python code that plans anew
        if (write_directly(model, value, decision)) {
            ++fast_path::counts().writes_in_place;
            return;
        }
    }
    ++fast_path::counts().writes_set;
    check(PyObject_SetAttr(model, name_, value));  // also fills pydantic's memo for the next write
    if (!planned) plans_.plan(type, [this](PyTypeObject *planned_type) { return decide(planned_type); });
}

void ModelFieldWriter::prefetch(PyObject *model) {
    const Decision *decision = plans_.find(Py_TYPE(model));
    if (decision && decision->direct)
        if (PyObject *fields_set = slot_at(model, decision->fields_set_offset)) __builtin_prefetch(fields_set, 1);
}

// False (with nothing changed) when this write is not surely what pydantic's handler does.
bool ModelFieldWriter::write_directly(PyObject *model, PyObject *value, const Decision &decision) {
    PyTypeObject *type = Py_TYPE(model);
    // `self.__pydantic_setattr_handlers__.get(name)`: the class's memo (no instance entry shadows it), asked
    // at every write since pydantic fills it in place. Its keys are exact strs, so asking runs nothing.
    PyObject *dict = fast_path::instance_dict(model, decision.place);
    Py_ssize_t count = 0;
    if (!dict || !PyDict_CheckExact(dict) || !dict_layout::text_entries(decision.handlers, count) ||
        !fast_path::surely_lacks(dict, "__pydantic_setattr_handlers__"_name.ptr()))
        return false;
    PyObject *handler = PyDict_GetItemWithError(decision.handlers, name_);
    if (!handler && PyErr_Occurred()) throw nb::python_error();
    if (!handler || handler != pydantic_hooks().field_handler) return false;
    PyObject *fields_set = slot_at(model, decision.fields_set_offset);
    if (!fields_set || !PySet_CheckExact(fields_set)) return false;

    // `model.__dict__[name] = val`, then `model.__pydantic_fields_set__.add(name)` read after it: the write
    // may run Python code (a key's `__eq__`, the old value's finalizer).
    nb::object held_dict = nb::borrow(dict);
    check(PyDict_SetItem(held_dict.ptr(), name_, value));
    nb::object fields;
    if (Py_TYPE(model) == type && plans_.find(type) && slot_at(model, decision.fields_set_offset))
        fields = nb::borrow(slot_at(model, decision.fields_set_offset));
    else fields = checked(PyObject_GetAttr(model, "__pydantic_fields_set__"_name.ptr()));
    if (PySet_CheckExact(fields.ptr())) check(PySet_Add(fields.ptr(), name_));
    else MethodCall(fields, "add"_name).arg(name_)();
    return true;
}

ModelFieldWriter::Decision ModelFieldWriter::decide(PyTypeObject *type) {
    const PydanticHooks &pydantic = pydantic_hooks();
    Decision decision;
    if (!pydantic.base_model || !PyType_IsSubtype(type, pydantic.base_model) ||
        type->tp_setattro != pydantic.base_model->tp_setattro)
        return decision;
    if (fast_path::class_lookup(type, "__setattr__"_name.ptr()).ptr() != pydantic.setattr_function ||
        !fast_path::generic_getattr(type))
        return decision;
    // `model.__dict__` and `model.__pydantic_fields_set__` must be the slots pydantic's handler means.
    nb::object dict_descriptor = fast_path::class_lookup(type, "__dict__"_name.ptr());
    nb::object handlers = fast_path::class_lookup(type, "__pydantic_setattr_handlers__"_name.ptr());
    decision.place = fast_path::dict_place(type);
    decision.fields_set_offset = object_slot(type, "__pydantic_fields_set__");
    decision.direct = real_dict(decision.place) && dict_descriptor &&
                      Py_IS_TYPE(dict_descriptor.ptr(), &PyGetSetDescr_Type) && decision.fields_set_offset &&
                      handlers && PyDict_CheckExact(handlers.ptr());
    decision.handlers = handlers.ptr();  // the class keeps it while its tag holds
    return decision;
}

// --- building a chunk record -----------------------------------------------------------------------------

namespace {

// The chunk record's validation schema, as pydantic gives it for a class that takes `id` as a strict text,
// `content` as anything, `metadata` as a dict of text keys (None first made {} by the record's own validator)
// and a `score` defaulting to None, forbids extra fields and has no other hooks.
constexpr const char *id_schema = "{'type': 'str', 'strict': True}";
constexpr const char *content_schema = "{'type': 'default', 'default': '', 'schema': {'type': 'any'}}";
constexpr const char *metadata_dict_schema =
    "{'type': 'dict', 'keys_schema': {'type': 'str'}, 'values_schema': {'type': 'any'}}";
constexpr const char *score_schema =
    "{'type': 'default', 'default': None, 'schema': {'type': 'nullable', 'schema': {'type': 'float'}}}";
constexpr const char *chunk_config = "{'extra_fields_behavior': 'forbid', 'title': 'Chunk'}";
constexpr const char *field_names = "['id', 'content', 'metadata', 'score']";
constexpr const char *metadata_validator_module = "vorn_core.schema.chunk";
constexpr const char *metadata_validator_name = "Chunk._absent_metadata_is_empty";

bool keys_are(nb::handle dict, std::initializer_list<const char *> names) {
    if (!PyDict_CheckExact(dict.ptr()) || nb::len(dict) != names.size()) return false;
    for (const char *name : names)
        if (!contains(dict, nb::str(name))) return false;
    return true;
}

// Whether calling `cls(id=..., content=..., metadata=...)` runs nothing but pydantic's own `__new__`,
// `__init__` and validation of the chunk record's schema above.
bool is_plain_chunk_record(nb::handle cls) {
    const PydanticHooks &pydantic = pydantic_hooks();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!pydantic.base_model || !PyType_IsSubtype(type, pydantic.base_model)) return false;
    nb::handle base_model(reinterpret_cast<PyObject *>(pydantic.base_model));
    nb::object literal_eval = nb::module_::import_("ast").attr("literal_eval");
    auto equals = [&](nb::handle value, const char *literal) { return value.equal(literal_eval(literal)); };
    // `cls(...)` is type.__call__: object's __new__, then pydantic's __init__, which validates.
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new) return false;
    if (!cls.attr("__init__").is(base_model.attr("__init__"))) return false;
    if (!cls.attr("__pydantic_post_init__").is_none() || nb::len(nb::object(cls.attr("__private_attributes__"))) != 0 ||
        !nb::bool_(cls.attr("__pydantic_complete__")))
        return false;

    nb::object schema = cls.attr("__pydantic_core_schema__");
    if (!keys_are(schema, {"type", "cls", "schema", "config", "custom_init", "root_model", "ref", "metadata"}) ||
        !schema["type"].equal(nb::str("model")) || !schema["cls"].is(cls) || !schema["custom_init"].is(Py_False) ||
        !schema["root_model"].is(Py_False) || !equals(schema["config"], chunk_config))
        return false;
    nb::object model_fields = schema["schema"];
    if (!keys_are(model_fields, {"type", "fields", "model_name", "computed_fields"}) ||
        !model_fields["type"].equal(nb::str("model-fields")) ||
        nb::len(nb::object(model_fields["computed_fields"])) != 0)
        return false;
    nb::object fields = model_fields["fields"];
    if (!nb::list(fields).equal(literal_eval(field_names))) return false;
    for (nb::handle name : fields) {
        nb::object field = fields[name];
        if (!keys_are(field, {"type", "schema", "metadata"}) || !field["type"].equal(nb::str("model-field")))
            return false;
    }
    if (!equals(fields["id"]["schema"], id_schema) || !equals(fields["content"]["schema"], content_schema) ||
        !equals(fields["score"]["schema"], score_schema))
        return false;
    nb::object metadata = fields["metadata"]["schema"];
    if (!keys_are(metadata, {"type", "default_factory", "default_factory_takes_data", "schema"}) ||
        !metadata["default_factory"].is(reinterpret_cast<PyObject *>(&PyDict_Type)))
        return false;
    nb::object before = metadata["schema"];
    if (!keys_are(before, {"type", "function", "schema"}) || !before["type"].equal(nb::str("function-before")) ||
        !equals(before["schema"], metadata_dict_schema) || !keys_are(before["function"], {"type", "function"}) ||
        !before["function"]["type"].equal(nb::str("no-info")))
        return false;
    // The record's own validator, bound to this class: None becomes {}, anything else passes unchanged.
    nb::object validator = before["function"]["function"];
    if (!PyMethod_Check(validator.ptr()) || !nb::handle(PyMethod_GET_SELF(validator.ptr())).is(cls)) return false;
    nb::handle function = PyMethod_GET_FUNCTION(validator.ptr());
    return PyFunction_Check(function.ptr()) && function.attr("__module__").equal(nb::str(metadata_validator_module)) &&
           function.attr("__qualname__").equal(nb::str(metadata_validator_name));
}

// The chunk record's instance dict as pydantic's constructor leaves it, every value None: the shape rebuilt
// records copy. Made once; deliberately leaked with the interpreter.
PyObject *record_dict_shape() {
    static PyObject *const shape = [] {
        nb::dict made;
        for (nb::handle name : {"id"_name, "content"_name, "metadata"_name, "score"_name}) made[name] = nb::none();
        return made.release().ptr();
    }();
    return shape;
}

// A metadata mapping that validation would copy key for key: a dict whose keys are all exact strs.
bool plain_metadata(PyObject *metadata) {
    if (!PyDict_CheckExact(metadata)) return false;
    Py_ssize_t count = 0;
    if (dict_layout::text_entries(metadata, count)) return true;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(metadata, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace

ChunkRecords::Decision ChunkRecords::decide(PyTypeObject *type) {
    Decision decision;
    try {
        decision.place = fast_path::dict_place(type);
        decision.fields_set_offset = object_slot(type, "__pydantic_fields_set__");
        decision.extra_offset = object_slot(type, "__pydantic_extra__");
        decision.private_offset = object_slot(type, "__pydantic_private__");
        decision.direct = real_dict(decision.place) && decision.fields_set_offset && decision.extra_offset &&
                          decision.private_offset &&
                          is_plain_chunk_record(nb::handle(reinterpret_cast<PyObject *>(type)));
    } catch (nb::python_error &) {
        decision.direct = false;  // a class this check cannot even read is built through its constructor
    }
    return decision;
}

bool ChunkRecords::direct(PyTypeObject *type, PyObject *id, PyObject *metadata) {
    const Decision *decision = plans_.find(type);
    // Deciding may run Python code: the values are looked at after it, and the decision must still hold.
    if (!decision && !(plans_.plan(type, decide).direct && (decision = plans_.find(type)))) return false;
    return decision->direct && PyUnicode_CheckExact(id) && plain_metadata(metadata);
}

nb::object ChunkRecords::build(PyTypeObject *type, PyObject *id, PyObject *content, nb::object metadata) {
    const Decision *found = plans_.find(type);
    if (!found || !found->direct) raise(PyExc_SystemError, "a chunk record built directly that was not decided so");
    const Decision decision = *found;
    nb::object record = checked(type->tp_new(type, nb::tuple().ptr(), nullptr));
    // What pydantic's constructor leaves: the instance dict in field order, no extra and no private values,
    // and the given fields marked as set.
    PyObject *const fields[] = {id, content, metadata.ptr(), Py_None};
    nb::object values = nb::steal(dict_layout::filled_copy(record_dict_shape(), fields, 4));
    if (!values) {
        values = checked(PyDict_New());
        check(PyDict_SetItem(values.ptr(), "id"_name.ptr(), id));
        check(PyDict_SetItem(values.ptr(), "content"_name.ptr(), content));
        check(PyDict_SetItem(values.ptr(), "metadata"_name.ptr(), metadata.ptr()));
        check(PyDict_SetItem(values.ptr(), "score"_name.ptr(), Py_None));
    }
    nb::object fields_set = checked(PySet_New(nullptr));
    check(PySet_Add(fields_set.ptr(), "id"_name.ptr()));
    check(PySet_Add(fields_set.ptr(), "content"_name.ptr()));
    check(PySet_Add(fields_set.ptr(), "metadata"_name.ptr()));
    // A new object's slots are empty: filling them drops nothing.
    PyObject **dict_slot = _PyObject_GetDictPtr(record.ptr());
    if (!dict_slot || *dict_slot) raise(PyExc_SystemError, "a new record has no empty instance dict");
    *dict_slot = values.release().ptr();
    slot_at(record.ptr(), decision.extra_offset) = Py_NewRef(Py_None);
    slot_at(record.ptr(), decision.private_offset) = Py_NewRef(Py_None);
    slot_at(record.ptr(), decision.fields_set_offset) = fields_set.release().ptr();
    ++fast_path::counts().records_built;
    return record;
}

// --- the self-check --------------------------------------------------------------------------------------

namespace {

// Everything a record holds: its dict's items in order with their types, and pydantic's own state.
nb::object record_state(nb::handle record) {
    nb::list items;
    for (nb::handle pair : nb::list(record.attr("__dict__").attr("items")()))
        items.append(nb::make_tuple(pair, pair[nb::int_(1)].type()));
    return nb::make_tuple(record.type(), items, record.attr("__pydantic_fields_set__"),
                          record.attr("__pydantic_extra__"), record.attr("__pydantic_private__"));
}

}  // namespace

nb::list model_internals_self_check() {
    nb::list mismatches;
    auto expect = [&](bool holds, const char *what) {
        if (!holds) mismatches.append(nb::str(what));
    };
    const PydanticHooks &pydantic = pydantic_hooks();
    expect(pydantic.base_model != nullptr,
           "pydantic.main has BaseModel with its own __setattr__ and _SIMPLE_SETATTR_HANDLERS['model_field']");
    if (!pydantic.base_model) return mismatches;
    nb::object chunk_class = nb::module_::import_("vorn_core.schema").attr("Chunk");
    auto *type = reinterpret_cast<PyTypeObject *>(chunk_class.ptr());

    ChunkRecords records;
    nb::dict metadata;
    metadata["k"] = 1;
    const bool direct = records.direct(type, "an-id"_name.ptr(), metadata.ptr());
    expect(direct, "vorn_core.schema.Chunk is the chunk record whose schema model_internals.cpp describes");
    if (direct) {
        nb::object built = records.build(type, "an-id"_name.ptr(), "text"_name.ptr(), metadata);
        nb::object constructed = Call(chunk_class)
                                     .kw("id"_name, "an-id"_name)
                                     .kw("content"_name, "text"_name)
                                     .kw("metadata"_name, metadata)();
        expect(record_state(built).equal(record_state(constructed)),
               "a chunk record built directly holds what pydantic's constructor leaves");
    }

    // One write through setattr memoizes pydantic's plain field handler; from then on writes are direct.
    nb::object model = Call(chunk_class).kw("id"_name, "an-id"_name)();
    nb::object written = Call(chunk_class).kw("id"_name, "an-id"_name)();
    ModelFieldWriter writer("score"_name.ptr());
    writer.write(written.ptr(), nb::float_(0.5).ptr());
    check(PyObject_SetAttr(model.ptr(), "score"_name.ptr(), nb::float_(0.5).ptr()));
    nb::object memo = fast_path::class_lookup(type, "__pydantic_setattr_handlers__"_name.ptr());
    PyObject *handler = memo && PyDict_Check(memo.ptr()) ? PyDict_GetItemString(memo.ptr(), "score") : nullptr;
    expect(handler == pydantic.field_handler, "pydantic memoizes its plain field handler for Chunk.score");
    const uint64_t before = fast_path::counts().writes_in_place;
    writer.write(written.ptr(), nb::float_(0.25).ptr());
    check(PyObject_SetAttr(model.ptr(), "score"_name.ptr(), nb::float_(0.25).ptr()));
    expect(fast_path::counts().writes_in_place == before + 1, "Chunk.score is written as pydantic's handler writes it");
    expect(record_state(written).equal(record_state(model)), "a field written directly leaves what setattr leaves");
    return mismatches;
}

}  // namespace vorn::host
