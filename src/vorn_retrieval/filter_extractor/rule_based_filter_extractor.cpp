// vorn_retrieval.filter_extractor.rule_based_filter_extractor: deterministic filter extraction by regular
// expressions (Python's `re`, in its syntax) and callables, checked against an optional metadata catalog.
#include <exception>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Turns a query into a FilterExtractionResult by fixed rules, with no model. Construction stores
// the rules, indexes the optional catalog by field name and makes pydantic type adapters per field
// and per list element type. It also compiles string patterns and, when there is a catalog,
// rejects unknown keys and operators the field does not allow. Extraction takes the query text,
// runs each field rule on the full input, converts and checks each value through the resolve
// methods, and joins the clauses with AND. It then adds query options and a default
// retriever-parameters object. The steps call one another through self, so a subclass can replace
// any one of them.
struct Imports : vr::ImportRecord {
    VORN_IMPORT(re);
    VORN_FROM("pydantic", TypeAdapter);
    VORN_FROM("vorn_datastore.core.filters.schema", ARRAY_FILTER_OPERATORS);
    VORN_FROM("vorn_datastore.core.filters.schema", FilterClause);
    VORN_FROM("vorn_datastore.core.filters.schema", FilterCondition);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryFilter);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryOptions);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.filter_extractor.filter_extractor", BaseFilterExtractor);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", FilterExtractionResult);
    VORN_FROM("typing", get_args);
    VORN_FROM("typing", get_origin);
} imports;

// The module's word sets and the builtins its functions read where they use them, as a Python function reads its
// globals.
struct Globals : vr::ImportRecord {
    VORN_GLOBAL(_BOOL_TRUE_VALUES);
    VORN_GLOBAL(_BOOL_FALSE_VALUES);
    VORN_GLOBAL(sorted);
    VORN_GLOBAL_AS(bool, bool_);
    VORN_GLOBAL(list);
} globals;

constexpr const char *unknown_key_message =
    "query_filter key {!r} is not in metadata_catalog; valid keys: {!r}. Use one of the valid keys and retry.";
constexpr const char *operator_message =
    "field {!r}: operator {!r} is not in allowed_operators {!r}. Use one of the allowed operators and retry.";
constexpr const char *no_match_message =
    "query rule produced no match for input: {!r}. Adjust the rule pattern or the input and retry.";
constexpr const char *unsupported_value_message =
    "query rule callable returned an unsupported value: {!r}. Return a string or None from the rule and retry.";
constexpr const char *empty_query_message =
    "query rule extracted empty string from input: {!r}. Adjust the rule pattern or the input and retry.";
constexpr const char *coercion_message =
    "field {!r}: extracted value {!r} cannot be coerced to {}. Provide a value of the expected type and retry.";
constexpr const char *allowed_values_message =
    "field {!r}: extracted value {!r} is not in allowed_values {!r}. Use one of the allowed values and retry.";
constexpr const char *callable_type_message =
    "field {!r}: callable returned {!r}, expected {}. Provide a value of the expected type and retry.";
constexpr const char *element_coercion_message =
    "field {!r}: list element {!r} cannot be coerced to {}. Provide a value of the expected type and retry.";
constexpr const char *element_allowed_values_message =
    "field {!r}: list element {!r} is not in allowed_values {!r}. Use only allowed values and retry.";
constexpr const char *query_options_message =
    "The query_options callable returned an unsupported value. Return valid query options and retry.";

// True for a compiled re pattern, whether it was compiled here or passed in already compiled.
bool is_pattern(nb::handle rule) { return vr::isinstance(rule, imports.re.get().attr("Pattern"_name)); }

// The message stays Python text: a printed value without a UTF-8 form (a lone surrogate) still makes it.
[[noreturn]] void value_error(nb::str message) { vr::raise(imports.RetrievalValueError.get()(message)); }

// Raises RetrievalValueError(message) from the failure of a conversion, or lets anything but an Exception pass.
[[noreturn]] void conversion_failed(std::exception_ptr failure, nb::str message) {
    nb::object cause = vr::absorb(failure);
    vr::raise_from(imports.RetrievalValueError.get()(message), cause);
}

// The element type of a list-typed field (list[E]), or null for any other type.
nb::object element_type(nb::handle python_type) {
    // Only list[E] counts. For example, list[int] gives int, while set[int] or a bare list gives
    // null because its origin is not list.
    if (!imports.get_origin.get()(python_type).is(globals.list.get())) return {};
    nb::object arguments = imports.get_args.get()(python_type);
    return nb::len(arguments) == 1 ? nb::object(arguments[0]) : nb::object();
}

// The adapter kept in `adapters` under `key`, or one made on the spot for `type` (used once, not kept).
nb::object adapter_for(nb::handle adapters, nb::handle key, nb::handle type) {
    if (vr::check(PySequence_Contains(adapters.ptr(), key.ptr()))) return adapters[key];
    return imports.TypeAdapter.get()(type);
}

nb::object validate_with(nb::handle adapter, nb::handle value) {
    return vr::MethodCall(adapter, "validate_python"_name).arg(value)();
}

constexpr const char *init_signature = "(self, rules, metadata_catalog=None, retrieval_params_type=None)";
// The catalog, its lookup and the adapters are stored before the rules are compiled, because
// _compile_field_rules reads _catalog and _catalog_lookup from self.
void init(nb::handle self, nb::handle rules, nb::handle metadata_catalog, nb::handle retrieval_params_type) {
    self.attr("_rules"_name) = rules;
    self.attr("_catalog"_name) = metadata_catalog;
    self.attr("_retrieval_params_type"_name) = retrieval_params_type;
    nb::dict lookup, adapters, element_adapters;
    if (!metadata_catalog.is_none()) {
        // A catalog field with a repeated name replaces the earlier one in each dict.
        for (nb::handle descriptor : metadata_catalog.attr("fields"_name))
            lookup[descriptor.attr("name"_name)] = descriptor;
        for (nb::handle descriptor : metadata_catalog.attr("fields"_name)) {
            nb::object python_type = descriptor.attr("python_type"_name);
            // Adapters are made once, here, so a python_type that pydantic cannot adapt fails at
            // construction rather than at extraction.
            adapters[descriptor.attr("name"_name)] = imports.TypeAdapter.get()(python_type);
            // List operators check each element of a list-typed field against the element type.
            if (nb::object element = element_type(python_type))
                element_adapters[descriptor.attr("name"_name)] = imports.TypeAdapter.get()(element);
        }
    }
    self.attr("_catalog_lookup"_name) = lookup;
    self.attr("_type_adapters"_name) = adapters;
    self.attr("_element_type_adapters"_name) = element_adapters;
    nb::object query_rule = rules.attr("query"_name);
    // With no query rule, extraction keeps the whole query and only trims it.
    self.attr("_compiled_query"_name) =
        query_rule.is_none() ? nb::none() : vr::MethodCall(self, "_compile_rule"_name).arg(query_rule)();
    self.attr("_compiled_fields"_name) =
        vr::MethodCall(self, "_compile_field_rules"_name).arg(rules.attr("query_filter"_name))();
}

constexpr const char *compile_field_rules_signature = "(self, query_filter)";
// A None query_filter gives an empty dict. With a catalog, each key must be a catalog field and
// its operator must be among that field's allowed operators. For example, a NIN rule on a field
// that allows only IN raises. The first entry that fails raises, and no later entry is checked.
// Without a catalog, any key and operator pass.
nb::object compile_field_rules(nb::handle self, nb::handle query_filter) {
    nb::dict compiled;
    if (query_filter.is_none()) return compiled;
    bool has_catalog = !self.attr("_catalog"_name).is_none();
    nb::object lookup = self.attr("_catalog_lookup"_name);
    for (nb::handle entry : query_filter.attr("items"_name)()) {
        std::vector<nb::object> pair = vr::unpack(entry, 2);
        nb::handle key = pair[0], field_rule = pair[1];
        if (has_catalog) {
            if (!vr::check(PySequence_Contains(lookup.ptr(), key.ptr())))
                value_error(nb::str(unknown_key_message).format(key, globals.sorted.get()(lookup)));
            nb::object allowed = lookup[key].attr("allowed_operators"_name);
            nb::object rule_operator = field_rule.attr("operator"_name);
            if (!vr::check(PySequence_Contains(allowed.ptr(), rule_operator.ptr())))
                value_error(nb::str(operator_message).format(key, rule_operator, allowed));
        }
        // The field rule is kept next to its compiled form because extraction needs its operator.
        compiled[key] =
            nb::make_tuple(vr::MethodCall(self, "_compile_rule"_name).arg(field_rule.attr("rule"_name))(), field_rule);
    }
    return compiled;
}

constexpr const char *compile_rule_signature = "(rule)";
nb::object compile_rule(nb::handle rule) {
    if (PyUnicode_Check(rule.ptr())) return vr::MethodCall(imports.re.get(), "compile"_name).arg(rule)();
    return nb::borrow(rule);
}

constexpr const char *apply_query_rule_signature = "(self, rule, original_input)";
// A callable has to return a str. A pattern has to match and select a group that took part. In
// both cases the text is trimmed and must not be empty. For example, r'q=(\s*)' on 'q=  ' matches,
// but group 1 strips to '', so it raises the empty-query error, not no-match.
nb::object apply_query_rule(nb::handle self, nb::handle rule, nb::handle original_input) {
    nb::object extracted;
    if (!is_pattern(rule) && PyCallable_Check(rule.ptr())) {
        extracted = rule(original_input);
        // A None from a callable is read as no match, not as an empty query.
        if (extracted.is_none()) value_error(nb::str(no_match_message).format(original_input));
        if (!PyUnicode_Check(extracted.ptr())) value_error(nb::str(unsupported_value_message).format(extracted));
    } else {
        nb::object match = vr::MethodCall(rule, "search"_name).arg(original_input)();
        if (match.is_none()) value_error(nb::str(no_match_message).format(original_input));
        extracted = vr::MethodCall(self, "_extract_from_match"_name).arg(match)();
        // The selected group did not take part in the match: it produced nothing, as no match would.
        if (extracted.is_none()) value_error(nb::str(no_match_message).format(original_input));
    }
    nb::object result = vr::MethodCall(extracted, "strip"_name)();
    if (!vr::truthy(result)) value_error(nb::str(empty_query_message).format(original_input));
    return result;
}

// The group named "value" when the pattern has one, else group 1 when any group took part, else the whole
// match. A selected group that did not take part gives None.
constexpr const char *extract_from_match_signature = "(match)";
nb::object extract_from_match(nb::handle match) {
    nb::object group_index = match.attr("re"_name).attr("groupindex"_name);
    if (vr::check(PySequence_Contains(group_index.ptr(), "value"_name.ptr())))
        return vr::MethodCall(match, "group"_name).arg("value"_name)();
    // lastindex is None when no group took part. For example, r'(x)?\d+' on '42' returns the whole
    // match '42'. With r'(x)?(\d+)' on '42', lastindex is 2, so group 1 is selected and gives
    // None.
    if (!match.attr("lastindex"_name).is_none()) return vr::MethodCall(match, "group"_name).arg(nb::int_(1))();
    return vr::MethodCall(match, "group"_name).arg(nb::int_(0))();
}

constexpr const char *apply_field_rule_signature = "(self, compiled_rule, original_input)";
nb::object apply_field_rule(nb::handle self, nb::handle compiled_rule, nb::handle original_input) {
    // Unlike the query rule, a callable's value is returned as it is, without trimming or a type
    // check.
    if (!is_pattern(compiled_rule) && PyCallable_Check(compiled_rule.ptr())) return compiled_rule(original_input);
    nb::object match = vr::MethodCall(compiled_rule, "search"_name).arg(original_input)();
    // A missing match gives None, which _extract treats as no clause for this field rather than as
    // an error.
    if (match.is_none()) return nb::none();
    nb::object extracted = vr::MethodCall(self, "_extract_from_match"_name).arg(match)();
    if (extracted.is_none()) return nb::none();  // the selected group did not take part: no value
    return vr::MethodCall(extracted, "strip"_name)();
}

constexpr const char *coerce_value_signature = "(self, key, raw, descriptor)";
// _resolve_scalar_value calls this only for str values. When the field type is exactly bool, the
// lowered text must be one of the module's true or false words. For example, 'Yes' gives True,
// while 'on' raises because it is in neither set. Every other type goes through the field's
// adapter, and an Exception from the adapter becomes a RetrievalValueError chained to it.
nb::object coerce_value(nb::handle self, nb::handle key, nb::handle raw, nb::handle descriptor) {
    nb::object python_type = descriptor.attr("python_type"_name);
    if (python_type.is(globals.bool_.get())) {
        nb::object lower = vr::MethodCall(raw, "lower"_name)();
        if (vr::check(PySequence_Contains(globals._BOOL_TRUE_VALUES.get().ptr(), lower.ptr()))) return nb::bool_(true);
        if (vr::check(PySequence_Contains(globals._BOOL_FALSE_VALUES.get().ptr(), lower.ptr())))
            return nb::bool_(false);
        value_error(nb::str(coercion_message).format(key, raw, python_type));
    }
    nb::object adapter = adapter_for(self.attr("_type_adapters"_name), key, python_type);
    std::exception_ptr failure;
    try {
        return validate_with(adapter, raw);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    conversion_failed(failure, nb::str(coercion_message).format(key, raw, python_type));
}

constexpr const char *validate_field_value_signature = "(self, key, value, descriptor)";
// Membership uses the container's in, so values compare by equality. For example, 1 is accepted
// when allowed_values is [1.0]. None means no restriction.
void validate_field_value(nb::handle self, nb::handle key, nb::handle value, nb::handle descriptor) {
    (void)self;
    nb::object allowed = descriptor.attr("allowed_values"_name);
    if (!allowed.is_none() && !vr::check(PySequence_Contains(allowed.ptr(), value.ptr())))
        value_error(nb::str(allowed_values_message).format(key, value, allowed));
}

constexpr const char *resolve_collection_value_signature = "(self, key, raw, descriptor)";
// A list is converted element by element. Any other value, including a single matched string,
// becomes a one-element list. For example, '2020' under an IN rule becomes ['2020'] before
// conversion. The result is always a new list.
nb::object resolve_collection_value(nb::handle self, nb::handle key, nb::handle raw, nb::handle descriptor) {
    nb::list items;
    if (PyList_Check(raw.ptr())) items = nb::list(raw);
    else items.append(raw);
    nb::object python_type = descriptor.attr("python_type"_name);
    nb::object adapter;
    // Elements of a list-typed field are elements of its lists, so they are checked against the element type.
    if (nb::object element = element_type(python_type)) {
        adapter = adapter_for(self.attr("_element_type_adapters"_name), key, element);
        python_type = element;
    } else {
        adapter = adapter_for(self.attr("_type_adapters"_name), key, python_type);
    }
    nb::object allowed = descriptor.attr("allowed_values"_name);
    nb::list resolved;
    for (nb::handle item : items) {
        nb::object coerced;
        std::exception_ptr failure;
        try {
            // Each element goes through the adapter, so '2020' for an int field becomes 2020. The
            // first element that fails stops the loop and raises.
            coerced = validate_with(adapter, item);
        } catch (...) {
            vr::pass_forced_unwind();
            failure = std::current_exception();
        }
        if (failure) conversion_failed(failure, nb::str(element_coercion_message).format(key, item, python_type));
        // Allowed values are compared with the converted element, not with the raw text.
        if (!allowed.is_none() && !vr::check(PySequence_Contains(allowed.ptr(), coerced.ptr())))
            value_error(nb::str(element_allowed_values_message).format(key, coerced, allowed));
        resolved.append(coerced);
    }
    return resolved;
}

constexpr const char *resolve_scalar_value_signature = "(self, key, raw, descriptor)";
nb::object resolve_scalar_value(nb::handle self, nb::handle key, nb::handle raw, nb::handle descriptor) {
    // Without a catalog entry the value passes through unconverted. For example, a matched '5'
    // stays the string '5'.
    if (descriptor.is_none()) return nb::borrow(raw);
    if (PyUnicode_Check(raw.ptr()))
        return vr::MethodCall(self, "_coerce_value"_name).arg(key).arg(raw).arg(descriptor)();
    // A callable's value is checked against the field type but passed on as it came.
    nb::object python_type = descriptor.attr("python_type"_name);
    nb::object adapter = adapter_for(self.attr("_type_adapters"_name), key, python_type);
    std::exception_ptr failure;
    try {
        validate_with(adapter, raw);
        return nb::borrow(raw);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    conversion_failed(failure, nb::str(callable_type_message).format(key, raw, python_type));
}

constexpr const char *resolve_field_value_signature = "(self, key, raw, field_rule)";
nb::object resolve_field_value(nb::handle self, nb::handle key, nb::handle raw, nb::handle field_rule) {
    // A None descriptor occurs only without a catalog, since with one every key was checked at
    // construction.
    nb::object descriptor = vr::MethodCall(self.attr("_catalog_lookup"_name), "get"_name).arg(key)();
    bool collection = vr::check(
        PySequence_Contains(imports.ARRAY_FILTER_OPERATORS.get().ptr(), field_rule.attr("operator"_name).ptr()));
    // The collection path checks allowed values per element itself, so _validate_field_value runs
    // only on the scalar path. A list operator without a descriptor also takes the scalar path and
    // is passed on unconverted.
    if (collection && !descriptor.is_none())
        return vr::MethodCall(self, "_resolve_collection_value"_name).arg(key).arg(raw).arg(descriptor)();
    nb::object value = vr::MethodCall(self, "_resolve_scalar_value"_name).arg(key).arg(raw).arg(descriptor)();
    if (!descriptor.is_none()) vr::MethodCall(self, "_validate_field_value"_name).arg(key).arg(value).arg(descriptor)();
    return value;
}

constexpr const char *extract_signature = "(self, query, history=None)";
vr::Task<nb::object> extract(nb::handle self, nb::handle query, nb::handle history) {
    (void)history;  // rules do not read the conversation
    // Without a query rule, the whole query is kept and trimmed.
    nb::object compiled_query = self.attr("_compiled_query"_name);
    nb::object extracted_query = compiled_query.is_none()
                                     ? vr::MethodCall(query, "strip"_name)()
                                     : vr::MethodCall(self, "_apply_query_rule"_name).arg(compiled_query).arg(query)();
    nb::list clauses;
    // Fields are visited in the dict's insertion order, which is the configuration order, so the
    // clauses keep that order.
    for (nb::handle entry : self.attr("_compiled_fields"_name).attr("items"_name)()) {
        std::vector<nb::object> pair = vr::unpack(entry, 2);
        std::vector<nb::object> rule = vr::unpack(pair[1], 2);
        nb::handle key = pair[0], compiled_rule = rule[0], field_rule = rule[1];
        // Every field rule sees the whole input, whatever the query rule kept.
        nb::object raw = vr::MethodCall(self, "_apply_field_rule"_name).arg(compiled_rule).arg(query)();
        // A field whose rule found nothing adds no clause. A value that was found but fails
        // conversion raises instead.
        if (raw.is_none()) continue;
        nb::object value = vr::MethodCall(self, "_resolve_field_value"_name).arg(key).arg(raw).arg(field_rule)();
        clauses.append(vr::Call(imports.FilterClause.get())
                           .kw("key"_name, key)
                           .kw("value"_name, value)
                           .kw("operator"_name, field_rule.attr("operator"_name))());
    }
    nb::object query_filter = nb::none();
    // With no clauses the filter is None rather than an empty AND filter.
    if (nb::len(clauses))
        query_filter = vr::Call(imports.QueryFilter.get())
                           .kw("filters"_name, clauses)
                           .kw("condition"_name, imports.FilterCondition.get().attr("AND"_name))();

    nb::object options_rule = self.attr("_rules"_name).attr("query_options"_name);
    nb::object query_options;
    if (options_rule.is_none()) {
        query_options = imports.QueryOptions.get()();
    } else {
        // The options callable gets the whole, untrimmed query. Anything other than a QueryOptions
        // instance raises RetrievalTypeError.
        query_options = options_rule(query);
        if (!vr::isinstance(query_options, imports.QueryOptions.get()))
            vr::raise(imports.RetrievalTypeError.get(), query_options_message);
    }
    nb::object params_type = self.attr("_retrieval_params_type"_name);
    // The params type is called with no arguments, so each result gets a fresh default object.
    nb::object retriever_params = params_type.is_none() ? nb::none() : params_type();
    co_return vr::Call(imports.FilterExtractionResult.get())
        .kw("query"_name, extracted_query)
        .kw("query_filter"_name, query_filter)
        .kw("query_options"_name, query_options)
        .kw("retriever_params"_name, retriever_params)();
}

}  // namespace

VORN_MODULE("vorn_retrieval.filter_extractor.rule_based_filter_extractor") {
    vr::set_doc(m, "Deterministic filter extraction by regular expressions and callables.");
    imports.bind(m);
    globals.bind(m);
    nb::module_ builtins = vr::import("builtins");

    nb::object frozenset = builtins.attr("frozenset");
    // These are lower-case words, compared after raw.lower(). Any other text for a bool field
    // raises.
    m.attr("_BOOL_TRUE_VALUES") = frozenset(nb::make_tuple("yes", "true", "1"));
    m.attr("_BOOL_FALSE_VALUES") = frozenset(nb::make_tuple("0", "false", "no"));

    // _compile_rule and _extract_from_match are static, so the calls to them through self pass no
    // self.
    nb::object staticmethod = builtins.attr("staticmethod");
    m.attr("RuleBasedFilterExtractor") =
        vr::ClassBuilder(m, "RuleBasedFilterExtractor")
            .base(imports.BaseFilterExtractor.get())
            .doc("Extracts the query, a metadata filter, query options and retriever parameters by fixed rules, "
                 "with no model. Rules are compiled, and checked against the catalog when there is one, at "
                 "construction; extracted values are converted and checked at extraction.")
            .method("__init__", init_signature, init,
                    "Compiles the rules; with a catalog, raises RetrievalValueError for a rule whose key is not a "
                    "catalog field or whose operator the field does not allow.")
            .method("_compile_field_rules", compile_field_rules_signature, compile_field_rules,
                    "Field name -> (compiled rule, field rule), in configuration order, checked against the catalog.")
            .method("_compile_rule", compile_rule_signature, compile_rule,
                    "A regular-expression text compiled without flags; a compiled pattern or callable unchanged.")
            .decorate({staticmethod})
            .method("_apply_query_rule", apply_query_rule_signature, apply_query_rule,
                    "The non-empty, trimmed query text the rule extracts; raises RetrievalValueError otherwise.")
            .method("_extract_from_match", extract_from_match_signature, extract_from_match,
                    "The text of the 'value' group, else of group 1 when a group took part, else of the whole "
                    "match; None when the selected group did not take part.")
            .decorate({staticmethod})
            .method("_apply_field_rule", apply_field_rule_signature, apply_field_rule,
                    "A callable's value as returned, or the trimmed matched text; None when nothing matched.")
            .method("_coerce_value", coerce_value_signature, coerce_value,
                    "A matched text converted to the field's type.")
            .method("_validate_field_value", validate_field_value_signature, validate_field_value,
                    "Raises RetrievalValueError when the value is not among the field's allowed values.")
            .method("_resolve_collection_value", resolve_collection_value_signature, resolve_collection_value,
                    "A new list of converted, checked elements for a list operator.")
            .method("_resolve_scalar_value", resolve_scalar_value_signature, resolve_scalar_value,
                    "A matched text converted, or a callable's value checked, against the field's type.")
            .method("_resolve_field_value", resolve_field_value_signature, resolve_field_value,
                    "The clause value of one field's raw value.")
            .method("_extract", extract_signature, extract, "Applies every rule to the input and builds the result.")
            .build();
    vr::set_all(m, {"RuleBasedFilterExtractor"});
}
