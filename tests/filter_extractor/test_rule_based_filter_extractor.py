"""RuleBasedFilterExtractor: rule compilation and catalog checks, rule application, value resolution, results."""

import datetime
import re

import pytest

from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, QueryFilter, QueryOptions
from vorn_datastore.core.filters.schema import FilterOperator as Op
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)
from vorn_retrieval.filter_extractor.schema import FilterExtractionResult, VectorRetrieverParams

DEPARTMENT = FieldDescriptor(name="department", python_type=str, allowed_values=["InfoSec", "HR"],
                             allowed_operators=[Op.EQ, Op.IN])
CATALOG = MetadataCatalog(
    fields=[
        FieldDescriptor(name="year", python_type=int),
        DEPARTMENT,
        FieldDescriptor(name="archived", python_type=bool),
        FieldDescriptor(name="score", python_type=float),
        FieldDescriptor(name="day", python_type=datetime.date),
        FieldDescriptor(name="tags", python_type=list[str], allowed_values=["a", "b"]),
        FieldDescriptor(name="labels", python_type=list[str]),
        FieldDescriptor(name="unruled", python_type=int),
    ]
)


class Unencodable:
    def __repr__(self):
        return "<\ud800>"


def rules(query=None, query_options=None, **fields):
    return RuleBasedFilterConfig(
        query=query,
        query_filter={key: FieldExtractionRule(rule=rule, operator=op) for key, (rule, op) in fields.items()} or None,
        query_options=query_options,
    )


async def extract(text, catalog=CATALOG, params=None, **config):
    return await RuleBasedFilterExtractor(rules(**config), catalog, params).extract(text)


async def clauses(text, catalog=CATALOG, **fields):
    result = await extract(text, catalog, **fields)
    return None if result.query_filter is None else [(c.key, c.operator, c.value) for c in result.query_filter.filters]


# --- construction ------------------------------------------------------------------------------------


def test_compilation_keeps_rules_and_order():
    compiled, call = re.compile("x", re.I), lambda text: text
    extractor = RuleBasedFilterExtractor(rules(query="dept", year=(compiled, Op.EQ), department=(call, Op.EQ)), CATALOG)
    assert extractor._compiled_query.pattern == "dept" and extractor._compiled_query.flags == re.UNICODE
    assert list(extractor._compiled_fields) == ["year", "department"]
    assert extractor._compiled_fields["year"][0] is compiled
    assert extractor._compiled_fields["department"][0] is call
    assert extractor._compiled_fields["year"][1] is extractor._rules.query_filter["year"]
    assert set(extractor._type_adapters) == {field.name for field in CATALOG.fields}  # unruled fields too


@pytest.mark.parametrize(
    ("catalog", "fields", "error", "message"),
    [
        (CATALOG, {"dept": ("x", Op.EQ)}, RetrievalValueError,
         "query_filter key 'dept' is not in metadata_catalog; valid keys: ['archived', 'day', 'department', "
         "'labels', 'score', 'tags', 'unruled', 'year']. Use one of the valid keys and retry."),
        (MetadataCatalog(fields=[]), {"year": ("x", Op.EQ)}, RetrievalValueError,
         "query_filter key 'year' is not in metadata_catalog; valid keys: []. Use one of the valid keys and retry."),
        (CATALOG, {"department": ("x", Op.GT)}, RetrievalValueError,
         "field 'department': operator <FilterOperator.GT: 'gt'> is not in allowed_operators "
         "[<FilterOperator.EQ: 'eq'>, <FilterOperator.IN: 'in'>]. Use one of the allowed operators and retry."),
        (MetadataCatalog(fields=[FieldDescriptor(name="k", python_type=str, allowed_operators=[])]),
         {"k": ("x", Op.EQ)}, RetrievalValueError,
         "field 'k': operator <FilterOperator.EQ: 'eq'> is not in allowed_operators []. Use one of the allowed "
         "operators and retry."),
        # The first faulty rule in configuration order decides.
        (CATALOG, {"year": ("(", Op.EQ), "dept": ("x", Op.EQ)}, re.error, None),
    ],
)
def test_construction_refuses_misconfiguration(catalog, fields, error, message):
    with pytest.raises(error) as caught:
        RuleBasedFilterExtractor(rules(**fields), catalog)
    if message is not None:
        assert str(caught.value) == message


def test_without_a_catalog_anything_goes():
    extractor = RuleBasedFilterExtractor(rules(anything=("x", Op.ALL)))
    assert extractor._catalog_lookup == {} and extractor._type_adapters == {}
    RuleBasedFilterExtractor(rules(), MetadataCatalog(fields=[]))


# --- query rule --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("rule", "text", "query"),
    [
        (None, "  find docs  ", "find docs"),
        (r"(?P<pre>\w+) (?P<value>docs \w+)", "find docs about", "docs about"),
        (r"(?P<dept>\w+):", "HR: budget", "HR"),
        (r"docs.*", "find docs about x", "docs about x"),
        (r"abc(d)?", "abc", "abc"),
        (lambda text: f"  {text.upper()} ", "q", "Q"),
        (re.compile("DOCS", re.I), "my docs", "docs"),
    ],
)
async def test_query_rules(rule, text, query):
    assert (await extract(text, query=rule)).query == query


@pytest.mark.parametrize(
    ("rule", "text", "message"),
    [
        ("dept", "DEPT", "query rule produced no match for input: 'DEPT'. Adjust the rule pattern or the input and retry."),
        ("^find", " find", "query rule produced no match for input: ' find'. Adjust the rule pattern or the input and retry."),
        (lambda text: None, "hello", "query rule produced no match for input: 'hello'. Adjust the rule pattern or the input and retry."),
        # The selected group did not take part in the match: nothing was extracted.
        (r"(?P<value>x)?abc", "abc", "query rule produced no match for input: 'abc'. Adjust the rule pattern or the input and retry."),
        (r"(a)?(b)", "b", "query rule produced no match for input: 'b'. Adjust the rule pattern or the input and retry."),
        (lambda text: 42, "q", "query rule callable returned an unsupported value: 42. Return a string or None from the rule and retry."),
        # A printed form without a UTF-8 form still makes the message.
        (lambda text: Unencodable(), "q", "query rule callable returned an unsupported value: <\ud800>. Return a string or None from the rule and retry."),
        ("x*", "abc", "query rule extracted empty string from input: 'abc'. Adjust the rule pattern or the input and retry."),
        (r"\s+", "a  b", "query rule extracted empty string from input: 'a  b'. Adjust the rule pattern or the input and retry."),
        (lambda text: " \t", "q", "query rule extracted empty string from input: 'q'. Adjust the rule pattern or the input and retry."),
    ],
)
async def test_query_rule_failures(rule, text, message):
    with pytest.raises(RetrievalValueError) as caught:
        await extract(text, query=rule, year=(lambda _: (_ for _ in ()).throw(AssertionError()), Op.EQ))
    assert str(caught.value) == message and caught.value.__cause__ is None


# --- field rules and values --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fields", "text", "expected"),
    [
        ({"department": (r"dept: (\w+)", Op.EQ)}, "Find docs dept: InfoSec", [("department", Op.EQ, "InfoSec")]),
        ({"year": (r"in (\d+)", Op.EQ)}, "docs in 42", [("year", Op.EQ, 42)]),
        ({"year": (r"in (\d+)", Op.IN)}, "docs in 7", [("year", Op.IN, [7])]),
        ({"archived": (r"archived=(\w+)", Op.EQ)}, "archived=YES", [("archived", Op.EQ, True)]),
        ({"archived": (r"archived=(\w+)", Op.EQ)}, "archived=True", [("archived", Op.EQ, True)]),
        ({"archived": (r"archived=(\w+)", Op.EQ)}, "archived=0", [("archived", Op.EQ, False)]),
        ({"archived": (r"archived=(\w+)", Op.EQ)}, "archived=No", [("archived", Op.EQ, False)]),
        ({"archived": (lambda _: True, Op.EQ)}, "x", [("archived", Op.EQ, True)]),
        ({"score": (lambda _: 3, Op.EQ)}, "x", [("score", Op.EQ, 3)]),  # checked, not converted
        ({"score": (lambda _: "3", Op.EQ)}, "x", [("score", Op.EQ, 3.0)]),
        ({"day": (r"on (\S+)", Op.GT)}, "on 2024-05-01", [("day", Op.GT, datetime.date(2024, 5, 1))]),
        ({"department": (lambda _: ["HR"], Op.IN)}, "x", [("department", Op.IN, ["HR"])]),
        ({"department": (lambda _: [], Op.IN)}, "x", [("department", Op.IN, [])]),
        # A list-typed field with a list operator checks each element against the element type.
        ({"tags": (r"tag (\w)", Op.ARRAY_CONTAINS)}, "tag a", [("tags", Op.ARRAY_CONTAINS, ["a"])]),
        ({"labels": (lambda _: ["x", "y"], Op.ANY)}, "x", [("labels", Op.ANY, ["x", "y"])]),
        # Clauses follow the configuration's order, not the input's.
        ({"year": (r"in (\d+)", Op.EQ), "department": (r"dept: (\w+)", Op.EQ)}, "dept: HR in 2020",
         [("year", Op.EQ, 2020), ("department", Op.EQ, "HR")]),
        ({"year": (r"in (\d+)", Op.EQ)}, "nothing here", None),
        # A group that did not take part gives no value, so no clause.
        ({"year": (r"(?P<value>\d+)?x", Op.EQ)}, "x", None),
        ({"year": (r"(\d+)?(x)", Op.EQ)}, "x", None),
    ],
)
async def test_field_values(fields, text, expected):
    assert await clauses(text, **fields) == expected


async def test_one_clause_is_still_a_filter_with_and():
    result = await extract("dept: HR", department=(r"dept: (\w+)", Op.EQ))
    assert isinstance(result.query_filter, QueryFilter) and result.query_filter.condition == FilterCondition.AND
    assert isinstance(result.query_filter.filters[0], FilterClause)


@pytest.mark.parametrize(
    ("fields", "text", "message", "caused"),
    [
        ({"department": (r"dept: (\w+)", Op.EQ)}, "Find docs dept: Legal",
         "field 'department': extracted value 'Legal' is not in allowed_values ['InfoSec', 'HR']. Use one of the "
         "allowed values and retry.", False),
        ({"archived": (r"archived=(\w+)", Op.EQ)}, "archived=on",
         "field 'archived': extracted value 'on' cannot be coerced to <class 'bool'>. Provide a value of the "
         "expected type and retry.", False),
        ({"archived": (lambda _: " yes", Op.EQ)}, "x",
         "field 'archived': extracted value ' yes' cannot be coerced to <class 'bool'>. Provide a value of the "
         "expected type and retry.", False),
        ({"year": (r"in (\w+)", Op.EQ)}, "in soon",
         "field 'year': extracted value 'soon' cannot be coerced to <class 'int'>. Provide a value of the expected "
         "type and retry.", True),
        ({"year": (r"in(\s*)$", Op.EQ)}, "in  ",
         "field 'year': extracted value '' cannot be coerced to <class 'int'>. Provide a value of the expected "
         "type and retry.", True),
        ({"year": (lambda _: [1], Op.EQ)}, "x",
         "field 'year': callable returned [1], expected <class 'int'>. Provide a value of the expected type and "
         "retry.", True),
        ({"department": (lambda _: ["HR", "Legal"], Op.IN)}, "x",
         "field 'department': list element 'Legal' is not in allowed_values ['InfoSec', 'HR']. Use only allowed "
         "values and retry.", False),
        ({"year": (lambda _: ["1", "x"], Op.IN)}, "x",
         "field 'year': list element 'x' cannot be coerced to <class 'int'>. Provide a value of the expected type "
         "and retry.", True),
        ({"tags": (lambda _: ["a", "c"], Op.ALL)}, "x",
         "field 'tags': list element 'c' is not in allowed_values ['a', 'b']. Use only allowed values and retry.",
         False),
        ({"labels": (lambda _: [["x"]], Op.ANY)}, "x",
         "field 'labels': list element ['x'] cannot be coerced to <class 'str'>. Provide a value of the expected "
         "type and retry.", True),
    ],
)
async def test_value_failures(fields, text, message, caused):
    with pytest.raises(RetrievalValueError) as caught:
        await extract(text, **fields)
    assert str(caught.value) == message
    assert (caught.value.__cause__ is not None) is caused


async def test_integer_allowed_values_compare_converted_values():
    catalog = MetadataCatalog(fields=[FieldDescriptor(name="n", python_type=int, allowed_values=[42])])
    assert await clauses("n=42", catalog, n=(r"n=(\d+)", Op.EQ)) == [("n", Op.EQ, 42)]
    with pytest.raises(RetrievalValueError, match=r"extracted value 41 is not in allowed_values \[42\]"):
        await extract("n=41", catalog, n=(r"n=(\d+)", Op.EQ))
    nothing = MetadataCatalog(fields=[FieldDescriptor(name="n", python_type=str, allowed_values=[])])
    with pytest.raises(RetrievalValueError):
        await extract("n=a", nothing, n=(r"n=(\w)", Op.EQ))


async def test_without_a_catalog_values_pass_through():
    marker = object()
    found = await clauses("k=a,b e= ", None, k=(r"k=(\S+)", Op.IN), m=(lambda _: marker, Op.EQ), e=(r"e=(\s*)", Op.EQ))
    # A blank match is a value (the empty text), not the absence of one.
    assert found == [("k", Op.IN, "a,b"), ("m", Op.EQ, marker), ("e", Op.EQ, "")]


# --- the whole extraction ----------------------------------------------------------------------------


async def test_defaults_give_a_trimmed_query_and_fresh_records():
    extractor = RuleBasedFilterExtractor(rules(), None, VectorRetrieverParams)
    first, second = await extractor.extract("  text  "), await extractor.extract("text", history=[object()])
    assert isinstance(first, FilterExtractionResult)
    assert (first.query, first.query_filter, first.query_options) == ("text", None, QueryOptions())
    assert first.retriever_params == VectorRetrieverParams()
    assert first.retriever_params is not second.retriever_params
    assert first.query_options is not second.query_options
    assert first == second  # the history changes nothing
    assert (await RuleBasedFilterExtractor(rules()).extract("q")).retriever_params is None


async def test_query_options_callable_gets_the_untrimmed_input_and_is_read_each_time():
    seen = []
    config = rules(query_options=lambda text: seen.append(text) or QueryOptions(limit=3))
    extractor = RuleBasedFilterExtractor(config)
    assert (await extractor.extract("  top 3 ")).query_options == QueryOptions(limit=3)
    assert seen == ["  top 3 "]
    config.query_options = lambda text: {"limit": 3}
    with pytest.raises(RetrievalTypeError) as caught:
        await extractor.extract("q")
    assert str(caught.value) == (
        "The query_options callable returned an unsupported value. Return valid query options and retry."
    )


async def test_field_rules_see_the_whole_input():
    result = await extract("find docs dept: HR", query=r"find (\w+)", department=(r"dept: (\w+)", Op.EQ))
    assert result.query == "docs" and result.query_filter.filters[0].value == "HR"


async def test_a_failing_query_rule_stops_before_any_field_rule():
    called = []
    with pytest.raises(RetrievalValueError):
        await extract("q", None, query="zzz", k=(lambda text: called.append(text), Op.EQ))
    assert called == []


async def test_subclass_steps_are_used():
    class Upper(RuleBasedFilterExtractor):
        def _apply_field_rule(self, compiled_rule, original_input):
            value = super()._apply_field_rule(compiled_rule, original_input)
            return None if value is None else value.upper()

    extractor = Upper(rules(department=(r"dept: (\w+)", Op.EQ)), CATALOG)
    assert (await extractor.extract("dept: hr")).query_filter.filters[0].value == "HR"


async def test_every_step_is_reached_through_the_instance_in_order():
    steps = []

    def recording(name, static=False):
        def step(*args, **kwargs):
            steps.append(name)
            return getattr(RuleBasedFilterExtractor, name)(*args, **kwargs)

        return staticmethod(step) if static else step

    names = ["_compile_field_rules", "_apply_query_rule", "_apply_field_rule", "_coerce_value", "_validate_field_value",
             "_resolve_collection_value", "_resolve_scalar_value", "_resolve_field_value"]
    namespace = {name: recording(name) for name in names}
    namespace.update(_compile_rule=recording("_compile_rule", True), _extract_from_match=recording("_extract_from_match", True))
    Recording = type("Recording", (RuleBasedFilterExtractor,), namespace)

    extractor = Recording(rules(query=r"find (\w+)", department=(r"dept: (\w+)", Op.IN), year=(r"in (\d+)", Op.EQ)), CATALOG)
    assert steps == ["_compile_rule", "_compile_field_rules", "_compile_rule", "_compile_rule"]
    steps.clear()
    await extractor.extract("find docs dept: HR in 2020")
    assert steps == [
        "_apply_query_rule", "_extract_from_match",
        "_apply_field_rule", "_extract_from_match", "_resolve_field_value", "_resolve_collection_value",
        "_apply_field_rule", "_extract_from_match", "_resolve_field_value", "_resolve_scalar_value", "_coerce_value",
        "_validate_field_value",
    ]


def test_extraction_leaves_no_objects_behind():
    from leak_check import growth

    extractor = RuleBasedFilterExtractor(
        rules(query=r"find (\w+)", year=(r"in (\w+)", Op.EQ), department=(r"dept: (\w+)", Op.IN)),
        CATALOG,
        VectorRetrieverParams,
    )

    async def rounds(count):
        for _ in range(count):
            await extractor.extract("find docs dept: HR in 2020")
            with pytest.raises(RetrievalValueError):  # a conversion failure, with its cause
                await extractor.extract("find docs in soon")
            with pytest.raises(RetrievalValueError):  # no query
                await extractor.extract("nothing")

    blocks, objects, frames = growth(rounds, 500, 5_000)
    # A leak costs at least one block per round (4,500 more rounds); noise stays well below that.
    assert blocks < 2_000 and objects < 100 and frames == 0
