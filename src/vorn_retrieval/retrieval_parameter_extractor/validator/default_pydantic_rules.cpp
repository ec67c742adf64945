// vorn_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules: the default retrieval
// parameter rules as pydantic models.
#include "host/call.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("enum", StrEnum);
    VORN_FROM("pydantic", BaseModel);
    VORN_FROM("pydantic", Field);
    VORN_FROM("typing", Any);
} imports;

}  // namespace

// Classes are built in dependency order: the enums first, then the condition models annotated with
// them, then the schema that lists the conditions.
VORN_MODULE("vorn_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules") {
    vr::set_doc(m, "Default pydantic rules for extracted retrieval parameters.");
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");
    nb::module_ typing = vr::import("typing");

    nb::object str_enum = imports.StrEnum.get();
    nb::object base_model = imports.BaseModel.get();
    nb::object list_type = builtins.attr("list");
    nb::object text = builtins.attr("str");
    // Adding NoneType to the Union lets filters and sort accept None.
    nb::object none_type = vr::import_from("types", "NoneType");
    nb::object union_of = typing.attr("Union");
    // In Field(..., description=...), the ellipsis default makes the field required.
    auto field = [&](const char *description) {
        return vr::Call(imports.Field.get()).arg(nb::ellipsis()).kw("description"_name, nb::str(description))();
    };
    // default_factory=list makes the field optional and gives each instance its own new empty
    // list.
    auto empty_list_field = [&](const char *description) {
        return vr::Call(imports.Field.get())
            .kw("default_factory"_name, list_type)
            .kw("description"_name, nb::str(description))();
    };

    // The member values match the operator enum of the JSON Schema rules. As a StrEnum, each
    // member also equals its text, so "gte" validates to GREATER_THAN_EQUALS.
    nb::object filter_operator = vr::ClassBuilder(m, "FilterOperator")
                                     .base(str_enum)
                                     .doc("Valid filter operators.")
                                     .attr("EQUALS", nb::str("eq"))
                                     .attr("NOT_EQUALS", nb::str("neq"))
                                     .attr("GREATER_THAN", nb::str("gt"))
                                     .attr("GREATER_THAN_EQUALS", nb::str("gte"))
                                     .attr("LESS_THAN", nb::str("lt"))
                                     .attr("LESS_THAN_EQUALS", nb::str("lte"))
                                     .attr("IN", nb::str("in"))
                                     .attr("NOT_IN", nb::str("nin"))
                                     .attr("LIKE", nb::str("like"))
                                     .build();
    m.attr("FilterOperator") = filter_operator;
    // The two orders match the sort enum of the JSON Schema rules.
    nb::object sort_order = vr::ClassBuilder(m, "SortOrder")
                                .base(str_enum)
                                .doc("Valid sort orders.")
                                .attr("ASCENDING", nb::str("asc"))
                                .attr("DESCENDING", nb::str("desc"))
                                .build();
    m.attr("SortOrder") = sort_order;

    // A filter value may be a str, int, float, bool, or a list of anything; None and dicts are not
    // accepted.
    nb::object value_type = union_of[nb::make_tuple(text, builtins.attr("int"), builtins.attr("float"),
                                                    builtins.attr("bool"), list_type[imports.Any.get()])];
    // Each field is declared as an annotation followed by its Field default; pydantic reads that
    // pair as a required, described field.
    nb::object filter_condition = vr::ClassBuilder(m, "FilterCondition")
                                      .base(base_model)
                                      .doc("Model for a single filter condition.")
                                      .annotation("field", text)
                                      .attr("field", field("Field name to filter on"))
                                      .annotation("operator", filter_operator)
                                      .attr("operator", field("Filter operator"))
                                      .annotation("value", value_type)
                                      .attr("value", field("Value to filter by"))
                                      .build();
    m.attr("FilterCondition") = filter_condition;
    // Both fields are required, as in SORT_SCHEMA.
    nb::object sort_condition = vr::ClassBuilder(m, "SortCondition")
                                    .base(base_model)
                                    .doc("Model for a single sort condition.")
                                    .annotation("field", text)
                                    .attr("field", field("Field name to sort by"))
                                    .annotation("order", sort_order)
                                    .attr("order", field("Sort order"))
                                    .build();
    m.attr("SortCondition") = sort_condition;
    // Built straight into the module attribute. query is required. filters and sort default to
    // empty lists and, unlike in the JSON Schema, also accept an explicit None. Pydantic by
    // default ignores unknown keys where the JSON Schema rejects them, so {"query": "q", "top_k":
    // 5} passes here and fails there. As a validator, this class is called with the parameters as
    // keyword arguments.
    m.attr("DefaultRetrievalSchema") =
        vr::ClassBuilder(m, "DefaultRetrievalSchema")
            .base(base_model)
            .doc("Default schema for retrieval parameters.")
            .annotation("query", text)
            .attr("query", field("The search query string"))
            .annotation("filters", union_of[nb::make_tuple(list_type[filter_condition], none_type)])
            .attr("filters", empty_list_field("List of filter conditions"))
            .annotation("sort", union_of[nb::make_tuple(list_type[sort_condition], none_type)])
            .attr("sort", empty_list_field("List of sort conditions"))
            .build();
}
