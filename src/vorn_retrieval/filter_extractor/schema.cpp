// vorn_retrieval.filter_extractor.schema: the records the filter extractors exchange with the application
// (results, retriever parameters, rules) and the metadata catalog of filterable fields.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Outside names the functions below fetch with get() where they use them; the record is bound to
// the module when it is created.
struct Imports : vr::ImportRecord {
    VORN_FROM("datetime", date);
    VORN_FROM("datetime", datetime);
    VORN_IMPORT(re);
    VORN_FROM("types", NoneType);
    VORN_FROM("types", UnionType);
    VORN_FROM("typing", Annotated);
    VORN_FROM("typing", Any);
    VORN_FROM("typing", Callable);
    VORN_FROM("typing", Literal);
    VORN_FROM("typing", Union);
    VORN_FROM("typing", get_args);
    VORN_FROM("typing", get_origin);
    VORN_FROM("pydantic", BaseModel);
    VORN_FROM("pydantic", ConfigDict);
    VORN_FROM("pydantic", Field);
    VORN_FROM("pydantic", create_model);
    VORN_FROM("pydantic", field_serializer);
    VORN_FROM("pydantic", field_validator);
    VORN_FROM("vorn_datastore.core.filters.schema", FilterOperator);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryFilter);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryOptions);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("functools", partial);
} imports;

// The module's own classes and the builtins its functions read where they use them, as a Python function reads
// its globals.
struct Globals : vr::ImportRecord {
    // These resolve to the classes this module assigns to itself in its init, so the functions
    // read the finished classes at call time. `int`, `float` and `bool` take a trailing underscore
    // because they are C++ keywords.
    VORN_GLOBAL(FieldKey);
    VORN_GLOBAL(FieldDescriptor);
    VORN_GLOBAL(MetadataCatalog);
    VORN_GLOBAL(str);
    VORN_GLOBAL_AS(int, int_);
    VORN_GLOBAL_AS(float, float_);
    VORN_GLOBAL_AS(bool, bool_);
    VORN_GLOBAL(list);
} globals;

constexpr const char *schema_error_message =
    "python_type {!r} cannot be expressed as JSON Schema. Use a supported type and retry.";
constexpr const char *unknown_field_message =
    "`{}` does not refer to a field of the model. Use an existing field path and retry.";
constexpr const char *no_annotation_message =
    "`{}` field has no type annotation. Add a type annotation to the field and retry.";
constexpr const char *not_a_model_message = "`{}` is not a model. Use a field that holds a model and retry.";
constexpr const char *union_message =
    "Cannot map type {}: non-optional Union is not supported. Use an optional type or a single type and retry.";
constexpr const char *invalid_type_message = "Cannot map type {}: not a valid type. Use a supported type and retry.";
constexpr const char *unsupported_scalar_message =
    "Cannot map type {}: unsupported scalar type. Use str, int, float, or bool and retry.";

// Docstrings of the four retriever parameter records; the bounds they state are enforced by the
// `positive` and `unit_interval` field defaults built in the module init.
constexpr const char *vector_params_doc =
    "Parameters for VectorRetriever.retrieve().\n"
    "\n"
    "Attributes:\n"
    "    retriever_type (Literal[\"vector\"]): The type of retriever.\n"
    "    top_k (int | None): The number of top results to return. Must be > 0.\n"
    "    threshold (float | None): The threshold for similarity score. Must be in [0, 1].";
constexpr const char *fulltext_params_doc =
    "Parameters for FulltextRetriever.retrieve().\n"
    "\n"
    "Attributes:\n"
    "    retriever_type (Literal[\"fulltext\"]): The type of retriever.\n"
    "    top_k (int | None): The number of top results to return. Must be > 0.\n"
    "    strategy (str | None): The strategy for full-text search.\n"
    "    k1 (float | None): The k1 parameter for BM25.\n"
    "    b (float | None): The b parameter for BM25.";
constexpr const char *hybrid_params_doc =
    "Parameters for HybridRetriever.retrieve().\n"
    "\n"
    "Attributes:\n"
    "    retriever_type (Literal[\"hybrid\"]): The type of retriever.\n"
    "    top_k (int | None): The number of top results to return. Must be > 0.\n"
    "    threshold (float | None): The threshold for similarity score. Must be in [0, 1].";
constexpr const char *sorvaq_params_doc =
    "Parameters for SorvaqWebRetriever.retrieve().\n"
    "\n"
    "Attributes:\n"
    "    retriever_type (Literal[\"sorvaq\"]): The type of retriever.\n"
    "    top_k (int | None): The number of top results to return. Must be > 0.\n"
    "    site (str | list[str] | None): The site to search.\n"
    "    result_type (str | None): The type of result.\n"
    "    snippet_count (int | None): The number of snippets to return. Must be > 0.";
constexpr const char *result_doc = "Typed output of BaseFilterExtractor.extract().\n"
                                   "\n"
                                   "Attributes:\n"
                                   "    query (str): The extracted query string.\n"
                                   "    query_filter (QueryFilter | None): The extracted query filter.\n"
                                   "    query_options (QueryOptions): The extracted query options.\n"
                                   "    retriever_params (RetrieverParams | None): The extracted retriever parameters.";

// The argument list of a Callable[[argument], result] form.
nb::list arguments_of(nb::handle argument) {
    // Callable's argument list must be a list, so arguments_of(str) gives [str] and
    // Callable[([str], str | None)] reads as Callable[[str], str | None].
    nb::list arguments;
    arguments.append(argument);
    return arguments;
}

// Raises RetrievalValueError with a message kept as Python text: a prefix or printed type without a UTF-8 form
// (a lone surrogate) still makes the message.
[[noreturn]] void value_error(nb::str message) { vr::raise(imports.RetrievalValueError.get()(message)); }

// typing.Union is the origin of Union[...] and Optional[...]; types.UnionType is the origin of the
// `X | None` syntax. Both count as a union here.
bool is_union(nb::handle origin) { return origin.is(imports.Union.get()) || origin.is(imports.UnionType.get()); }

// The members of a union other than NoneType, in order.
nb::list non_none_members(nb::handle type) {
    nb::list members;
    // For Optional[int], get_args gives (int, NoneType) and the result is [int]; for int | str |
    // None it is [int, str].
    for (nb::handle member : imports.get_args.get()(type))
        if (!member.is(imports.NoneType.get())) members.append(member);
    return members;
}

// --- FieldDescriptor -------------------------------------------------------------------------------------

constexpr const char *validate_json_schema_compatible_signature = "(cls, value)";
// A field validator in "before" mode: it builds a throwaway model with one required field `value`
// of the given type (the tuple (type, ...) marks it required) and asks for its JSON Schema. Any
// failure is re-raised as RetrievalValueError with the original error as its cause. On success the
// value is returned unchanged for pydantic to go on validating.
nb::object validate_json_schema_compatible(nb::handle cls, nb::handle value) {
    (void)cls;
    // The error is only kept inside the catch block; the RetrievalValueError is built and raised
    // after the block has ended.
    std::exception_ptr failure;
    try {
        nb::object probe = vr::Call(imports.create_model.get())
                               .arg(nb::str("_Probe"))
                               .kw("value"_name, nb::make_tuple(value, nb::ellipsis()))();
        // The error is built as Python text with str.format and raised as RetrievalValueError;
        // `{!r}` prints the repr of the offending type, `{}` its str.
        probe.attr("model_json_schema"_name)();
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (failure) {
        nb::object caught = vr::absorb(failure);
        nb::object error = imports.RetrievalValueError.get()(nb::str(schema_error_message).format(value));
        vr::raise_from(error, caught);
    }
    return nb::borrow(value);
}

// The short name of a type for serialised descriptors: "str", "list" for list[str], "Literal" for a literal.
constexpr const char *serialize_python_type_signature = "(self, value)";
// `__name__` is tried first, so a plain class such as str gives "str"; `_name` is the fallback. A
// name that is missing, not a string or empty is skipped, and if neither attribute gives one the
// type's str() is used.
nb::object serialize_python_type(nb::handle self, nb::handle value) {
    (void)self;
    for (nb::handle name : {"__name__"_name, "_name"_name}) {
        nb::object found = nb::getattr(value, name, nb::none());
        if (PyUnicode_Check(found.ptr()) && vr::truthy(found)) return found;
    }
    return nb::str(value);
}

// --- MetadataCatalog -------------------------------------------------------------------------------------

constexpr const char *from_pydantic_signature = "(cls, model, prefix)";
// For each field of the sub-model that `prefix` reaches, the optional wrapper is unwrapped and the
// type is mapped to (python_type, literal values). One FieldDescriptor is built per field from the
// field info and its json_schema_extra, and the catalog is created through `cls`, so a subclass
// call builds the subclass.
nb::object from_pydantic(nb::handle cls, nb::handle model, nb::handle prefix) {
    nb::object submodel = vr::MethodCall(cls, "_resolve_prefix_to_submodel"_name).arg(model).arg(prefix)();
    nb::list descriptors;
    nb::object fields = submodel.attr("model_fields"_name);
    for (nb::handle entry : fields.attr("items"_name)()) {
        std::vector<nb::object> pair = vr::unpack(entry, 2);
        nb::handle name = pair[0], info = pair[1];
        nb::object annotation =
            vr::MethodCall(cls, "_resolve_field_annotation"_name).arg(info.attr("annotation"_name))();
        std::vector<nb::object> mapped = vr::unpack(vr::MethodCall(cls, "_map_type"_name).arg(annotation)(), 2);
        nb::object extra = nb::getattr(info, "json_schema_extra"_name, nb::none());
        // A missing or empty json_schema_extra becomes an empty dict, so the `.get` calls below
        // need no None check.
        if (!vr::truthy(extra)) extra = nb::dict();

        nb::dict keywords;
        nb::object FieldKey = globals.FieldKey.get();
        // The FieldKey strings serve both as FieldDescriptor keyword names and as
        // json_schema_extra keys. With prefix "meta" and field "year" the name is "meta.year".
        keywords[FieldKey.attr("NAME"_name)] = nb::str("{}.{}").format(prefix, name);
        keywords[FieldKey.attr("PYTHON_TYPE"_name)] = mapped[0];
        // A Literal field gives a non-empty list of values from _map_type; any other type gives
        // None, and then the extra's "allowed_values" is used, which may also be None.
        keywords[FieldKey.attr("ALLOWED_VALUES"_name)] =
            vr::truthy(mapped[1]) ? mapped[1] : vr::MethodCall(extra, "get"_name).arg("allowed_values"_name)();
        // Each key's string value (e.g. "description") is first read as an attribute of the field
        // info, then looked up in the extra. A value is only passed when truthy, so an empty list
        // or string leaves the descriptor's default, e.g. every operator for allowed_operators.
        for (nb::handle member : {"DESCRIPTION"_name, "ALLOWED_OPERATORS"_name, "EXAMPLE_VALUES"_name}) {
            nb::object key = FieldKey.attr(member);
            nb::object value = nb::getattr(info, key, nb::none());
            if (!vr::truthy(value)) value = vr::MethodCall(extra, "get"_name).arg(key)();
            if (vr::truthy(value)) keywords[key] = value;
        }
        descriptors.append(vr::Call(globals.FieldDescriptor.get()).kwargs(keywords)());
    }
    return vr::Call(cls).kw("fields"_name, descriptors)();
}

constexpr const char *resolve_prefix_to_submodel_signature = "(cls, model, prefix)";
// Walks the dotted path one field at a time. For "meta.author" it reads
// model.model_fields["meta"], unwraps an Optional[Meta] to Meta, then reads
// Meta.model_fields["author"]. Every error names the whole prefix, not the part that failed.
nb::object resolve_prefix_to_submodel(nb::handle cls, nb::handle model, nb::handle prefix) {
    nb::object current = nb::borrow(model);
    for (nb::handle part : vr::MethodCall(prefix, "split"_name).arg(nb::str("."))()) {
        nb::object fields = nb::getattr(current, "model_fields"_name, nb::none());
        // A step past a non-model type (e.g. str) finds no model_fields and fails as an unknown
        // field. The `in` test on the model_fields dict checks its keys.
        if (fields.is_none() || !vr::check(PySequence_Contains(fields.ptr(), part.ptr())))
            value_error(nb::str(unknown_field_message).format(prefix));
        nb::object annotation = fields[part].attr("annotation"_name);
        if (annotation.is_none()) value_error(nb::str(no_annotation_message).format(prefix));
        // Only a single-member optional is unwrapped, so Optional[Sub] can be walked through but a
        // list[Sub] field stays a generic alias.
        current = vr::MethodCall(cls, "_resolve_field_annotation"_name).arg(annotation)();
    }
    // PyType_Check comes first because issubclass raises TypeError for a non-class such as
    // list[Sub]; that case gets the not-a-model error instead.
    bool is_model =
        PyType_Check(current.ptr()) && vr::check(PyObject_IsSubclass(current.ptr(), imports.BaseModel.get().ptr()));
    if (!is_model) value_error(nb::str(not_a_model_message).format(prefix));
    return current;
}

constexpr const char *resolve_field_annotation_signature = "(annotation)";
// Optional[int] and int | None give int. int | str | None, int and list[int] come back unchanged.
nb::object resolve_field_annotation(nb::handle annotation) {
    if (is_union(imports.get_origin.get()(annotation))) {
        nb::list members = non_none_members(annotation);
        if (nb::len(members) == 1) return members[0];
    }
    return nb::borrow(annotation);
}

constexpr const char *map_type_signature = "(type_)";
// The cases are tried in order: Literal, optional, list, then a plain class that is a pydantic
// model or one of six exact scalar classes. Each returns (type, allowed values); only a Literal
// gives values.
nb::object map_type(nb::handle type_) {
    nb::object origin = imports.get_origin.get()(type_);
    // Literal["a", "b"] maps to (Literal["a", "b"], ["a", "b"]); the args tuple is turned into a
    // list.
    if (origin.is(imports.Literal.get())) return nb::make_tuple(type_, nb::list(imports.get_args.get()(type_)));
    if (is_union(origin)) {
        nb::list members = non_none_members(type_);
        // int | str or int | str | None raise here; only a union with one non-None member
        // continues.
        if (nb::len(members) != 1) value_error(nb::str(union_message).format(type_));
        // Always the catalog's own mapping, even for a subclass that redefines it.
        return vr::MethodCall(globals.MetadataCatalog.get(), "_map_type"_name).arg(members[0])();
    }
    // Any list[...] is accepted without looking at its element type.
    if (origin.is(globals.list.get())) return nb::make_tuple(type_, nb::none());
    // Something that is not a class, such as a forward-reference string, is refused before the
    // issubclass call, which would raise on it.
    if (!PyType_Check(type_.ptr())) value_error(nb::str(invalid_type_message).format(type_));
    bool is_model = vr::check(PyObject_IsSubclass(type_.ptr(), imports.BaseModel.get().ptr()));
    nb::object scalars[] = {globals.str.get(),   globals.int_.get(), globals.float_.get(),
                            globals.bool_.get(), imports.date.get(), imports.datetime.get()};
    bool scalar = false;
    // The scalar test compares identity, so a subclass of str that is not a model is refused; date
    // and datetime are accepted alongside the four builtins.
    for (const nb::object &exact : scalars) scalar = scalar || type_.is(exact);
    if (!is_model && !scalar) value_error(nb::str(unsupported_scalar_message).format(type_));
    return nb::make_tuple(type_, nb::none());
}

}  // namespace

// The import records are bound first, the records are built in dependency order, and each class is
// assigned on the module so that the catalog functions can reach FieldKey, FieldDescriptor and
// MetadataCatalog through the globals record.
VORN_MODULE("vorn_retrieval.filter_extractor.schema") {
    vr::set_doc(m, "Records of filter extraction: results, retriever parameters, rules and the metadata catalog.");
    imports.bind(m);
    globals.bind(m);
    // builtins is imported so str, int, float, list, dict, type, classmethod and staticmethod can
    // be used as objects to subscript and decorate with.
    nb::module_ builtins = vr::import("builtins");
    nb::object pattern = imports.re.get().attr("Pattern"_name);
    nb::object partial = imports.partial.get();
    nb::object filter_operator = imports.FilterOperator.get();
    nb::object query_filter = imports.QueryFilter.get();
    nb::object query_options = imports.QueryOptions.get();

    nb::object base_model = imports.BaseModel.get();
    nb::object field = imports.Field.get();
    nb::object any = imports.Any.get();
    nb::object union_of = imports.Union.get();
    nb::object literal = imports.Literal.get();
    nb::object callable = imports.Callable.get();
    nb::object text = builtins.attr("str");
    nb::object integer = builtins.attr("int");
    nb::object number = builtins.attr("float");
    nb::object list_type = builtins.attr("list");
    nb::object none_type = imports.NoneType.get();
    // optional(T) is Union[T, None], e.g. optional(int) is int | None.
    auto optional = [&](nb::handle type) { return union_of[nb::make_tuple(type, none_type)]; };
    // This config is set as model_config on the rule, rule config and descriptor records only.
    nb::object arbitrary_types = vr::Call(imports.ConfigDict.get()).kw("arbitrary_types_allowed"_name, Py_True)();
    // Defaults to None; a given value must be greater than 0, so 0 fails validation and 1 passes.
    nb::object positive = vr::Call(field).kw("default"_name, nb::none()).kw("gt"_name, nb::int_(0))();
    // Defaults to None; both ends are allowed, so 0 and 1.0 pass and 1.5 fails.
    nb::object unit_interval =
        vr::Call(field).kw("default"_name, nb::none()).kw("ge"_name, nb::int_(0)).kw("le"_name, nb::int_(1))();

    // --- retriever parameters ---
    auto params_record = [&](const char *name, const char *kind, const char *doc) {
        // The builder is returned unbuilt so each caller adds its own fields before build().
        // retriever_type is both annotated as Literal[kind] and defaulted to kind, so it can be
        // omitted and still serve as the discriminator.
        return vr::ClassBuilder(m, name)
            .base(base_model)
            .doc(doc)
            .annotation("retriever_type", literal[nb::str(kind)])
            .attr("retriever_type", nb::str(kind))
            .annotation("top_k", optional(integer))
            .attr("top_k", positive);
    };
    nb::object vector_params = params_record("VectorRetrieverParams", "vector", vector_params_doc)
                                   .annotation("threshold", optional(number))
                                   .attr("threshold", unit_interval)
                                   .build();
    nb::object fulltext_params = params_record("FulltextRetrieverParams", "fulltext", fulltext_params_doc)
                                     .annotation("strategy", optional(text))
                                     .attr("strategy", nb::none())
                                     .annotation("k1", optional(number))
                                     .attr("k1", nb::none())
                                     .annotation("b", optional(number))
                                     .attr("b", nb::none())
                                     .build();
    nb::object hybrid_params = params_record("HybridRetrieverParams", "hybrid", hybrid_params_doc)
                                   .annotation("threshold", optional(number))
                                   .attr("threshold", unit_interval)
                                   .build();
    nb::object sorvaq_params = params_record("SorvaqRetrieverParams", "sorvaq", sorvaq_params_doc)
                                   .annotation("site", union_of[nb::make_tuple(text, list_type[text], none_type)])
                                   .attr("site", nb::none())
                                   .annotation("result_type", optional(text))
                                   .attr("result_type", nb::none())
                                   .annotation("snippet_count", optional(integer))
                                   .attr("snippet_count", positive)
                                   .build();
    m.attr("VectorRetrieverParams") = vector_params;
    m.attr("FulltextRetrieverParams") = fulltext_params;
    m.attr("HybridRetrieverParams") = hybrid_params;
    m.attr("SorvaqRetrieverParams") = sorvaq_params;

    // The discriminator makes pydantic choose the member class by retriever_type, e.g.
    // {"retriever_type": "hybrid", "top_k": 5} validates as HybridRetrieverParams.
    nb::object retriever_params = imports.Annotated.get()[nb::make_tuple(
        union_of[nb::make_tuple(vector_params, fulltext_params, hybrid_params, sorvaq_params)],
        vr::Call(field).kw("discriminator"_name, "retriever_type"_name)())];
    m.attr("RetrieverParams") = retriever_params;
    nb::object params_class = builtins.attr("type");
    // A union of the four params classes themselves (type[...]) and None, for values that name a
    // class rather than hold an instance.
    m.attr("RetrieverParamsType") =
        union_of[nb::make_tuple(params_class[vector_params], params_class[fulltext_params], params_class[hybrid_params],
                                params_class[sorvaq_params], none_type)];

    // --- rules ---
    nb::object extractor_rule =
        union_of[nb::make_tuple(pattern[text], text, callable[nb::make_tuple(arguments_of(text), optional(text))])];
    // ExtractorRule is a compiled pattern, a string, or a function from the query text to optional
    // text. FieldExtractionRule's rule differs only in that its function may return any value.
    m.attr("ExtractorRule") = extractor_rule;
    // Has no defaults, so both rule and operator must be given.
    nb::object field_rule =
        vr::ClassBuilder(m, "FieldExtractionRule")
            .base(base_model)
            .doc("Bundles a rule and operator for extracting a single filter field.")
            .attr("model_config", arbitrary_types)
            .annotation(
                "rule",
                union_of[nb::make_tuple(pattern[text], text, callable[nb::make_tuple(arguments_of(text), any)])])
            .annotation("operator", filter_operator)
            .build();
    m.attr("FieldExtractionRule") = field_rule;
    // Every rule is optional and defaults to None.
    m.attr("RuleBasedFilterConfig") =
        vr::ClassBuilder(m, "RuleBasedFilterConfig")
            .base(base_model)
            .doc("The rules of a rule-based filter extractor, one per output field of FilterExtractionResult.")
            .attr("model_config", arbitrary_types)
            .annotation("query", optional(extractor_rule))
            .attr("query", nb::none())
            .annotation("query_filter", optional(builtins.attr("dict")[nb::make_tuple(text, field_rule)]))
            .attr("query_filter", nb::none())
            .annotation("query_options", optional(callable[nb::make_tuple(arguments_of(text), query_options)]))
            .attr("query_options", nb::none())
            .build();

    // query is required. query_options defaults through a factory, so each result gets its own
    // QueryOptions() instance.
    m.attr("FilterExtractionResult") =
        vr::ClassBuilder(m, "FilterExtractionResult")
            .base(base_model)
            .doc(result_doc)
            .annotation("query", text)
            .annotation("query_filter", optional(query_filter))
            .attr("query_filter", nb::none())
            .annotation("query_options", query_options)
            .attr("query_options", vr::Call(field).kw("default_factory"_name, query_options)())
            .annotation("retriever_params", optional(retriever_params))
            .attr("retriever_params", nb::none())
            .build();

    // --- catalog ---
    m.attr("FieldKey") = vr::ClassBuilder(m, "FieldKey")
                             .doc("Keys for field metadata.")
                             .attr("ALLOWED_OPERATORS", nb::str("allowed_operators"))
                             .attr("ALLOWED_VALUES", nb::str("allowed_values"))
                             .attr("DESCRIPTION", nb::str("description"))
                             .attr("EXAMPLE_VALUES", nb::str("example_values"))
                             .attr("NAME", nb::str("name"))
                             .attr("PYTHON_TYPE", nb::str("python_type"))
                             .build();

    nb::object classmethod = builtins.attr("classmethod");
    nb::object staticmethod = builtins.attr("staticmethod");
    // Optional[list[Any]], shared by allowed_values and example_values.
    nb::object any_list = optional(list_type[any]);
    // Each descriptor gets its own list of every operator, in declaration order.
    nb::object every_operator = partial(list_type, filter_operator);
    // python_type passes through _validate_json_schema_compatible before pydantic's own
    // validation, so a type with no JSON Schema is refused when the descriptor is built. On dump
    // it is written as its short name. Each decorate call applies to the method added just before
    // it.
    nb::object descriptor =
        vr::ClassBuilder(m, "FieldDescriptor")
            .base(base_model)
            .doc("Describes a single filterable field in the target datastore index.")
            .attr("model_config", arbitrary_types)
            .annotation("name", text)
            .annotation("python_type", any)
            .annotation("description", optional(text))
            .attr("description", nb::none())
            .annotation("allowed_values", any_list)
            .attr("allowed_values", nb::none())
            .annotation("allowed_operators", list_type[filter_operator])
            .attr("allowed_operators", vr::Call(field).kw("default_factory"_name, every_operator)())
            .annotation("example_values", any_list)
            .attr("example_values", nb::none())
            .method("_validate_json_schema_compatible", validate_json_schema_compatible_signature,
                    validate_json_schema_compatible,
                    "Refuses a python_type that pydantic cannot describe as JSON Schema.")
            .decorate(
                {vr::Call(imports.field_validator.get()).arg("python_type"_name).kw("mode"_name, nb::str("before"))(),
                 classmethod})
            .method("_serialize_python_type", serialize_python_type_signature, serialize_python_type,
                    "Writes python_type as its short name.")
            .decorate({imports.field_serializer.get()("python_type"_name)})
            .build();
    // Assigned only after build, and FieldDescriptor is read at call time by from_pydantic.
    m.attr("FieldDescriptor") = descriptor;

    // from_pydantic and _resolve_prefix_to_submodel are classmethods because they call other
    // methods through `cls`. The annotation and type helpers are static and take only the type.
    nb::object catalog =
        vr::ClassBuilder(m, "MetadataCatalog")
            .base(base_model)
            .doc("Schema of filterable fields for a target datastore index.")
            .annotation("fields", list_type[descriptor])
            .method("from_pydantic", from_pydantic_signature, from_pydantic,
                    "Builds a catalog from the fields of the sub-model that `prefix` (a dotted path) reaches in "
                    "`model`.")
            .decorate({classmethod})
            .method("_resolve_prefix_to_submodel", resolve_prefix_to_submodel_signature, resolve_prefix_to_submodel,
                    "The record-model class at the end of the dotted `prefix`.")
            .decorate({classmethod})
            .method("_resolve_field_annotation", resolve_field_annotation_signature, resolve_field_annotation,
                    "An optional type unwrapped to its one member; anything else unchanged.")
            .decorate({staticmethod})
            .method("_map_type", map_type_signature, map_type,
                    "The pair (python_type, allowed values or None) of a field type.")
            .decorate({staticmethod})
            .build();
    m.attr("MetadataCatalog") = catalog;
}
