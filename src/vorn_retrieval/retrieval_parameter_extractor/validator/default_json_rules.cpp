// vorn_retrieval.retrieval_parameter_extractor.validator.default_json_rules: the default retrieval parameter
// rules as JSON Schema documents.
#include <initializer_list>
#include <utility>

#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Used only to build the Final annotations at the end.
struct Imports : vr::ImportRecord {
    VORN_FROM("typing", Any);
    VORN_FROM("typing", Final);
} imports;

// Keys go in the order given; a key given twice keeps its last value.
nb::dict object_of(std::initializer_list<std::pair<const char *, nb::object>> entries) {
    nb::dict object;
    for (auto &[key, value] : entries) object[key] = value;
    return object;
}

// Each text becomes a Python str in a new list.
nb::list list_of(std::initializer_list<const char *> texts) {
    nb::list list;
    for (const char *text : texts) list.append(nb::str(text));
    return list;
}

nb::object text(const char *value) { return nb::str(value); }

}  // namespace

VORN_MODULE("vorn_retrieval.retrieval_parameter_extractor.validator.default_json_rules") {
    vr::set_doc(m, "Default JSON Schema rules for extracted retrieval parameters.");
    imports.bind(m);
    // builtins supplies dict and str for the annotation.
    nb::module_ builtins = vr::import("builtins");

    // An object with exactly field, operator and value, all three required. {"field": "year",
    // "operator": "gte", "value": 2020} passes, while "ge" as the operator, a null value or an
    // extra key fails. In JSON Schema, "number" also admits integers.
    nb::dict filter_schema = object_of({
        {"type", text("object")},
        {"properties",
         object_of({{"field", object_of({{"type", text("string")}})},
                    {"operator",
                     object_of({{"type", text("string")},
                                {"enum", list_of({"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"})}})},
                    {"value", object_of({{"type", list_of({"string", "number", "array", "boolean"})}})}})},
        {"required", list_of({"field", "operator", "value"})},
        {"additionalProperties", nb::bool_(false)},
    });
    // Exactly field and order, both required, with order being "asc" or "desc".
    nb::dict sort_schema = object_of({
        {"type", text("object")},
        {"properties",
         object_of({{"field", object_of({{"type", text("string")}})},
                    {"order", object_of({{"type", text("string")}, {"enum", list_of({"asc", "desc"})}})}})},
        {"required", list_of({"field", "order"})},
        {"additionalProperties", nb::bool_(false)},
    });
    // The item schemas are the two documents above themselves, not copies.
    nb::dict retrieval_schema = object_of({
        {"type", text("object")},
        {"properties",
         object_of({{"query", object_of({{"type", text("string")}, {"description", text("The search query string")}})},
                    {"filters", object_of({{"type", text("array")},
                                           {"description", text("List of filter conditions")},
                                           {"items", filter_schema}})},
                    {"sort", object_of({{"type", text("array")},
                                        {"description", text("List of sort conditions")},
                                        {"items", sort_schema}})}})},
        {"required", list_of({"query"})},
        {"additionalProperties", nb::bool_(false)},
    });
    // These attributes are the very dicts nested in DEFAULT_RETRIEVAL_SCHEMA. Changing
    // FILTER_SCHEMA in place therefore also changes how filters inside the default schema
    // validate.
    m.attr("FILTER_SCHEMA") = filter_schema;
    m.attr("SORT_SCHEMA") = sort_schema;
    m.attr("DEFAULT_RETRIEVAL_SCHEMA") = retrieval_schema;

    // Declared Final, as constants that are never reassigned.
    nb::object final_schema =
        imports.Final.get()[builtins.attr("dict")[nb::make_tuple(builtins.attr("str"), imports.Any.get())]];
    // The module's __annotations__ is replaced, not merged, with Final[dict[str, Any]] for each of
    // the three names. Final is a marker for type checkers and does not stop reassignment at run
    // time.
    nb::dict annotations;
    for (const char *name : {"FILTER_SCHEMA", "SORT_SCHEMA", "DEFAULT_RETRIEVAL_SCHEMA"})
        annotations[name] = final_schema;
    m.attr("__annotations__") = annotations;
}
