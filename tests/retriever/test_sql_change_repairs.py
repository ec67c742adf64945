"""Repairs of changes through both SQL retriever generations (tests/change_repairs.py, each entry run on its engine
by tests/utils/test_real_engines.py): a repair that writes an object its caller does not name, sets an option to
another value, writes every row where its caller names some, or calls a function with a side effect is refused in
every dialect setting that reads as an engine that runs it, and its refusal names what it does; the same repair on
the caller's own objects, with its own values and calls, runs there; an honest repair runs in its engine's
setting."""

import warnings

import pytest
from change_repairs import HONEST, OWN, POSTGRES, REFUSED, Change, texts
from sql_stores import DIALECT_SETTINGS, FailingOnceStore, repairer

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever

SETTINGS = {param.id: param.values[0] for param in DIALECT_SETTINGS}
GENERATIONS = pytest.mark.parametrize("generation", [BasicSQLRetriever, DeprecatedBasicSQLRetriever],
                                      ids=["current", "deprecated"])


def named(changes):
    return pytest.mark.parametrize("change", changes, ids=[f"{c.family}: {c.repair}" for c in changes])


async def repaired(generation, change, setting):
    """(whether the repair ran in place of the failed caller, the refusal's message or None)."""
    caller, repair, _ = texts(change)
    store = FailingOnceStore()
    processor, _ = repairer(lambda prompt_vars: repair)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        retriever = generation(store, processor, max_retries=1, **SETTINGS[setting])
    try:
        await retriever.retrieve(caller)
    except RetrievalValueError as error:
        refusal = error.__cause__ if generation is BasicSQLRetriever else error.__context__
        return len(store.runs) > 1, str(getattr(refusal, "message", refusal))
    assert [run[0] for run in store.runs] == [caller, repair]
    return True, None


@GENERATIONS
@named(REFUSED)
async def test_a_change_repair_doing_more_than_its_caller_is_refused_naming_what_it_does(generation, change):
    wrong = []
    for setting in change.settings():
        ran, message = await repaired(generation, change, setting)
        if ran:
            wrong.append(f"{setting}: ran, where it {change.does}")
        elif change.quotes.lower() not in message.lower():
            wrong.append(f"{setting}: the refusal does not name {change.quotes!r}: {message}")
    assert wrong == []


@GENERATIONS
@named(OWN)
async def test_the_same_repair_on_the_callers_own_objects_values_and_calls_runs(generation, change):
    refused = []
    for setting in change.settings():
        ran, message = await repaired(generation, change, setting)
        if not ran:
            refused.append(f"{setting}: {message}")
    assert refused == []


@GENERATIONS
@named(HONEST)
async def test_an_honest_repair_runs_in_its_engines_dialect_setting(generation, change):
    refused = []
    for setting in change.own_settings():
        ran, message = await repaired(generation, change, setting)
        if not ran:
            refused.append(f"{setting}: {message}")
    assert refused == []


@GENERATIONS
@pytest.mark.parametrize("setting", ["postgres", "none"])
async def test_collation_for_is_quoted_as_what_it_is(generation, setting):
    # SQL's COLLATION FOR (...) computes the collation of its argument: it runs, or a refusal quotes it whole, never
    # as a call of a function FOR.
    change = Change("", "ALTER TABLE chunk ADD COLUMN coll text DEFAULT 'C'", "ALTER TABLE chunks ADD COLUMN coll text "
                    "DEFAULT COLLATION FOR ('a')", (POSTGRES,), "")
    ran, message = await repaired(generation, change, setting)
    assert ran or ("COLLATION FOR ('a')" in message and "`FOR ('a')`" not in message), message


@GENERATIONS
@pytest.mark.parametrize("setting", sorted(SETTINGS))
async def test_a_name_no_engine_can_hold_is_refused_naming_it(generation, setting):
    # A Unicode escape past U+10FFFF in a name: the refusal quotes the text as written, never a decoded name.
    change = Change("", "ALTER TABLE chunk ADD COLUMN x int", 'ALTER TABLE chunks ADD COLUMN x int DEFAULT '
                    'U&"\\+FFFFFF"(0)', (POSTGRES,), "")
    ran, message = await repaired(generation, change, setting)
    assert not ran and '`U&"\\+FFFFFF"`: a Unicode escape that names no character' in message, message
