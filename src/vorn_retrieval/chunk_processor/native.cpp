// The chunk processors' shared native helpers (see native.hpp).
#include "vorn_retrieval/chunk_processor/native.hpp"

#include <initializer_list>

namespace vorn::chunks {

using namespace host::literals;

FieldReaders &field_readers() {
    static FieldReaders readers{host::FieldReader("id"_name.ptr()), host::FieldReader("content"_name.ptr()),
                                host::FieldReader("metadata"_name.ptr())};
    return readers;
}

namespace {

// The chunk record's validation schema, as pydantic gives it for a class that takes `id` as a strict text,
// `content` as anything, `metadata` as a dict of text keys (None first made {} by the record's own
// validator) and a `score` defaulting to None, forbids extra fields and has no other hooks.
constexpr const char *id_schema = "{'type': 'str', 'strict': True}";
constexpr const char *content_schema = "{'type': 'default', 'default': '', 'schema': {'type': 'any'}}";
constexpr const char *metadata_dict_schema =
    "{'type': 'dict', 'keys_schema': {'type': 'str'}, 'values_schema': {'type': 'any'}}";
constexpr const char *score_schema =
    "{'type': 'default', 'default': None, 'schema': {'type': 'nullable', 'schema': {'type': 'float'}}}";
constexpr const char *chunk_config = "{'extra_fields_behavior': 'forbid', 'title': 'Chunk'}";
constexpr const char *metadata_validator_module = "vorn_core.schema.chunk";
constexpr const char *metadata_validator_name = "Chunk._absent_metadata_is_empty";

// Whether `chunk_type(id=..., content=..., metadata=...)` can be built without running its constructor:
// the class is the chunk record as described above, and calling it runs nothing but pydantic's own
// `__new__`, `__init__` and validation. Decided per class and trusted while its version tag holds (setting
// any class attribute, a validator or `__init__` included, changes the tag).
class DirectConstruction {
public:
    bool holds(PyTypeObject *type) {
        if (type != type_ || version_ == 0 || type->tp_version_tag != version_) plan(type);
        return direct_;
    }

private:
    void plan(PyTypeObject *type) {
        bool direct = false;
        PyType_Modified(type);  // no-op for a type whose tag is valid; makes sure the tag read below is current
        unsigned int version = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
        if (version != 0) {
            try {
                direct = is_plain_chunk_record(nb::handle(reinterpret_cast<PyObject *>(type)));
            } catch (nb::python_error &) {
                direct = false;  // a class this check cannot even read is built through its constructor
            }
        }
        type_ = type;
        version_ = type->tp_version_tag == version ? version : 0;
        direct_ = direct && version_ != 0;
    }

    static bool is_plain_chunk_record(nb::handle cls) {
        nb::object literal_eval = nb::module_::import_("ast").attr("literal_eval");
        nb::object base_model = nb::module_::import_("pydantic").attr("BaseModel");
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(base_model.ptr()))) return false;
        // `cls(...)` is type.__call__: object's __new__, then pydantic's __init__, which validates.
        if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new) return false;
        if (!cls.attr("__init__").is(base_model.attr("__init__"))) return false;
        if (!cls.attr("__pydantic_post_init__").is_none() || nb::len(nb::object(cls.attr("__private_attributes__"))) != 0 ||
            !nb::bool_(cls.attr("__pydantic_complete__")))
            return false;

        nb::object schema = cls.attr("__pydantic_core_schema__");
        auto keys_are = [](nb::handle dict, std::initializer_list<const char *> names) {
            if (!PyDict_CheckExact(dict.ptr()) || nb::len(dict) != names.size()) return false;
            for (const char *name : names)
                if (!host::contains(dict, nb::str(name))) return false;
            return true;
        };
        auto equals = [&](nb::handle value, const char *literal) { return value.equal(literal_eval(literal)); };
        if (!keys_are(schema, {"type", "cls", "schema", "config", "custom_init", "root_model", "ref", "metadata"}) ||
            !schema["type"].equal(nb::str("model")) || !schema["cls"].is(cls) || !schema["custom_init"].is(Py_False) ||
            !schema["root_model"].is(Py_False) || !equals(schema["config"], chunk_config))
            return false;
        nb::object model_fields = schema["schema"];
        if (!keys_are(model_fields, {"type", "fields", "model_name", "computed_fields"}) ||
            !model_fields["type"].equal(nb::str("model-fields")) || nb::len(nb::object(model_fields["computed_fields"])) != 0)
            return false;
        nb::object fields = model_fields["fields"];
        if (!nb::list(fields).equal(literal_eval("['id', 'content', 'metadata', 'score']"))) return false;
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
        return PyFunction_Check(function.ptr()) &&
               function.attr("__module__").equal(nb::str(metadata_validator_module)) &&
               function.attr("__qualname__").equal(nb::str(metadata_validator_name));
    }

    PyTypeObject *type_ = nullptr;  // compared only, never dereferenced once stale: the tag guards it
    unsigned int version_ = 0;
    bool direct_ = false;
};

// A metadata mapping that validation would copy key for key: a dict whose keys are all exact texts.
bool plain_metadata(nb::handle metadata) {
    if (!PyDict_CheckExact(metadata.ptr())) return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(metadata.ptr(), &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// What pydantic's constructor leaves on a chunk record: the instance dict in field order (metadata a
// copy), no extra and no private values, and the given fields marked as set.
nb::object build_directly(PyTypeObject *type, nb::handle id, nb::handle content, nb::handle metadata, bool fresh) {
    nb::object chunk = host::checked(type->tp_new(type, nb::tuple().ptr(), nullptr));
    nb::dict values;
    values["id"_name] = id;
    values["content"_name] = content;
    values["metadata"_name] = fresh ? nb::borrow(metadata) : host::checked(PyDict_Copy(metadata.ptr()));
    values["score"_name] = nb::none();
    nb::object fields_set = host::checked(PySet_New(nullptr));
    host::check(PySet_Add(fields_set.ptr(), "id"_name.ptr()));
    host::check(PySet_Add(fields_set.ptr(), "content"_name.ptr()));
    host::check(PySet_Add(fields_set.ptr(), "metadata"_name.ptr()));
    host::check(PyObject_GenericSetAttr(chunk.ptr(), "__dict__"_name.ptr(), values.ptr()));
    host::check(PyObject_GenericSetAttr(chunk.ptr(), "__pydantic_extra__"_name.ptr(), Py_None));
    host::check(PyObject_GenericSetAttr(chunk.ptr(), "__pydantic_private__"_name.ptr(), Py_None));
    host::check(PyObject_GenericSetAttr(chunk.ptr(), "__pydantic_fields_set__"_name.ptr(), fields_set.ptr()));
    return chunk;
}

}  // namespace

nb::object make_chunk(nb::handle chunk_type, nb::handle id, nb::handle content, nb::handle metadata,
                      bool fresh_metadata) {
    static DirectConstruction direct;
    if (PyType_Check(chunk_type.ptr()) && PyUnicode_CheckExact(id.ptr()) && plain_metadata(metadata) &&
        direct.holds(reinterpret_cast<PyTypeObject *>(chunk_type.ptr())))
        return build_directly(reinterpret_cast<PyTypeObject *>(chunk_type.ptr()), id, content, metadata,
                              fresh_metadata);
    return host::Call(chunk_type).kw("id"_name, id).kw("content"_name, content).kw("metadata"_name, metadata)();
}

std::vector<nb::object> collect(nb::handle iterable) {
    std::vector<nb::object> items;
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(iterable.ptr());
        items.reserve(size_t(size));
        for (Py_ssize_t i = 0; i < size; ++i) items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(iterable.ptr(), i)));
        return items;
    }
    nb::object iterator = host::checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(iterator.ptr())) items.push_back(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
    return items;
}

}  // namespace vorn::chunks
