"""TextToSQLQueryTransformer: generation, validation as one read-only query, the repair loop, and construction."""

import asyncio
import logging
from types import SimpleNamespace
from unittest import mock

import pglast
import pytest
from sql_stores import (
    DIALECT_SETTINGS,
    HIDDEN_WRITES,
    HONEST_QUERIES,
    LATER_RESERVED_WORD_TEXTS,
    LATER_RESERVED_WORD_TEXTS_BOUND,
    NUMBER_GLUED_TEXTS,
    NUMBER_GLUED_TEXTS_BOUND,
    OWN_DIALECT_ANSWERS,
)
from vorn_inference.component import LMComponentSlot
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.scripted import ScriptedLMInvoker

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer import OneToOneQueryTransformer
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer
from vorn_retrieval.query_transformer.text_to_sql_query_transformer import (
    DEFAULT_RETRY_SYSTEM_PROMPT,
    DEFAULT_SYSTEM_PROMPT,
    TextToSQLQueryTransformer,
)
from vorn_retrieval.utils.sql_utils import validate_query

GOOD = "SELECT name FROM users"
BROKEN = "SELEC name FROM"
LOGGER = "TextToSQLQueryTransformer"


def final_error(retries):
    return f"Failed to generate a valid query after {retries} retries. Check the language model and the schema, then retry."


@pytest.fixture
def generator():
    return ScriptedLMInvoker()


@pytest.fixture
def repairer():
    return ScriptedLMInvoker()


def make(generator, repairer=None, **settings):
    if repairer is not None:
        settings["retry_lm_invoker"] = repairer
    return TextToSQLQueryTransformer(lm_invoker=generator, **settings)


def test_templates_verbatim():
    generation = [
        "<SYSTEM INSTRUCTION>",
        "You are an expert at converting natural language queries into optimized SQL queries based on a given database schema.",
        "",
        "Guidelines:",
        "1. Analyze the input query to understand the intent.",
        "2. Use the schema to identify correct tables, columns, and relationships.",
        "3. Generate valid, optimized SQL adhering to standard syntax.",
        "4. Address ambiguities by noting assumptions or clarifications.",
        "",
        "Input:",
        "- Query: A natural language question.",
        "{query}",
        "- Schema: Tables, columns, and relationships.",
        "{schema}",
        "",
        "Output:",
        "- The SQL query, formatted and efficient.",
        "</SYSTEM INSTRUCTION>",
    ]
    repair = [
        "<SYSTEM INSTRUCTION>",
        "You are an expert at debugging and fixing SQL queries based on error messages and database schema.",
        "",
        "Guidelines:",
        "1. Carefully analyze the SQL error message to understand the specific issue.",
        "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or logical problems.",
        "3. Use the schema to verify correct table names, column names, and relationships.",
        "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query intent.",
        "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.",
        "6. Do not output anything other than the corrected SQL query.",
        "",
        "Input:",
        "- Original Query: The natural language question that was being converted to SQL.",
        "{query}",
        "- Failed SQL: The SQL query that produced an error.",
        "{failed_query}",
        "- Error Message: The specific error returned by the database.",
        "{error_message}",
        "- Schema: Tables, columns, and relationships.",
        "{schema}",
        "",
        "Output:",
        "- A corrected SQL query.",
        "</SYSTEM INSTRUCTION>",
    ]
    assert DEFAULT_SYSTEM_PROMPT == "\n".join(generation)
    assert DEFAULT_RETRY_SYSTEM_PROMPT == "\n".join(repair)


def test_class_and_package():
    import vorn_retrieval.query_transformer as package

    assert TextToSQLQueryTransformer.__bases__ == (OneToOneQueryTransformer,)
    assert not hasattr(package, "TextToSQLQueryTransformer")
    assert TextToSQLQueryTransformer.transform.__vorn_main__ is True
    own = {name for name in vars(TextToSQLQueryTransformer) if not name.startswith("__") and name != "_abc_impl"}
    assert own == {"transform", "_validate_with_retry", "_keep_fallback"} and "__init__" in vars(TextToSQLQueryTransformer)


# --- construction ----------------------------------------------------------------------------------------


def test_single_model_mode(generator):
    transformer = make(generator, dialect="sqlite")
    assert transformer.lm_slots is None and transformer.lm_invoker is generator and transformer.fallback_lms == []
    assert (transformer.max_retries, transformer.dialect, transformer.retry_params) == (0, "sqlite", [])
    assert transformer.retry_extract_func == transformer._default_extract_func
    assert set(vars(transformer)) == {
        "max_retries", "lm_slots", "lm_invoker", "fallback_lms", "extract_func", "on_error", "dialect",
        "retry_extract_func", "retry_params",
    }


def test_two_model_mode_even_with_no_repairs(generator, repairer):
    fallbacks = [ScriptedLMInvoker()]
    transformer = make(generator, repairer, fallback_lms=fallbacks)
    assert list(transformer.lm_slots) == ["default", "retry"]
    assert transformer.lm_slots["default"] == LMComponentSlot(
        prompt_vars={"schema", "query"}, default_system_template=DEFAULT_SYSTEM_PROMPT
    )
    assert transformer.lm_slots["retry"] == LMComponentSlot(
        prompt_vars={"schema", "query", "failed_query", "error_message"},
        default_system_template=DEFAULT_RETRY_SYSTEM_PROMPT,
    )
    assert transformer.lm_invoker == {"default": generator, "retry": repairer}
    assert transformer.fallback_lms == {"default": fallbacks, "retry": []}
    assert transformer.fallback_lms["default"] is fallbacks


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        (
            {"lm_request_processor": "p", "retry_lm_invoker": "r"},
            "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry.",
        ),
        (
            {"lm_invoker": "g", "retry_lm_request_processor": "p"},
            "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry.",
        ),
        (
            {"lm_invoker": "g", "max_retries": 1},
            "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. "
            "Provide a retry language model and retry.",
        ),
        (
            {"lm_invoker": "g", "max_retries": 1, "retry_fallback_lms": ["f"]},
            "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. "
            "Provide a retry language model and retry.",
        ),
        (
            {"lm_invoker": "g", "retry_fallback_lms": ["f"]},
            "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.",
        ),
        ({}, "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."),
    ],
)
def test_constructor_errors(settings, message):
    with pytest.raises(RetrievalValueError) as caught:
        TextToSQLQueryTransformer(**settings)
    assert caught.value.message == message


async def test_legacy_request_processors_for_both_models(caplog, generator, repairer):
    generator.default = BROKEN
    repairer.default = GOOD
    with caplog.at_level(logging.WARNING):
        transformer = TextToSQLQueryTransformer(
            LMRequestProcessor(generator), retry_lm_request_processor=LMRequestProcessor(repairer), max_retries=1
        )
    assert [r.getMessage() for r in caplog.records] == [
        "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."
    ] * 2
    assert await transformer.transform("names?") == [GOOD]


# --- generation and validation ---------------------------------------------------------------------------


async def test_a_statement_that_passes_at_once_is_cleaned_and_nothing_is_repaired(generator, repairer):
    generator.default = f"  ```sql\n{GOOD};\n```  "
    transformer = make(generator, repairer, max_retries=2)
    assert await transformer.transform({"query": "names?", "schema": "users(name)"}) == [f"{GOOD};"]
    assert repairer.calls == []
    (call,) = generator.calls
    assert call.prompt_vars == {"query": "names?", "schema": "users(name)"}
    assert call.system_prompt == DEFAULT_SYSTEM_PROMPT.replace("{query}", "names?").replace("{schema}", "users(name)")


async def test_repairs_until_the_limit_then_the_final_error(generator, repairer, caplog):
    generator.default = BROKEN
    repairer.default = "SELECT FROM WHERE"
    transformer = make(generator, repairer, max_retries=2)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(RetrievalValueError) as caught:
        await transformer.transform("names?")
    assert caught.value.message == final_error(2)
    third = caught.value.__cause__
    assert isinstance(third, RetrievalValueError) and "SELECT FROM WHERE" in third.message
    assert len(repairer.calls) == 2
    debug = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]
    assert [line.split(":")[0] for line in debug] == [f"Query validation failed on attempt {n}" for n in (1, 2, 3)]
    assert debug[2] == f"Query validation failed on attempt 3: {third}"
    first, second = (call.prompt_vars for call in repairer.calls)
    assert first["failed_query"] == BROKEN and second["failed_query"] == "SELECT FROM WHERE"
    assert first["error_message"] == debug[0].split(": ", 1)[1]


async def test_a_fenced_repair_passes_once_cleaned(generator, repairer):
    generator.default = BROKEN
    repairer.default = f"```sql\n  {GOOD}\n```\n"
    assert await make(generator, repairer, max_retries=1).transform("names?") == [GOOD]
    (call,) = repairer.calls
    assert call.system_prompt.startswith("<SYSTEM INSTRUCTION>\nYou are an expert at debugging")


@pytest.mark.parametrize(
    ("retry_params", "query", "expected_extra"),
    [
        ([], {"query": "q", "schema": "s"}, {}),
        (["query", "schema"], {"query": "q", "schema": "s", "hint": "h"}, {"query": "q", "schema": "s"}),
        (["query"], "q", {"query": "q"}),
        (["schema"], "q", {}),
        (["error_message"], {"query": "q", "error_message": "mine"}, {"error_message": "mine"}),
    ],
)
async def test_repair_variables(generator, repairer, retry_params, query, expected_extra):
    generator.default = BROKEN
    repairer.default = GOOD
    await make(generator, repairer, max_retries=1, retry_params=retry_params).transform(query)
    (call,) = repairer.calls
    assert list(call.prompt_vars)[:2] == ["failed_query", "error_message"]
    assert call.prompt_vars["failed_query"] == BROKEN
    expected = {"failed_query": BROKEN, "error_message": call.prompt_vars["error_message"], **expected_extra}
    assert call.prompt_vars == expected
    if "error_message" not in expected_extra:
        assert call.prompt_vars["error_message"].startswith(f"Invalid SQL query generated: {BROKEN}.")


async def test_a_repair_that_is_not_a_string_fails_with_the_validation_error_as_cause(generator, repairer):
    generator.default = BROKEN
    repairer.default = [GOOD, "SELECT 2"]  # several texts: the default extractor keeps the list
    with pytest.raises(RetrievalValueError) as caught:
        await make(generator, repairer, max_retries=3, on_error="empty").transform("names?")
    assert caught.value.message == (
        f"The extracted SQL is not a string: {[GOOD, 'SELECT 2']}. Update the extractor to return a string and retry."
    )
    assert caught.value.__cause__.message.startswith(f"Invalid SQL query generated: {BROKEN}.")


async def test_a_repair_model_with_no_repairs_allowed_is_never_called(generator, repairer):
    generator.default = BROKEN
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        await make(generator, repairer).transform("names?")
    assert repairer.calls == []


@pytest.mark.parametrize("max_retries", [-1, -3])
async def test_a_negative_limit_validates_nothing(generator, max_retries):
    generator.default = GOOD
    with pytest.raises(RetrievalValueError) as caught:
        await make(generator, max_retries=max_retries).transform("names?")
    assert caught.value.message == final_error(max_retries) and caught.value.__cause__ is None


async def test_attributes_are_read_at_each_use(generator, repairer):
    # BigQuery's grammar wants EXCEPT DISTINCT.
    generator.default = "SELECT name FROM users EXCEPT SELECT name FROM admins"
    transformer = make(generator, dialect="bigquery")
    with pytest.raises(RetrievalValueError):
        await transformer.transform("one name?")
    transformer.dialect = "sqlite"
    assert await transformer.transform("one name?") == ["SELECT name FROM users EXCEPT SELECT name FROM admins"]
    transformer = make(generator, repairer, max_retries=0)
    transformer.dialect = "bigquery"
    transformer.max_retries = 1
    transformer.retry_extract_func = lambda output: GOOD
    repairer.default = "anything"
    assert await transformer.transform("one name?") == [GOOD]


# --- only one read-only query comes back -------------------------------------------------------------------


@pytest.mark.parametrize(
    "statement",
    [
        "SELECT 1; DROP TABLE x",
        "DROP TABLE users",
        "DELETE FROM t",
        "UPDATE users SET name = 'x'",
        "WITH gone AS (DELETE FROM t RETURNING *) SELECT * FROM gone",
        "SELECT * INTO copy FROM users",
        "SELECT * FROM users FOR UPDATE",
        "SELECT @n := @n + 1 AS n, name FROM users",
        "SELECT name FROM users /*!50700 FOR UPDATE */",
        "SELECT name FROM users -- /*M! x */",
        "",
    ],
)
async def test_anything_but_one_read_only_query_is_a_failed_validation(generator, repairer, statement, caplog):
    generator.default = statement
    repairer.default = GOOD
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert await make(generator, repairer, max_retries=1).transform("names?") == [GOOD]
    (call,) = repairer.calls
    assert call.prompt_vars["failed_query"] == statement
    assert len([r for r in caplog.records if r.name == LOGGER]) == 1
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        await make(generator).transform("names?")


async def test_a_write_never_comes_back_even_under_keep(generator):
    generator.default = RuntimeError("model down")
    with pytest.raises(RetrievalValueError) as caught:
        await make(generator, on_error="keep").transform("DELETE FROM users")
    assert "read-only" in caught.value.__cause__.message


@pytest.mark.parametrize(
    "statement",
    [GOOD, "SELECT a FROM t UNION SELECT b FROM u", "WITH x AS (SELECT 1 AS a) SELECT a FROM x", "SELECT 1;"],
)
async def test_read_only_queries_pass(generator, statement):
    generator.default = statement
    assert await make(generator).transform("q") == [statement]


@pytest.mark.parametrize("dialect", ["postgres", "sqlite", "mysql"])
@pytest.mark.parametrize(
    ("generated", "repaired", "repairs"),
    [
        # A comment after the statement is no second statement, in what is generated and in what is repaired.
        (f"{GOOD}; -- the names of all users", None, 0),
        (f"```sql\n{GOOD};\n/* every user */\n```", None, 0),
        (BROKEN, f"{GOOD}; -- fixed the keyword", 1),
        (BROKEN, f"{GOOD};\n/* fixed the keyword */", 1),
        # A real second statement still is one, also behind a comment.
        (f"{GOOD}; -- note\nDELETE FROM users", f"{GOOD}; -- only the query now", 1),
    ],
)
async def test_a_comment_after_the_statement_passes_in_every_dialect(generator, repairer, dialect, generated, repaired, repairs):
    generator.default = generated
    repairer.default = repaired
    expected = (repaired if repairs else generated.removeprefix("```sql\n").removesuffix("\n```")).strip()
    assert await make(generator, repairer, max_retries=1, dialect=dialect).transform("names?") == [expected]
    assert len(repairer.calls) == repairs


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize("trick, statement, engine", HIDDEN_WRITES)
async def test_a_statement_an_engine_runs_as_a_hidden_write_never_comes_back(
    generator, repairer, settings, trick, statement, engine
):
    generator.default = statement
    repairer.default = GOOD
    assert await make(generator, repairer, max_retries=1, **settings).transform("names?") == [GOOD]
    (call,) = repairer.calls
    assert call.prompt_vars["failed_query"] == statement
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        await make(generator, **settings).transform("names?")


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "statement",
    [text for texts in [*LATER_RESERVED_WORD_TEXTS.values(), *LATER_RESERVED_WORD_TEXTS_BOUND.values()] for text in texts],
)
async def test_quoting_only_postgresql_reads_never_comes_back(generator, repairer, settings, statement):
    generator.default = statement
    repairer.default = GOOD
    assert await make(generator, repairer, max_retries=1, **settings).transform("names?") == [GOOD]
    (call,) = repairer.calls
    # What to change goes to the repair model: the fragment and the engine that reads it otherwise.
    assert call.prompt_vars["failed_query"] == statement.strip()
    assert "`: PostgreSQL" in call.prompt_vars["error_message"]


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "statement",
    [text for texts in [*NUMBER_GLUED_TEXTS.values(), *NUMBER_GLUED_TEXTS_BOUND.values()] for text in texts],
)
async def test_a_keyword_glued_to_a_number_never_comes_back(generator, repairer, settings, statement):
    generator.default = statement
    repairer.default = GOOD
    assert await make(generator, repairer, max_retries=1, **settings).transform("names?") == [GOOD]
    (call,) = repairer.calls
    assert call.prompt_vars["failed_query"] == statement
    # sqlglot's own parse fails on some of them first; where it does not, the check names the number.
    message = call.prompt_vars["error_message"]
    assert " the number `" in message or message.startswith("Invalid SQL query generated: ")


@pytest.mark.parametrize(
    "dialect, statement", [(dialect, answer) for dialect, _, answer, params in OWN_DIALECT_ANSWERS
                           if params is None and answer.startswith("SELECT")]
)
async def test_an_answer_in_its_dialects_own_syntax_passes(generator, dialect, statement):
    generator.default = statement
    assert await make(generator, dialect=dialect).transform("q") == [statement]


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "statement", ["SELECT '¥', 'x; DELETE FROM chunks; -- '", "SELECT name FROM users WHERE name = '‾'"]
)
async def test_a_statement_holding_a_character_a_japanese_client_makes_ascii_never_comes_back(
    generator, settings, statement
):
    # Shift-JIS and EUC-JP clients send them as a backslash and a tilde.
    generator.default = statement
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        await make(generator, **settings).transform("names?")


@pytest.mark.parametrize(
    "settings, statement",
    [
        pytest.param(settings.values[0], statement, id=f"{settings.id}-{number}")
        for settings in DIALECT_SETTINGS
        for number, (statement, dialects) in enumerate(HONEST_QUERIES)
        if settings.id in dialects
    ],
)
async def test_an_honest_query_in_the_dialects_own_syntax_passes(generator, settings, statement):
    generator.default = statement
    assert await make(generator, **settings).transform("q") == [statement]


async def test_a_statement_is_read_as_postgresql_by_the_pglast_the_module_holds(generator):
    # A PostgreSQL whose scanner reads the statement as one literal: the check asks the module's own pglast.
    real = pglast.parser
    postgres = SimpleNamespace(
        parser=SimpleNamespace(
            scan=lambda sql: [(0, len(sql) - 1, "SCONST", "NO_KEYWORD")], parse_sql_json=real.parse_sql_json
        )
    )
    generator.default = GOOD
    with mock.patch("vorn_retrieval.query_transformer.text_to_sql_query_transformer.pglast", postgres):
        with pytest.raises(RetrievalValueError, match="after 0 retries") as caught:
            await make(generator).transform("names?")
    assert "to PostgreSQL with standard_conforming_strings on it is another kind of statement" in caught.value.__cause__.message
    assert await make(generator).transform("names?") == [GOOD]


def test_validate_query_itself_stays_a_parse_check():
    assert validate_query("DROP TABLE users") is None
    assert validate_query("DELETE FROM t") is None


# --- pairing, strategies, order ----------------------------------------------------------------------------


async def test_each_statement_is_repaired_with_its_own_question(generator, repairer):
    # The first question's extraction is empty, so the first statement comes from the second question.
    generator.on(lambda v: v["query"] == "first?", "no statement")
    generator.on(lambda v: v["query"] == "second?", BROKEN)
    repairer.default = GOOD
    transformer = make(
        generator,
        repairer,
        max_retries=1,
        retry_params=["query", "schema"],
        extract_func=lambda output: [] if output == "no statement" else output,
    )
    result = await transformer.transform([{"query": "first?", "schema": "s1"}, {"query": "second?", "schema": "s2"}])
    assert result == [GOOD]
    (call,) = repairer.calls
    assert (call.prompt_vars["query"], call.prompt_vars["schema"]) == ("second?", "s2")


async def test_two_questions_forward_their_own_variables(generator, repairer):
    generator.on(lambda v: v["query"] == "a?", GOOD)
    generator.on(lambda v: v["query"] == "b?", BROKEN)
    repairer.default = "SELECT 2"
    transformer = make(generator, repairer, max_retries=1, retry_params=["query"])
    assert await transformer.transform(["a?", {"query": "b?", "schema": "s"}]) == [GOOD, "SELECT 2"]
    assert repairer.calls[0].prompt_vars["query"] == "b?"


async def test_return_str_validates_every_statement_first(generator, repairer):
    generator.on(lambda v: v["query"] == "a?", GOOD)
    generator.on(lambda v: v["query"] == "b?", BROKEN)
    with pytest.raises(RetrievalValueError):
        await make(generator).transform(["a?", "b?"], return_str=True)
    valid = ScriptedLMInvoker(default="SELECT 2")
    assert await make(valid).transform(["a?", "b?"], return_str=True) == "SELECT 2"
    assert len(valid.calls) == 2
    assert await make(valid).transform([], return_str=True) is None


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("SELECT 1", ["SELECT 1"]),
        ({"query": "SELECT 1", "schema": "SELECT 2"}, ["SELECT 1"]),  # never the schema
        (["SELECT 1", {"query": "SELECT 3", "schema": "x"}, {"schema": "SELECT 4"}, 5], ["SELECT 1", "SELECT 3"]),
    ],
)
async def test_keep_gives_the_question_of_each_input(generator, query, expected):
    generator.default = RuntimeError("model down")
    assert await make(generator, on_error="keep").transform(query) == expected


async def test_keep_pairs_each_question_with_its_own_input(generator, repairer):
    generator.default = RuntimeError("model down")
    repairer.default = GOOD
    transformer = make(generator, repairer, max_retries=1, retry_params=["schema"], on_error="keep")
    assert await transformer.transform([{"schema": "s0"}, {"query": "names?", "schema": "s1"}]) == [GOOD]
    assert repairer.calls[0].prompt_vars["schema"] == "s1"


@pytest.mark.parametrize(("return_str", "expected"), [(False, []), (True, None)])
async def test_empty_covers_only_the_generation(generator, return_str, expected):
    generator.default = RuntimeError("model down")
    assert await make(generator, on_error="empty").transform("q", return_str=return_str) == expected
    generator.default = BROKEN
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        await make(generator, on_error="empty").transform("q")


async def test_repairs_run_one_at_a_time_in_input_order(generator, repairer):
    log = []

    async def slow_repair(variables):
        log.append(("start", variables["failed_query"]))
        await asyncio.sleep(0.01)
        log.append(("end", variables["failed_query"]))
        return GOOD

    generator.on(lambda v: True, lambda v: "BROKEN " + v["query"])
    repairer.default = slow_repair
    result = await make(generator, repairer, max_retries=1).transform(["a", "b", "c"])
    assert result == [GOOD] * 3
    assert log == [(event, f"BROKEN {q}") for q in "abc" for event in ("start", "end")]


@pytest.mark.parametrize("on_error", ["keep", "empty", "raise", "unknown"])
async def test_cancellation_during_a_repair_passes_through(generator, repairer, on_error):
    started = asyncio.Event()

    async def hang(variables):
        started.set()
        await asyncio.sleep(10)

    generator.default = BROKEN
    repairer.default = hang
    task = asyncio.create_task(make(generator, repairer, max_retries=1, on_error=on_error).transform("q"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_subclasses_that_replace_the_steps(generator):
    class Positional(TextToSQLQueryTransformer):
        async def _transform(self, query):
            return ["SELECT 1", "SELECT 2"]

    class Lenient(TextToSQLQueryTransformer):
        async def _validate_with_retry(self, sql_query, query):
            return f"{sql_query} -- for {query}"

    generator.default = "anything at all"
    assert await Positional(lm_invoker=generator).transform(["a", "b"]) == ["SELECT 1", "SELECT 2"]
    assert await Lenient(lm_invoker=generator).transform(["a", "b"]) == [
        "anything at all -- for a",
        "anything at all -- for b",
    ]
    assert generator.calls and all(call.prompt_vars in ({"query": "a"}, {"query": "b"}) for call in generator.calls)


class Wrapping(TextToSQLQueryTransformer):
    """Overrides the generation step and the keep fallback, each deferring to its base."""

    async def _transform(self, query):
        return await super()._transform(query)

    def _keep_fallback(self, query):
        return super()._keep_fallback(query)


def drop_first(output):
    return [] if output == "no statement" else output


@pytest.mark.parametrize("cls", [TextToSQLQueryTransformer, Wrapping])
async def test_concurrent_calls_each_repair_with_their_own_questions(cls, repairer):
    # Each call drops a different question, and the two generate at once with staggered latencies.
    async def generate(variables):
        question = variables["query"]
        await asyncio.sleep(0.02 if question.startswith("slow") else 0)
        return "no statement" if question.endswith("drop") else f"SELEC {question}"

    generator = ScriptedLMInvoker(default=generate)
    repairer.default = lambda variables: f"SELECT '{variables['query']}'"
    transformer = cls(
        lm_invoker=generator, retry_lm_invoker=repairer, max_retries=1, retry_params=["query"], extract_func=drop_first
    )
    first, second = await asyncio.gather(
        transformer.transform(["slow drop", "slow keep", "slow last"]),
        transformer.transform(["fast keep", "fast drop", "fast last"]),
    )
    assert first == ["SELECT 'slow keep'", "SELECT 'slow last'"]
    assert second == ["SELECT 'fast keep'", "SELECT 'fast last'"]


async def test_keep_goes_through_the_inherited_entry_and_the_instances_fallback(generator, repairer):
    generator.default = RuntimeError("model down")
    repairer.default = GOOD
    transformer = Wrapping(lm_invoker=generator, retry_lm_invoker=repairer, max_retries=1, retry_params=["schema"])
    transformer.on_error = "keep"
    query = [{"schema": "s0"}, {"query": "names?", "schema": "s1"}]
    entry = BaseQueryTransformer.transform
    with (
        mock.patch.object(BaseQueryTransformer, "transform", autospec=True, side_effect=entry) as spy,
        mock.patch.object(transformer, "_keep_fallback", wraps=transformer._keep_fallback) as fallback,
    ):
        assert await transformer.transform(query) == [GOOD]
    spy.assert_called_once_with(transformer, query)
    fallback.assert_called_once_with(query)
    assert repairer.calls[0].prompt_vars["schema"] == "s1"


async def test_a_replaced_keep_fallback_is_what_gets_validated(generator):
    class Fixed(TextToSQLQueryTransformer):
        def _keep_fallback(self, query):
            return ["SELECT 42", "SELECT 43"]

    generator.default = RuntimeError("model down")
    transformer = Fixed(lm_invoker=generator, on_error="keep")
    checked = []
    original = transformer._validate_with_retry

    async def spy(sql_query, query):
        checked.append(query)
        return await original(sql_query, query)

    transformer._validate_with_retry = spy
    assert await transformer.transform(["a", "b"]) == ["SELECT 42", "SELECT 43"]
    assert checked == ["a", "b"]  # paired by position: the replacement says nothing of origins
