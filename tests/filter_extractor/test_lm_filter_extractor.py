"""LMFilterExtractor: the catalog compiled into a constrained result class, the model call and its validation."""

import pickle
import subprocess
import sys
import textwrap
import typing
from unittest import mock

import jsonschema
import pytest
from pydantic import BaseModel, ValidationError

from vorn_datastore.core.filters.schema import FilterOperator as Op
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_inference.registry import register_model
from vorn_inference.scripted import ScriptedLMInvoker
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.filter_extractor import FieldDescriptor, FilterExtractionResult, LMFilterExtractor, MetadataCatalog
from vorn_retrieval.filter_extractor.lm_filter_extractor import DEFAULT_SYSTEM_TEMPLATE, DEFAULT_USER_TEMPLATE
from vorn_retrieval.filter_extractor.schema import HybridRetrieverParams, VectorRetrieverParams

CATALOG = MetadataCatalog(
    fields=[
        FieldDescriptor(name="meta.department", python_type=str, allowed_values=["InfoSec", "HR"],
                        allowed_operators=[Op.EQ, Op.IN]),
        FieldDescriptor(name="meta.year", python_type=int, allowed_operators=[Op.EQ, Op.GT]),
        FieldDescriptor(name="meta.tags", python_type=list[str]),
    ]
)


def clause(key, operator, value):
    return {"key": key, "operator": operator, "value": value}


def answer(*filters, **extra):
    return {"query": "security policies", "query_filter": {"filters": list(filters)}, **extra}


def extractor(reply, catalog=CATALOG, params=None):
    return LMFilterExtractor(ScriptedLMInvoker(default=reply), catalog, params)


@pytest.mark.parametrize(
    "filters",
    [
        [clause("meta.department", "eq", "HR")],
        [clause("meta.department", "in", ["HR", "InfoSec"])],
        [clause("meta.year", "gt", 2020), {"filters": [{"filters": [clause("meta.department", "in", ["HR"])]}],
                                            "condition": "or"}],
        [clause("meta.tags", "array_contains", "policy")],  # one element of a list-typed field
        [clause("meta.tags", "any", ["policy", "iso"])],
    ],
)
async def test_answers_within_the_catalog_validate(filters):
    result = await extractor(answer(*filters)).extract("Find HR docs")
    assert isinstance(result, FilterExtractionResult) and isinstance(result.query_filter, QueryFilter)
    assert result.query == "security policies"  # the model's text, not the input
    first = result.query_filter.filters[0]
    assert isinstance(first, FilterClause) and type(first).__name__.startswith("_Clause_")
    # The JSON Schema handed to the model accepts the same answer.
    jsonschema.validate(answer(*filters), LMFilterExtractor(ScriptedLMInvoker(), CATALOG)._constrained_request_class.model_json_schema())


@pytest.mark.parametrize(
    "filters",
    [
        [clause("meta.dept", "eq", "HR")],  # not a catalog field
        [clause("meta.department", "gt", "HR")],  # operator not allowed
        [clause("meta.department", "eq", "Legal")],  # value not allowed
        [clause("meta.department", "in", ["HR", "Legal"])],
        [clause("meta.year", "eq", [2020])],  # no list operator, so no list
        [clause("meta.year", "eq", "soon")],
        [clause("meta.tags", "in", [["nested"]])],
        [{"filters": [clause("meta.department", "eq", "Legal")]}],  # constrained at any depth
    ],
)
async def test_answers_outside_the_catalog_fail_validation(filters):
    schema = LMFilterExtractor(ScriptedLMInvoker(), CATALOG)._constrained_request_class.model_json_schema()
    with pytest.raises(ValidationError):
        await extractor(answer(*filters)).extract("q")
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(answer(*filters), schema)


async def test_empty_catalog_admits_only_no_filter():
    empty = MetadataCatalog(fields=[])
    assert (await extractor({"query": "q"}, empty).extract("q")).query_filter is None
    with pytest.raises(ValidationError):
        await extractor(answer(clause("a", "eq", 1)), empty).extract("q")


async def test_retriever_parameters_follow_the_configured_record():
    vector = {"retriever_type": "vector", "top_k": 5}
    hybrid = {"retriever_type": "hybrid", "top_k": 5}
    result = await extractor({"query": "q", "retriever_params": vector}, params=VectorRetrieverParams).extract("q")
    assert result.retriever_params == VectorRetrieverParams(top_k=5)
    with pytest.raises(ValidationError):
        await extractor({"query": "q", "retriever_params": hybrid}, params=VectorRetrieverParams).extract("q")
    agnostic = await extractor({"query": "q", "retriever_params": hybrid}).extract("q")
    assert agnostic.retriever_params == HybridRetrieverParams(top_k=5)


async def test_model_call_gets_the_query_and_history_as_given():
    invoker, history = ScriptedLMInvoker(default={"query": "q"}), [object()]
    await LMFilterExtractor(invoker, CATALOG).extract("  spaced  ")
    await LMFilterExtractor(invoker, CATALOG).extract("q", history=history)
    assert invoker.calls[0].prompt_vars == {"query": "  spaced  "} and invoker.calls[0].history is None
    assert invoker.calls[1].history is history


@pytest.mark.parametrize("reply", ["plain text", ["a", "b"]])
async def test_missing_structured_output(reply):
    with pytest.raises(RetrievalValueError) as caught:
        await extractor(reply).extract("q")
    assert str(caught.value) == (
        "The language model did not return a structured output. Use a language model that supports structured "
        "output and retry."
    )
    with pytest.raises(ValidationError):  # an empty mapping is an answer, without a query
        await extractor({}).extract("q")


class Custom(FilterExtractionResult):
    pass


class NotAResult(BaseModel):
    query: str


class Unencodable:
    def __repr__(self):
        return "<\ud800>"  # a lone surrogate: no UTF-8 form


def test_schema_precedence():
    assert LMFilterExtractor(ScriptedLMInvoker(response_schema=Custom), CATALOG, None, 42)._constrained_request_class is Custom
    assert LMFilterExtractor(ScriptedLMInvoker(), CATALOG, response_schema=Custom)._constrained_request_class is Custom
    accepted = LMFilterExtractor(ScriptedLMInvoker(response_schema=FilterExtractionResult), CATALOG)
    assert accepted._constrained_request_class is FilterExtractionResult
    for bad in (NotAResult, Custom(query="q")):
        with pytest.raises(RetrievalValueError) as caught:
            LMFilterExtractor(ScriptedLMInvoker(response_schema=bad), CATALOG)
        assert str(caught.value) == (
            f"lm_invoker.response_schema must be a subclass of FilterExtractionResult, got {bad!r}. Use a schema "
            "that matches the invoker and retry."
        )
    for bad in (NotAResult, Unencodable()):
        with pytest.raises(RetrievalValueError) as caught:
            LMFilterExtractor(ScriptedLMInvoker(), CATALOG, response_schema=bad)
        assert str(caught.value) == (
            f"response_schema must be a subclass of FilterExtractionResult, got {bad!r}. Use a "
            "FilterExtractionResult subclass and retry."
        )


@pytest.mark.parametrize(
    ("field", "setting"),
    [
        (FieldDescriptor(name="meta.kind", python_type=str, allowed_operators=[]), "allowed_operators"),
        (FieldDescriptor(name="meta.kind", python_type=str, allowed_values=[]), "allowed_values"),
    ],
)
def test_fields_that_admit_nothing_are_refused_by_name(field, setting):
    with pytest.raises(RetrievalValueError) as caught:
        LMFilterExtractor(ScriptedLMInvoker(), MetadataCatalog(fields=[field]))
    assert f"field 'meta.kind': {setting} is empty" in str(caught.value)
    assert str(caught.value).endswith("and retry.")


async def test_from_metadata_catalog_compiles_once_and_uses_default_templates():
    invoker = ScriptedLMInvoker(default={"query": "q"})
    register_model("scripted/filter-extraction", invoker)
    built = []

    class Counting(LMFilterExtractor):
        @staticmethod
        def _build_constrained_request_class(catalog, retrieval_params_type):
            built.append(catalog)
            return LMFilterExtractor._build_constrained_request_class(catalog, retrieval_params_type)

    made = Counting.from_metadata_catalog("scripted/filter-extraction", CATALOG, VectorRetrieverParams)
    assert type(made) is Counting and len(built) == 1
    assert made.lm_invoker is invoker and made._constrained_request_class is invoker.response_schema
    assert made.metadata_catalog is CATALOG and made.retrieval_params_type is VectorRetrieverParams
    await made.extract("budget report")
    assert invoker.calls[0].system_prompt == DEFAULT_SYSTEM_TEMPLATE
    assert invoker.calls[0].user_prompt == "Query: budget report"


def test_only_the_request_class_builder_is_overridable():
    class Loose(LMFilterExtractor):
        @staticmethod
        def _build_clause_model(idx, field):
            raise AssertionError("never reached through a subclass")

    schema = Loose(ScriptedLMInvoker(), CATALOG)._constrained_request_class
    assert schema.__name__ == "_ConstrainedFilterExtractionResult"
    filter_type = schema.model_fields["query_filter"].annotation.__args__[0]
    assert filter_type.__name__ == "_ConstrainedQueryFilter"
    clause_names = {m.__name__ for m in filter_type.model_fields["filters"].annotation.__args__[0].__args__}
    assert clause_names == {"_Clause_0", "_Clause_1", "_Clause_2", "_ConstrainedQueryFilter"}
    # Each extractor compiles its own set of classes.
    assert LMFilterExtractor(ScriptedLMInvoker(), CATALOG)._constrained_request_class is not schema

    class Fixed(LMFilterExtractor):
        @staticmethod
        def _build_constrained_request_class(catalog, retrieval_params_type):
            return Custom

    assert Fixed(ScriptedLMInvoker(), CATALOG)._constrained_request_class is Custom


def test_component_constructor_is_the_module_binding_at_each_construction():
    invoker, seen = ScriptedLMInvoker(), []

    class Component:
        def __init__(self, lm_invoker):
            seen.append(lm_invoker)

    with mock.patch("vorn_retrieval.filter_extractor.lm_filter_extractor.LMComponent", Component):
        patched = LMFilterExtractor(invoker, CATALOG)
    assert seen == [invoker] and not hasattr(patched, "lm_invoker")
    assert LMFilterExtractor(invoker, CATALOG).lm_invoker is invoker and seen == [invoker]


def test_templates():
    assert DEFAULT_USER_TEMPLATE == "Query: {query}"
    assert DEFAULT_SYSTEM_TEMPLATE == (
        "You extract structured retrieval parameters from a natural language query.\n\nRules:\n"
        "- Use only the field names defined in the response schema. Do not invent field names.\n"
        "- Use only the operators permitted for each field (defined in the response schema).\n"
        "- If the query implies no filter condition, set query_filter to null.\n"
        '- Set query_options.limit when the user specifies a count ("top 5", "show me 3 results").\n'
        "- Set query_options.order_by / order_desc when the user specifies ordering "
        '("most recent first", "sort by date descending").\n'
    )
    assert LMFilterExtractor.prompt_vars == {"query"}


def test_older_datastore_without_array_operators():
    # Module state is per process. The package also loads the rule-based module, which needs the name, so the
    # language-model module is reached through a stand-in package.
    code = textwrap.dedent(
        """
        import sys, types
        import vorn_datastore.core.filters.schema as filters
        del filters.ARRAY_FILTER_OPERATORS
        try:
            import vorn_retrieval.filter_extractor
        except ImportError:
            print("the package needs it")
        package = types.ModuleType("vorn_retrieval.filter_extractor")
        package.__path__ = []
        sys.modules[package.__name__] = package
        from vorn_retrieval.filter_extractor.lm_filter_extractor import ARRAY_FILTER_OPERATORS as own
        from vorn_retrieval.filter_extractor.lm_filter_extractor import LMFilterExtractor
        from vorn_retrieval.filter_extractor.schema import FieldDescriptor
        Op = filters.FilterOperator
        assert type(own) is frozenset and own == {Op.IN, Op.NIN, Op.ARRAY_CONTAINS, Op.ANY, Op.ALL}, own
        # The clauses are built with it: a list operator takes a list.
        field = FieldDescriptor(name="k", python_type=str, allowed_operators=[Op.IN])
        LMFilterExtractor._build_clause_model(0, field)(key="k", operator=Op.IN, value=["a"])
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "the package needs it\n"


def test_an_abandoned_extraction_is_collected_with_its_model():
    from abandoned import assert_abandoned_calls_are_collected

    assert_abandoned_calls_are_collected(
        lambda pending: LMFilterExtractor(ScriptedLMInvoker(default=pending), CATALOG).extract("question"))


def test_the_models_it_makes_belong_to_this_module_as_the_python_modules_would():
    # Mended: pydantic took the module of the calling frame, which was the caller's, so pickling looked them up there.
    module = "vorn_retrieval.filter_extractor.lm_filter_extractor"
    clause_model = LMFilterExtractor._build_clause_model(0, CATALOG.fields[0])
    filter_class = typing.get_args(LMFilterExtractor._build_constrained_query_filter([clause_model])[0])[0]
    request_class = LMFilterExtractor(ScriptedLMInvoker(), CATALOG)._constrained_request_class
    for model in clause_model, filter_class, request_class:
        assert model.__module__ == module
        with pytest.raises(pickle.PicklingError, match=f"on {module} failed"):
            pickle.dumps(model)
