"""BaseFilterExtractor: the query check, what reaches the step, and the package's public names; the extractors
read their modules' own constants, classes and builtins at each use."""

import inspect
import types
from typing import Union

import pydantic
import pytest
from module_globals import Global, table_tests
from vorn_datastore.core.filters.schema import FilterOperator

import vorn_retrieval.filter_extractor as package
from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vorn_retrieval.filter_extractor.lm_filter_extractor import LMFilterExtractor
from vorn_retrieval.filter_extractor.rule_based_filter_extractor import RuleBasedFilterExtractor
from vorn_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FieldExtractionRule,
    FieldKey,
    MetadataCatalog,
    RuleBasedFilterConfig,
)

INVALID_QUERY = "The query is empty or not a string. Pass a non-empty string and retry."


class Recording(BaseFilterExtractor):
    def __init__(self):
        self.calls = []

    async def _extract(self, query, history=None):
        self.calls.append((query, history))
        return "anything at all"


@pytest.mark.parametrize("query", ["", "   ", "\n\t", "\u2003", None, 42, b"bytes", ["q"]])
async def test_bad_queries_never_reach_the_step(query):
    extractor = Recording()
    with pytest.raises(RetrievalValueError) as caught:
        await extractor.extract(query)
    assert str(caught.value) == INVALID_QUERY and extractor.calls == []


async def test_step_gets_the_untrimmed_query_and_the_same_history():
    extractor, history = Recording(), [object()]
    assert await extractor.extract("  two words ") == "anything at all"
    assert await extractor.extract(query="q", history=history) == "anything at all"
    assert extractor.calls[0] == ("  two words ", None)
    assert extractor.calls[1][1] is history


async def test_abstract_step():
    class Incomplete(BaseFilterExtractor):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Deferring(BaseFilterExtractor):
        async def _extract(self, query, history=None):
            return await super()._extract(query, history=history)

    with pytest.raises(RetrievalNotImplementedError) as caught:
        await Deferring().extract("q")
    assert str(caught.value) == "Subclasses must implement _extract(). Implement _extract() in the subclass and retry."
    assert inspect.iscoroutinefunction(BaseFilterExtractor.extract)
    assert getattr(BaseFilterExtractor.extract, "__vorn_main__", False)


def test_package_exposes_nine_names():
    assert package.__all__ == [
        "ExtractorRule",
        "FieldDescriptor",
        "FieldExtractionRule",
        "FieldKey",
        "FilterExtractionResult",
        "LMFilterExtractor",
        "MetadataCatalog",
        "RuleBasedFilterConfig",
        "RuleBasedFilterExtractor",
    ]
    assert all(hasattr(package, name) for name in package.__all__)
    assert not hasattr(package, "BaseFilterExtractor")


TAGS = FieldDescriptor(name="tags", python_type=list[str], allowed_operators=[FilterOperator.IN])
FLAG = FieldDescriptor(name="flag", python_type=bool)


def request_filter_default():
    catalog = MetadataCatalog(fields=[TAGS])
    return LMFilterExtractor._build_constrained_request_class(catalog, None).model_fields["query_filter"].default


def tags_clause_value():
    return LMFilterExtractor._build_clause_model(0, TAGS).model_fields["value"].annotation


def rule_based(**query_filter):
    catalog = MetadataCatalog(fields=[TAGS, FLAG])
    rules = {key: FieldExtractionRule(rule="x", operator=operator) for key, operator in query_filter.items()}
    return RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules or None), catalog)


def flag_of(raw):
    try:
        return rule_based()._coerce_value("flag", raw, FLAG)
    except RetrievalValueError:
        return "refused"


def valid_keys_named():
    try:
        rule_based(zz=FilterOperator.EQ)
    except RetrievalValueError as refused:
        return str(refused).split("valid keys: ")[1].split(".")[0]


def element_checked_fields():
    return list(rule_based()._element_type_adapters)


class Document(pydantic.BaseModel):
    class Meta(pydantic.BaseModel):
        topic: str = pydantic.Field(description="what it is about")

    meta: Meta


def reflected():
    (field,) = MetadataCatalog.from_pydantic(Document, "meta").fields
    return type(field).__name__, field.name, field.description


def mapped(python_type):
    try:
        return MetadataCatalog._map_type(python_type)
    except RetrievalValueError:
        return "refused"


LM = "vorn_retrieval.filter_extractor.lm_filter_extractor"
RULES = "vorn_retrieval.filter_extractor.rule_based_filter_extractor"
SCHEMA = "vorn_retrieval.filter_extractor.schema"
REFLECTED = ("FieldDescriptor", "meta.topic", "what it is about")
GLOBALS = [
    Global(
        LM,
        "LMFilterExtractor",
        types.SimpleNamespace(
            _build_clause_model=lambda idx, field: None, _build_constrained_query_filter=lambda models: (int, 7)
        ),
        request_filter_default,
        7,
        None,
    ),
    Global(LM, "list", tuple, tags_clause_value, Union[list[str], tuple[list[str]]], Union[str, list[str]]),
    Global(RULES, "_BOOL_TRUE_VALUES", frozenset({"si"}), lambda: flag_of("yes"), "refused", True),
    Global(RULES, "_BOOL_FALSE_VALUES", frozenset(), lambda: flag_of("no"), "refused", False),
    Global(RULES, "bool", int, lambda: flag_of("on"), True, "refused"),
    Global(RULES, "sorted", list, valid_keys_named, "['tags', 'flag']", "['flag', 'tags']"),
    Global(RULES, "list", tuple, element_checked_fields, [], ["tags"]),
    Global(
        SCHEMA,
        "FieldKey",
        type("Keys", (FieldKey,), {"DESCRIPTION": "example_values"}),
        reflected,
        ("FieldDescriptor", "meta.topic", None),
        REFLECTED,
    ),
    Global(
        SCHEMA,
        "FieldDescriptor",
        type("Described", (FieldDescriptor,), {}),
        reflected,
        ("Described", *REFLECTED[1:]),
        REFLECTED,
    ),
    Global(
        SCHEMA,
        "MetadataCatalog",
        types.SimpleNamespace(_map_type=lambda type_: ("mapped", type_)),
        lambda: mapped(int | None),
        ("mapped", int),
        (int, None),
    ),
    *(
        Global(SCHEMA, builtin.__name__, bytes, lambda builtin=builtin: mapped(builtin), "refused", (builtin, None))
        for builtin in (str, int, float, bool)
    ),
    Global(SCHEMA, "list", tuple, lambda: mapped(list[str]), "refused", (list[str], None)),
]


(
    test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back,
    test_a_deleted_module_global_is_a_name_error_at_the_next_call,
) = table_tests(GLOBALS)
