"""The default validation rules: one table of parameter mappings against both rule sets."""

import jsonschema
import pytest
from pydantic import ValidationError

import vorn_retrieval.retrieval_parameter_extractor.validator as validator_package
from vorn_retrieval.retrieval_parameter_extractor.validator.default_json_rules import (
    DEFAULT_RETRIEVAL_SCHEMA,
    FILTER_SCHEMA,
    SORT_SCHEMA,
)
from vorn_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules import (
    DefaultRetrievalSchema,
    FilterOperator,
    SortOrder,
)


def filter_(field="category", operator="eq", value="books", **extra):
    return {"field": field, "operator": operator, "value": value, **extra}


def passes_json(params):
    try:
        jsonschema.validate(instance=params, schema=DEFAULT_RETRIEVAL_SCHEMA)
        return True
    except jsonschema.ValidationError:
        return False


def passes_model(params):
    try:
        DefaultRetrievalSchema(**params)
        return True
    except ValidationError:
        return False


@pytest.mark.parametrize(
    ("params", "json_ok", "model_ok"),
    [
        ({"query": "search text", "filters": [filter_(), filter_("price", "lte", 100)],
          "sort": [{"field": "date", "order": "desc"}]}, True, True),
        ({"query": ""}, True, True),
        ({}, False, False),
        ({"query": 3}, False, False),
        ({"query": "q", "top_k": 5}, False, True),
        ({"query": "q", "filters": [filter_(extra=1)]}, False, True),
        ({"query": "q", "sort": [{"field": "d", "order": "asc", "extra": 1}]}, False, True),
        ({"query": "q", "filters": None}, False, True),
        ({"query": "q", "sort": None}, False, True),
        ({"query": "q", "filters": [filter_(operator="EQ")]}, False, False),
        ({"query": "q", "filters": [filter_(operator="EQUALS")]}, False, False),
        ({"query": "q", "filters": [filter_(operator="between")]}, False, False),
        ({"query": "q", "sort": [{"field": "d", "order": "DESCENDING"}]}, False, False),
        ({"query": "q", "filters": [filter_(value=None)]}, False, False),
        ({"query": "q", "filters": [filter_(value={"a": 1})]}, False, False),
        ({"query": "q", "filters": [filter_(value=[1, "a", None]), filter_(value=True), filter_(value=1.5)]}, True, True),
        ({"query": "q", "filters": [{"field": "f", "operator": "in"}]}, False, False),
        ({"query": "q", "sort": [{"field": "d"}]}, False, False),
    ],
)
def test_rule_sets_agree_except_on_unknown_keys_and_null_lists(params, json_ok, model_ok):
    assert (passes_json(params), passes_model(params)) == (json_ok, model_ok)


def test_documents_and_models():
    assert DEFAULT_RETRIEVAL_SCHEMA["properties"]["filters"]["items"] is FILTER_SCHEMA
    assert DEFAULT_RETRIEVAL_SCHEMA["properties"]["sort"]["items"] is SORT_SCHEMA
    assert list(DEFAULT_RETRIEVAL_SCHEMA) == ["type", "properties", "required", "additionalProperties"]
    assert [member.value for member in FilterOperator] == ["eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"]
    assert [member.name for member in SortOrder] == ["ASCENDING", "DESCENDING"]
    model = DefaultRetrievalSchema(query="q")
    assert model.filters == [] and model.sort == [] and model.filters is not DefaultRetrievalSchema(query="q").filters
    assert DefaultRetrievalSchema.model_json_schema()["properties"]["query"]["description"] == "The search query string"
    assert validator_package.__doc__ == "Validation schema for retrieval parameter extractor."
    assert not hasattr(validator_package, "__all__")
