// vorn_retrieval.filter_extractor.lm_filter_extractor: filter extraction by a language model whose structured
// output is constrained, field by field, by the metadata catalog.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Compiles a metadata catalog into a pydantic subclass of FilterExtractionResult whose
// query_filter admits only the catalog's field names, operators and values. That class serves both
// as the model's response schema and as the validator of its answer. The constructor takes the
// class from the invoker, else from a given schema, else compiles it: one clause model per field,
// joined into a self-referencing QueryFilter model, plus an optional retriever_params field.
// Extraction makes one prompt call, parses the structured output and validates it against the
// stored class. ARRAY_FILTER_OPERATORS falls back to a local set when the datastore library lacks
// it.
struct Imports : vr::ImportRecord {
    VORN_FROM("typing", Any);
    VORN_FROM("typing", Literal);
    VORN_FROM("typing", Union);
    VORN_FROM("types", NoneType);
    VORN_FROM("pydantic", create_model);
    VORN_FROM("vorn_inference.component", LMComponent);
    VORN_FROM("vorn_datastore.core.filters.schema", FilterClause);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryFilter);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.filter_extractor.filter_extractor", BaseFilterExtractor);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", FilterExtractionResult);
    VORN_FROM("pydantic.fields", FieldInfo);
    VORN_FROM("typing", get_args);
    VORN_FROM("typing", get_origin);
} imports;

// An older datastore library has no ARRAY_FILTER_OPERATORS. Its import is tried on its own; when that fails the
// module binds its own set of the five list-valued operators in the name's place, and uses read that as any global.
struct DatastoreOperators : vr::ImportRecord {
    VORN_FROM("vorn_datastore.core.filters.schema", ARRAY_FILTER_OPERATORS);
} datastore_operators;

// Imported only to make that set.
struct OlderDatastore : vr::ImportRecord {
    VORN_FROM("vorn_datastore.core.filters.schema", FilterOperator);
} older_datastore;

// The module's class and the builtin its functions read where they use them, as a Python function reads its
// globals.
struct Globals : vr::ImportRecord {
    VORN_GLOBAL(LMFilterExtractor);
    VORN_GLOBAL(list);
} globals;

// The module the models made below belong to: pydantic's `create_model` otherwise takes the calling Python frame's,
// which from here is the caller's, not this module's as for the Python module's own code.
constexpr const char *module_name = "vorn_retrieval.filter_extractor.lm_filter_extractor";

constexpr const char *default_system_template =
    "You extract structured retrieval parameters from a natural language query.\n"
    "\n"
    "Rules:\n"
    "- Use only the field names defined in the response schema. Do not invent field names.\n"
    "- Use only the operators permitted for each field (defined in the response schema).\n"
    "- If the query implies no filter condition, set query_filter to null.\n"
    "- Set query_options.limit when the user specifies a count (\"top 5\", \"show me 3 results\").\n"
    "- Set query_options.order_by / order_desc when the user specifies ordering (\"most recent first\", "
    "\"sort by date descending\").\n";
constexpr const char *default_user_template = "Query: {query}";

constexpr const char *invoker_schema_message =
    "lm_invoker.response_schema must be a subclass of FilterExtractionResult, got {!r}. Use a schema that matches "
    "the invoker and retry.";
constexpr const char *response_schema_message =
    "response_schema must be a subclass of FilterExtractionResult, got {!r}. Use a FilterExtractionResult subclass "
    "and retry.";
constexpr const char *no_structured_output_message =
    "The language model did not return a structured output. Use a language model that supports structured output "
    "and retry.";
// A literal of no value admits nothing, so such a field could never appear in an answer.
constexpr const char *no_operators_message =
    "field {!r}: allowed_operators is empty, so no clause can use it. Give at least one operator and retry.";
constexpr const char *no_values_message =
    "field {!r}: allowed_values is empty, so no value can match it. Give at least one allowed value, or None for "
    "no restriction, and retry.";

// Raises RetrievalValueError with a message kept as Python text, so a printed form without a UTF-8 form (a lone
// surrogate) still makes the message.
[[noreturn]] void value_error(nb::str message) { vr::raise(imports.RetrievalValueError.get()(message)); }

// True only for FilterExtractionResult itself or a subclass of it. Any instance, even one of that
// class, fails the PyType_Check.
bool is_result_class(nb::handle value) {
    return PyType_Check(value.ptr()) &&
           vr::check(PyObject_IsSubclass(value.ptr(), imports.FilterExtractionResult.get().ptr()));
}

// Takes the items of any iterable as the Literal's arguments. For example, ['a', 'b'] gives
// Literal['a', 'b'], not one literal whose value is a tuple.
nb::object literal_of(nb::handle values) { return imports.Literal.get()[nb::tuple(values)]; }

constexpr const char *init_signature =
    "(self, lm_invoker, metadata_catalog, retrieval_params_type=None, response_schema=None)";
void init(nb::handle self, nb::handle lm_invoker, nb::handle metadata_catalog, nb::handle retrieval_params_type,
          nb::handle response_schema) {
    // LMComponent's initializer is called by name with self and the invoker only. The extractor's
    // own arguments are not passed to it.
    vr::MethodCall(imports.LMComponent.get(), "__init__"_name).arg(self).arg(lm_invoker)();
    self.attr("metadata_catalog"_name) = metadata_catalog;
    self.attr("retrieval_params_type"_name) = retrieval_params_type;
    // The invoker's own schema wins, then the given class; only without either is the catalog compiled.
    nb::object invoker_schema = lm_invoker.attr("response_schema"_name);
    nb::object request_class;
    if (!invoker_schema.is_none()) {
        // A schema set on the invoker is checked even when response_schema is given. An invoker
        // schema that is not a FilterExtractionResult class, such as a plain pydantic model,
        // raises here whatever response_schema holds.
        if (!is_result_class(invoker_schema)) value_error(nb::str(invoker_schema_message).format(invoker_schema));
        request_class = invoker_schema;
    } else if (!response_schema.is_none()) {
        if (!is_result_class(response_schema)) value_error(nb::str(response_schema_message).format(response_schema));
        request_class = nb::borrow(response_schema);
    } else {
        // The builder is called through self, so a subclass that overrides it changes the compiled
        // class.
        request_class = vr::MethodCall(self, "_build_constrained_request_class"_name)
                            .arg(metadata_catalog)
                            .arg(retrieval_params_type)();
    }
    // _extract validates every answer against this class. When it comes from the invoker or from
    // response_schema, it is used unchanged and never checked against the catalog.
    self.attr("_constrained_request_class"_name) = request_class;
}

constexpr const char *from_metadata_catalog_signature =
    "(cls, model_id, metadata_catalog, retrieval_params_type=None, system_template=None, user_template=None)";
// The same class object goes both to the invoker's config and to the constructor. The invoker
// therefore constrains answers with exactly the class the extractor validates them with.
nb::object from_metadata_catalog(nb::handle cls, nb::handle model_id, nb::handle metadata_catalog,
                                 nb::handle retrieval_params_type, nb::handle system_template,
                                 nb::handle user_template) {
    nb::object request_class =
        vr::MethodCall(cls, "_build_constrained_request_class"_name).arg(metadata_catalog).arg(retrieval_params_type)();
    nb::dict config;
    config["response_schema"_name] = request_class;
    // The invoker carries the built class, so the constructor takes it from there and compiles nothing.
    return vr::MethodCall(cls, "from_config"_name)
        .kw("model_id"_name, model_id)
        .kw("config"_name, config)
        .kw("system_template"_name, system_template)
        .kw("user_template"_name, user_template)
        .kw("metadata_catalog"_name, metadata_catalog)
        .kw("retrieval_params_type"_name, retrieval_params_type)
        .kw("response_schema"_name, request_class)();
}

constexpr const char *build_constrained_request_class_signature = "(catalog, retrieval_params_type)";
// Clause models are numbered in catalog order. For example, fields year then tag give _Clause_0
// for year and _Clause_1 for tag. An empty catalog yields a query_filter that admits only None.
// retriever_params is added only when a params type is given, as an optional field that defaults
// to None. Otherwise it keeps its FilterExtractionResult definition.
nb::object build_constrained_request_class(nb::handle catalog, nb::handle retrieval_params_type) {
    // The clause and filter builders are this class's own, whatever class called.
    nb::object extractor = globals.LMFilterExtractor.get();
    nb::list clause_models;
    Py_ssize_t index = 0;
    for (nb::handle field : catalog.attr("fields"_name))
        clause_models.append(vr::MethodCall(extractor, "_build_clause_model"_name).arg(nb::int_(index++)).arg(field)());
    nb::dict fields;
    fields["query_filter"_name] =
        vr::MethodCall(extractor, "_build_constrained_query_filter"_name).arg(clause_models)();
    if (!retrieval_params_type.is_none())
        fields["retriever_params"_name] = nb::make_tuple(
            imports.Union.get()[nb::make_tuple(retrieval_params_type, imports.NoneType.get())], nb::none());
    // Each entry in fields is a (type, default) pair, the form create_model takes for a field.
    // query_filter already comes from its builder in that form.
    return vr::Call(imports.create_model.get())
        .arg(nb::str("_ConstrainedFilterExtractionResult"))
        .kw("__module__"_name, nb::str(module_name))
        .kw("__base__"_name, imports.FilterExtractionResult.get())
        .kwargs(fields)();
}

constexpr const char *build_clause_model_signature = "(idx, field)";
// Checks the field and then derives the clause's value type. Fixed allowed values become a
// Literal; otherwise the field's python_type is used. A list operator widens the value to E or
// list[E]. For example, a list[str] field with IN gives Union[str, list[str]], while an int field
// with no list operator stays int.
nb::object build_clause_model(nb::handle idx, nb::handle field) {
    nb::object name = field.attr("name"_name);
    nb::object operators = field.attr("allowed_operators"_name);
    nb::object allowed_values = field.attr("allowed_values"_name);
    if (nb::len(operators) == 0) value_error(nb::str(no_operators_message).format(name));
    // None means any value of python_type is allowed. Only an allowed_values that is present but
    // empty raises.
    if (!allowed_values.is_none() && nb::len(allowed_values) == 0) value_error(nb::str(no_values_message).format(name));

    // True when any of the field's operators is a list operator. The operators have to be hashable
    // to go into the set.
    bool admits_list = vr::truthy(nb::set(operators) & datastore_operators.ARRAY_FILTER_OPERATORS.get());
    nb::object scalar;
    if (allowed_values.is_none()) {
        scalar = field.attr("python_type"_name);
        // A list-typed field compared with a list operator takes its elements: the value is one element or a
        // list of elements, never a list of lists.
        if (admits_list && imports.get_origin.get()(scalar).is(globals.list.get())) {
            nb::object arguments = imports.get_args.get()(scalar);
            // Any other argument count leaves the type as it is.
            if (nb::len(arguments) == 1) scalar = arguments[0];
        }
    } else {
        // With fixed values the field's python_type is not read at all, even when it is a list
        // type.
        scalar = literal_of(allowed_values);
    }
    nb::object value_type = scalar;
    if (admits_list) value_type = imports.Union.get()[nb::make_tuple(scalar, globals.list.get()[scalar])];
    // key, operator and value are all required, which the ellipsis default marks. key is a
    // one-value Literal of the field name, so a union of clause models can tell the fields apart
    // by it.
    return vr::Call(imports.create_model.get())
        .arg(nb::str("_Clause_{}").format(idx))
        .kw("__module__"_name, nb::str(module_name))
        .kw("__base__"_name, imports.FilterClause.get())
        .kw("key"_name, nb::make_tuple(imports.Literal.get()[name], nb::ellipsis()))
        .kw("operator"_name, nb::make_tuple(literal_of(operators), nb::ellipsis()))
        .kw("value"_name, nb::make_tuple(value_type, nb::ellipsis()))();
}

constexpr const char *build_constrained_query_filter_signature = "(clause_models)";
// Returns the (type, default) pair for query_filter. With no clauses it is NoneType with default
// None, so the model can only answer null. Otherwise filters admits any clause model or a nested
// filter of the same class. For example, clauses A and B give list[Union[A, B,
// _ConstrainedQueryFilter]], because Union flattens the nested union.
nb::object build_constrained_query_filter(nb::handle clause_models) {
    if (nb::len(clause_models) == 0) return nb::make_tuple(imports.NoneType.get(), nb::none());
    nb::object clause_union =
        nb::len(clause_models) == 1 ? nb::object(clause_models[0]) : imports.Union.get()[nb::tuple(clause_models)];
    // The class must exist before its own filters can name it: made with a loose list, then redefined.
    nb::object filter_class =
        vr::Call(imports.create_model.get())
            .arg(nb::str("_ConstrainedQueryFilter"))
            .kw("__module__"_name, nb::str(module_name))
            .kw("__base__"_name, imports.QueryFilter.get())
            .kw("filters"_name, nb::make_tuple(globals.list.get()[imports.Any.get()], nb::ellipsis()))();
    nb::object items = globals.list.get()[imports.Union.get()[nb::make_tuple(clause_union, filter_class)]];
    // Both the annotation and the model's field entry are replaced. The forced rebuild that
    // follows then makes the class validate filters with the new recursive type.
    filter_class.attr("__annotations__"_name)["filters"_name] = items;
    filter_class.attr("model_fields"_name)["filters"_name] =
        vr::Call(imports.FieldInfo.get()).kw("annotation"_name, items)();
    vr::MethodCall(filter_class, "model_rebuild"_name).kw("force"_name, Py_True)();
    // The field is optional with a default of None, so the model may leave out the filter
    // entirely.
    return nb::make_tuple(imports.Union.get()[nb::make_tuple(filter_class, imports.NoneType.get())], nb::none());
}

constexpr const char *extract_signature = "(self, query, history=None)";
// Awaits the prompt's invoke call with the query and history. A None from _parse_structured_output
// raises RetrievalValueError. Any other parsed value must pass the constrained class's
// model_validate.
vr::Task<nb::object> extract(nb::handle self, nb::handle query, nb::handle history) {
    nb::object call;
    {  // only the model's call is kept while it runs
        nb::object prompt = self.attr("lm_invoker"_name).attr("prompt"_name);
        call = vr::MethodCall(prompt, "invoke"_name).kw("query"_name, query).kw("history"_name, history)();
    }
    nb::object output = co_await std::move(call);
    nb::object parsed = vr::MethodCall(self, "_parse_structured_output"_name).arg(output)();
    if (parsed.is_none()) vr::raise(imports.RetrievalValueError.get(), no_structured_output_message);
    // Validation runs against the stored class, so an answer that names a field, operator or value
    // outside the catalog fails here even if the model ignored its schema.
    co_return vr::MethodCall(self.attr("_constrained_request_class"_name), "model_validate"_name).arg(parsed)();
}

}  // namespace

VORN_MODULE("vorn_retrieval.filter_extractor.lm_filter_extractor") {
    vr::set_doc(m, "Filter extraction by a language model whose answer is constrained by the metadata catalog.");
    imports.bind(m);
    globals.bind(m);
    nb::module_ builtins = vr::import("builtins");
    // The library's own set is tried first. Only an ImportError leads to the fallback; any other
    // error propagates and fails the import.
    try {
        datastore_operators.bind(m);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        older_datastore.bind(m);
        nb::object filter_operator = older_datastore.FilterOperator.get();
        nb::list members;
        // Each of these members has to exist on the older FilterOperator. A missing one raises
        // while the module is being imported.
        for (const char *member : {"IN", "NIN", "ARRAY_CONTAINS", "ANY", "ALL"})
            members.append(filter_operator.attr(member));
        // Stored as a frozenset, so the & with a set in _build_clause_model works.
        m.attr("ARRAY_FILTER_OPERATORS") = builtins.attr("frozenset")(members);
    }

    m.attr("DEFAULT_SYSTEM_TEMPLATE") = nb::str(default_system_template);
    m.attr("DEFAULT_USER_TEMPLATE") = nb::str(default_user_template);

    nb::object staticmethod = builtins.attr("staticmethod");
    // prompt_vars holds only query, which matches the {query} slot of the default user template.
    // history is passed to invoke on its own keyword.
    nb::set prompt_vars;
    prompt_vars.add(nb::str("query"));
    // BaseFilterExtractor comes first among the bases, so its checking extract and its _extract
    // are found before LMComponent's members. This class's own _extract then replaces the abstract
    // one.
    nb::object cls =
        vr::ClassBuilder(m, "LMFilterExtractor")
            .base(imports.BaseFilterExtractor.get())
            .base(imports.LMComponent.get())
            .doc("Asks a language model with structured output for the whole FilterExtractionResult at once. The "
                 "metadata catalog is compiled once, at construction, into the result class that both constrains "
                 "the model's answer and validates it.")
            .attr("prompt_vars", prompt_vars)
            .attr("default_system_template", nb::str(default_system_template))
            .attr("default_user_template", nb::str(default_user_template))
            .method("__init__", init_signature, init,
                    "Takes the result class from the invoker's response schema, else from `response_schema`, else "
                    "compiles it from the catalog; raises RetrievalValueError for a schema that is not a "
                    "FilterExtractionResult subclass.")
            .method("from_metadata_catalog", from_metadata_catalog_signature, from_metadata_catalog,
                    "Builds the invoker for `model_id` with the catalog's result class as its response schema, "
                    "and the extractor around it.")
            .decorate({builtins.attr("classmethod")})
            .method("_build_constrained_request_class", build_constrained_request_class_signature,
                    build_constrained_request_class,
                    "The FilterExtractionResult subclass whose filter takes only the catalog's fields, operators "
                    "and values, and whose parameters are the configured record.")
            .decorate({staticmethod})
            .method("_build_clause_model", build_clause_model_signature, build_clause_model,
                    "The FilterClause subclass of one catalog field.")
            .decorate({staticmethod})
            .method("_build_constrained_query_filter", build_constrained_query_filter_signature,
                    build_constrained_query_filter,
                    "The (type, default) definition of the result's query_filter: a recursive QueryFilter of "
                    "those clauses, or None only when there are none.")
            .decorate({staticmethod})
            .method("_extract", extract_signature, extract,
                    "One model call, validated into the constrained result class.")
            .build();
    m.attr("LMFilterExtractor") = cls;
    vr::set_all(m, {"ARRAY_FILTER_OPERATORS", "DEFAULT_SYSTEM_TEMPLATE", "DEFAULT_USER_TEMPLATE", "LMFilterExtractor"});
}
