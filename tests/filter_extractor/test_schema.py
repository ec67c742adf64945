"""Filter extraction records and the metadata catalog: bounds, discriminated parameters, descriptors, reflection."""

import datetime
import re
from enum import Enum
from typing import Any, Callable, Literal, Optional

import pytest
from pydantic import BaseModel, Field, ValidationError

from vorn_datastore.core.filters.schema import FilterOperator, QueryOptions
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FieldExtractionRule,
    FieldKey,
    FilterExtractionResult,
    FulltextRetrieverParams,
    HybridRetrieverParams,
    MetadataCatalog,
    RuleBasedFilterConfig,
    SorvaqRetrieverParams,
    VectorRetrieverParams,
)

PARAMS = [VectorRetrieverParams, FulltextRetrieverParams, HybridRetrieverParams, SorvaqRetrieverParams]


@pytest.mark.parametrize(
    ("record", "kind"),
    list(zip(PARAMS, ["vector", "fulltext", "hybrid", "sorvaq"])),
)
def test_parameter_records_default_to_their_literal_only(record, kind):
    params = record()
    assert params.retriever_type == kind
    assert all(value is None for name, value in params.model_dump().items() if name != "retriever_type")
    assert record.model_json_schema()["description"].startswith("Parameters for ")


@pytest.mark.parametrize(
    ("record", "fields", "valid"),
    [
        (VectorRetrieverParams, {"top_k": 1}, True),
        (VectorRetrieverParams, {"top_k": 0}, False),
        (FulltextRetrieverParams, {"top_k": -1}, False),
        (SorvaqRetrieverParams, {"snippet_count": 0}, False),
        (SorvaqRetrieverParams, {"snippet_count": 1, "site": ["a.org", "b.org"]}, True),
        (SorvaqRetrieverParams, {"site": "a.org"}, True),
        (HybridRetrieverParams, {"threshold": 0}, True),
        (HybridRetrieverParams, {"threshold": 1}, True),
        (VectorRetrieverParams, {"threshold": -0.01}, False),
        (VectorRetrieverParams, {"threshold": 1.01}, False),
        (FulltextRetrieverParams, {"k1": -3.0, "b": -1, "strategy": ""}, True),
        (VectorRetrieverParams, {"retriever_type": "fulltext"}, False),
    ],
)
def test_parameter_bounds(record, fields, valid):
    if valid:
        record(**fields)
    else:
        with pytest.raises(ValidationError):
            record(**fields)


def test_vector_description_is_the_documented_text():
    assert VectorRetrieverParams.model_json_schema()["description"] == (
        "Parameters for VectorRetriever.retrieve().\n\nAttributes:\n"
        '    retriever_type (Literal["vector"]): The type of retriever.\n'
        "    top_k (int | None): The number of top results to return. Must be > 0.\n"
        "    threshold (float | None): The threshold for similarity score. Must be in [0, 1]."
    )


def test_result_routes_parameters_by_their_discriminator():
    result = FilterExtractionResult.model_validate(
        {"query": "q", "retriever_params": {"retriever_type": "hybrid", "top_k": 3}}
    )
    assert result.retriever_params == HybridRetrieverParams(top_k=3)
    dropped = FilterExtractionResult.model_validate(
        {"query": "q", "retriever_params": {"retriever_type": "vector", "strategy": "x"}}
    )
    assert dropped.retriever_params == VectorRetrieverParams()
    for params in ({"retriever_type": "sql"}, {"top_k": 3}):
        with pytest.raises(ValidationError):
            FilterExtractionResult.model_validate({"query": "q", "retriever_params": params})
    schema = FilterExtractionResult.model_json_schema()
    union = schema["properties"]["retriever_params"]["anyOf"][0]
    assert union["discriminator"]["propertyName"] == "retriever_type" and len(union["oneOf"]) == 4


def test_results_never_share_their_default_options():
    first, second = FilterExtractionResult(query="a"), FilterExtractionResult(query="b")
    assert first.query_filter is None and first.retriever_params is None
    assert first.query_options == QueryOptions() and first.query_options is not second.query_options
    first.query_options.limit = 3
    assert second.query_options.limit is None


def test_rule_records():
    assert RuleBasedFilterConfig().model_dump() == {"query": None, "query_filter": None, "query_options": None}
    pattern = re.compile("x", re.I)
    assert FieldExtractionRule(rule=pattern, operator=FilterOperator.EQ).rule is pattern
    assert FieldExtractionRule(rule="(a", operator="eq").rule == "(a"  # compiled by the extractor, not here
    with pytest.raises(ValidationError):
        FieldExtractionRule(rule="x")


# --- catalog -----------------------------------------------------------------------------------------


def test_descriptor_defaults_give_each_descriptor_every_operator():
    first, second = FieldDescriptor(name="a", python_type=str), FieldDescriptor(name="b", python_type=int)
    assert first.allowed_operators == list(FilterOperator)
    assert first.allowed_operators is not second.allowed_operators
    assert (first.description, first.allowed_values, first.example_values) == (None, None, None)
    assert FieldKey.PYTHON_TYPE == "python_type" and FieldKey.ALLOWED_OPERATORS == "allowed_operators"


@pytest.mark.parametrize("python_type", [Callable[[int], int], object()])
def test_descriptor_refuses_types_without_json_schema(python_type):
    with pytest.raises(ValidationError) as caught:
        FieldDescriptor(name="a", python_type=python_type)
    error = caught.value.errors()[0]["ctx"]["error"]
    assert isinstance(error, RetrievalValueError)
    assert str(error) == (
        f"python_type {python_type!r} cannot be expressed as JSON Schema. Use a supported type and retry."
    )
    assert error.__cause__ is not None


def test_descriptor_accepts_optional_types_and_serialises_short_names():
    class Nested(BaseModel):
        x: int

    FieldDescriptor(name="a", python_type=Optional[int])
    names = [
        FieldDescriptor(name="a", python_type=t).model_dump()["python_type"]
        for t in (str, Nested, list[str], Literal["a", "b"])
    ]
    assert names == ["str", "Nested", "list", "Literal"]


class Meta(BaseModel):
    status: Literal["active", "archived"] = Field(json_schema_extra={"allowed_values": ["ignored"]})
    score: float
    title: Optional[str] = Field(
        default=None, description="declared", json_schema_extra={"description": "extra", "allowed_values": ["t"]}
    )
    tags: list[str] = Field(
        default_factory=list,
        examples=[["not used"]],
        json_schema_extra={"allowed_operators": [], "example_values": []},
    )
    day: datetime.date = Field(json_schema_extra={"allowed_operators": ["eq", "gt"], "example_values": ["2024-01-01"]})
    at: datetime.datetime


class Inner(BaseModel):
    flag: bool


class Middle(BaseModel):
    inner: Optional[Inner] = None
    empty: Optional["Empty"] = None


class Empty(BaseModel):
    pass


Middle.model_rebuild()


class Doc(BaseModel):
    meta: Optional[Meta] = None
    nested: Middle
    listed: list[Meta] = []


def test_reflection_of_a_metadata_model():
    catalog = MetadataCatalog.from_pydantic(Doc, "meta")
    fields = {field.name: field for field in catalog.fields}
    assert list(fields) == ["meta.status", "meta.score", "meta.title", "meta.tags", "meta.day", "meta.at"]
    assert fields["meta.status"].python_type == Literal["active", "archived"]
    assert fields["meta.status"].allowed_values == ["active", "archived"]  # the literal wins over the extra
    assert (fields["meta.score"].python_type, fields["meta.score"].allowed_values) == (float, None)
    assert fields["meta.title"].python_type is str and fields["meta.title"].allowed_values == ["t"]
    assert fields["meta.title"].description == "declared"
    assert fields["meta.tags"].allowed_operators == list(FilterOperator)
    assert fields["meta.tags"].example_values is None
    assert fields["meta.day"].allowed_operators == [FilterOperator.EQ, FilterOperator.GT]
    assert fields["meta.day"].example_values == ["2024-01-01"]
    assert isinstance(catalog, MetadataCatalog)


def test_reflection_walks_optional_sub_models_and_keeps_the_prefix():
    catalog = MetadataCatalog.from_pydantic(Doc, "nested.inner")
    assert [(f.name, f.python_type) for f in catalog.fields] == [("nested.inner.flag", bool)]
    assert MetadataCatalog.from_pydantic(Doc, "nested.empty").fields == []

    class Catalog(MetadataCatalog):
        pass

    assert type(Catalog.from_pydantic(Doc, "meta")) is Catalog


@pytest.mark.parametrize(
    ("prefix", "ending"),
    [
        ("", " does not refer to a field of the model. Use an existing field path and retry."),
        ("meta.", " does not refer to a field of the model. Use an existing field path and retry."),
        ("nested.missing", " does not refer to a field of the model. Use an existing field path and retry."),
        ("meta.score", " is not a model. Use a field that holds a model and retry."),
        ("listed", " is not a model. Use a field that holds a model and retry."),
        ("listed.status", " does not refer to a field of the model. Use an existing field path and retry."),
        ("meta.\ud800", " does not refer to a field of the model. Use an existing field path and retry."),  # no UTF-8 form
    ],
)
def test_prefix_errors_show_the_whole_prefix(prefix, ending):
    with pytest.raises(RetrievalValueError) as caught:
        MetadataCatalog.from_pydantic(Doc, prefix)
    assert str(caught.value) == f"`{prefix}`{ending}"


class Color(Enum):
    RED = "red"


@pytest.mark.parametrize(
    ("annotation", "ending"),
    [
        (int | str, ": non-optional Union is not supported. Use an optional type or a single type and retry."),
        (dict[str, int], ": not a valid type. Use a supported type and retry."),
        (Color, ": unsupported scalar type. Use str, int, float, or bool and retry."),
        (list, ": unsupported scalar type. Use str, int, float, or bool and retry."),
    ],
)
def test_unmappable_field_types(annotation, ending):
    model = type(BaseModel)("Bad", (BaseModel,), {"__annotations__": {"x": annotation}, "__module__": __name__})
    holder = type(BaseModel)("Holder", (BaseModel,), {"__annotations__": {"meta": model}, "__module__": __name__})
    with pytest.raises(RetrievalValueError) as caught:
        MetadataCatalog.from_pydantic(holder, "meta")
    assert str(caught.value) == f"Cannot map type {annotation}{ending}"


def test_catalog_validates_descriptor_mappings():
    catalog = MetadataCatalog(fields=[{"name": "a", "python_type": int}])
    assert isinstance(catalog.fields[0], FieldDescriptor)
    with pytest.raises(ValidationError):
        MetadataCatalog(fields=[{"name": "a", "python_type": int, "allowed_operators": ["nope"]}])
    with pytest.raises(ValidationError):
        MetadataCatalog()
