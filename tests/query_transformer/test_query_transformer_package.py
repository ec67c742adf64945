"""The query transformer package, and what the three language-model transformers share."""

import asyncio
import copy
import json
import logging
import subprocess
import sys
import types
from unittest import mock

import pytest
from module_globals import Global, table_tests
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.scripted import ScriptedLMInvoker

import vorn_retrieval.query_transformer as package
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer
from vorn_retrieval.query_transformer.text_to_sql_query_transformer import (
    DEFAULT_RETRY_SYSTEM_PROMPT,
    DEFAULT_SYSTEM_PROMPT,
    TextToSQLQueryTransformer,
)
from vorn_retrieval.query_transformer import (
    ManyToOneQueryTransformer,
    NoOpQueryTransformer,
    OneToManyQueryTransformer,
    OneToOneQueryTransformer,
)

LM_TRANSFORMERS = [OneToOneQueryTransformer, OneToManyQueryTransformer, ManyToOneQueryTransformer]
EXACTLY_ONE = "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."
DEPRECATION = "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."


def test_exports():
    assert package.__all__ == [
        "NoOpQueryTransformer",
        "OneToManyQueryTransformer",
        "OneToOneQueryTransformer",
        "ManyToOneQueryTransformer",
    ]
    for name in ("BaseQueryTransformer", "ErrorHandling", "Queries", "TextToSQLQueryTransformer"):
        assert not hasattr(package, name)
    assert NoOpQueryTransformer.__module__ == "vorn_retrieval.query_transformer.no_op_query_transformer"


def test_loading_order_and_what_is_left_unloaded():
    code = """
import json, sys
import vorn_retrieval.query_transformer.query_transformer
names = [n for n in sys.modules if n.startswith("vorn_retrieval.query_transformer.")]
print(json.dumps(names))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [
        "vorn_retrieval.query_transformer.query_transformer",
        "vorn_retrieval.query_transformer.many_to_one_query_transformer",
        "vorn_retrieval.query_transformer.no_op_query_transformer",
        "vorn_retrieval.query_transformer.one_to_many_query_transformer",
        "vorn_retrieval.query_transformer.one_to_one_query_transformer",
    ]


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({}, EXACTLY_ONE),
        ({"lm_request_processor": "processor", "lm_invoker": "invoker"}, EXACTLY_ONE),
        ({"fallback_lms": ["f"]}, EXACTLY_ONE),
        (
            {"lm_request_processor": "processor", "fallback_lms": ["f"]},
            "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker "
            "instead, and retry.",
        ),
    ],
)
def test_wrong_model_inputs_fail_construction(cls, arguments, message):
    with pytest.raises(RetrievalValueError) as caught:
        cls(**arguments)
    assert caught.value.message == message


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
async def test_the_legacy_request_processor_warns_once_and_works(cls, caplog):
    model = ScriptedLMInvoker(default="answer")
    fallback = ScriptedLMInvoker()
    with caplog.at_level(logging.WARNING):
        transformer = cls(LMRequestProcessor(model, fallback_lms=[fallback]), fallback_lms=[])
    assert [r.getMessage() for r in caplog.records] == [DEPRECATION]
    assert caplog.records[0].name == cls.__name__
    assert transformer.lm_invoker is model and transformer.fallback_lms == [fallback]
    assert await transformer.transform("q") == ["answer"]


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
async def test_an_invoker_with_fallbacks_answers_through_them(cls):
    failing = ScriptedLMInvoker(default=RuntimeError("down"))
    fallbacks = [ScriptedLMInvoker(default="from fallback")]
    transformer = cls(lm_invoker=failing, fallback_lms=fallbacks, on_error="raise")
    assert transformer.fallback_lms is fallbacks
    assert cls(lm_invoker=failing).fallback_lms == []
    assert await transformer.transform("q") == ["from fallback"]


@pytest.mark.parametrize(("cls", "uses_override"), [(OneToOneQueryTransformer, True), (OneToManyQueryTransformer, False), (ManyToOneQueryTransformer, False)])
async def test_which_normaliser_applies(cls, uses_override):
    class Overriding(cls):
        @staticmethod
        def _normalize_lm_output(lm_output):
            return "overridden"

    transformer = Overriding(lm_invoker=ScriptedLMInvoker(default="model text"))
    assert await transformer.transform("q") == ["overridden" if uses_override else "model text"]


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
async def test_subclasses_override_the_protected_steps(cls):
    class Resolving(cls):
        def _resolve_lm_component_inputs(self, lm_request_processor=None, lm_invoker=None, fallback_lms=None):
            return ScriptedLMInvoker(default="from the override"), []

        @staticmethod
        def _default_extract_func(result):
            return result.upper()

    transformer = Resolving()
    assert await transformer.transform("q") == ["FROM THE OVERRIDE"]


@pytest.mark.parametrize("cls", LM_TRANSFORMERS + [NoOpQueryTransformer])
async def test_transform_is_the_bases_own_entry(cls):
    assert cls.transform is package.OneToOneQueryTransformer.__mro__[1].transform


@pytest.mark.parametrize("cls", LM_TRANSFORMERS + [TextToSQLQueryTransformer])
@pytest.mark.parametrize("on_error", ["keep", "empty", "raise", "unknown"])
async def test_cancelling_the_caller_mid_call_cancels_every_model_call(cls, on_error):
    started, cancelled = [], []

    async def hang(variables):
        started.append(variables["query"])
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.append(variables["query"])
            raise

    transformer = cls(lm_invoker=ScriptedLMInvoker(default=hang), on_error=on_error)
    task = asyncio.create_task(transformer.transform(["a", "b"]))
    while len(started) < (1 if cls is ManyToOneQueryTransformer else 2):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert sorted(cancelled) == sorted(started)


@pytest.mark.parametrize("cls", LM_TRANSFORMERS + [TextToSQLQueryTransformer, NoOpQueryTransformer])
async def test_copies_transform_like_the_original(cls):
    transformer = cls() if cls is NoOpQueryTransformer else cls(lm_invoker=ScriptedLMInvoker(default="SELECT 1"))
    expected = await transformer.transform("SELECT 1")
    for duplicate in (copy.copy(transformer), copy.deepcopy(transformer)):
        assert await duplicate.transform("SELECT 1") == expected
    assert copy.deepcopy(transformer).extract_func is transformer.extract_func  # functions copy as themselves


class MarkingLMComponent:
    """Stands in for the language-model component: keeps the invoker it is given, marked."""

    def __init__(self, lm_invoker, fallback_lms=None):
        self.lm_invoker = ("patched", lm_invoker)
        self.fallback_lms = fallback_lms


@pytest.mark.parametrize("cls", LM_TRANSFORMERS + [TextToSQLQueryTransformer])
def test_construction_uses_the_modules_lm_component_as_it_reads_at_the_call(cls):
    model = ScriptedLMInvoker()
    with mock.patch(f"{cls.__module__}.LMComponent", MarkingLMComponent):
        assert cls(lm_invoker=model).lm_invoker == ("patched", model)
    assert cls(lm_invoker=model).lm_invoker is model


class Failing(BaseQueryTransformer):
    async def _transform(self, query):
        raise RuntimeError("the step failed")


def slot_templates():
    transformer = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(), retry_lm_invoker=ScriptedLMInvoker())
    return {name: slot.default_system_template for name, slot in transformer.lm_slots.items()}


TEXT_TO_SQL = TextToSQLQueryTransformer.__module__
GLOBALS = [
    Global(
        BaseQueryTransformer.__module__,
        "ErrorHandling",
        types.SimpleNamespace(KEEP="empty", EMPTY="keep", RAISE="raise"),
        lambda: Failing(on_error="keep").transform("q"),
        [],
        ["q"],
    ),
    Global(
        TEXT_TO_SQL,
        "DEFAULT_SYSTEM_PROMPT",
        "patched",
        slot_templates,
        {"default": "patched", "retry": DEFAULT_RETRY_SYSTEM_PROMPT},
        {"default": DEFAULT_SYSTEM_PROMPT, "retry": DEFAULT_RETRY_SYSTEM_PROMPT},
    ),
    Global(
        TEXT_TO_SQL,
        "DEFAULT_RETRY_SYSTEM_PROMPT",
        "patched",
        slot_templates,
        {"default": DEFAULT_SYSTEM_PROMPT, "retry": "patched"},
        {"default": DEFAULT_SYSTEM_PROMPT, "retry": DEFAULT_RETRY_SYSTEM_PROMPT},
    ),
]


(
    test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back,
    test_a_deleted_module_global_is_a_name_error_at_the_next_call,
) = table_tests(GLOBALS)
