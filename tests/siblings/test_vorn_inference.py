"""Behaviours of the vorn_inference stand-in that the library relies on and that are easy to get wrong."""

import ast
import math
import subprocess
import sys

import pytest
from pydantic import BaseModel

from vorn_inference import registry
from vorn_inference.component import DMComponent, EMComponent, LMComponent, LMComponentSlot
from vorn_inference.dm_invoker import build_dm_invoker
from vorn_inference.em_invoker import build_em_invoker
from vorn_inference.exceptions import (
    BaseInvokerError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy.jina_strategy import JinaExtractionStrategy
from vorn_inference.lm_invoker import build_lm_invoker
from vorn_inference.lm_invoker.lm_invoker import render_template
from vorn_inference.request_processor import LMRequestProcessor, json_output_parser
from vorn_inference.schema import Attachment, DMQuestion, LMOutput, Message, ModelId, ScoreAnswer
from vorn_inference.scripted import (
    HashEMInvoker,
    MultimodalHashEMInvoker,
    ScriptedDMInvoker,
    ScriptedLMInvoker,
    ScriptExhaustedError,
    register_model,
)

SECRET = "sk-very-secret"


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / (math.hypot(*a) * math.hypot(*b))


@pytest.fixture(autouse=True)
def empty_registry(monkeypatch):
    monkeypatch.setattr(registry, "_models", {})


class Answer(BaseModel):
    sql: str


# --- hash embeddings ---------------------------------------------------------------------------------


async def test_hash_embeddings_are_stable_across_processes_and_normalised():
    vector = await HashEMInvoker(32).invoke("Orders shipped to Berlin")
    code = "import asyncio; from vorn_inference.scripted import HashEMInvoker; " \
        "print(asyncio.run(HashEMInvoker(32).invoke('orders SHIPPED to berlin!')))"
    # A fresh interpreter has a different str-hash salt: the vector must not depend on it.
    other = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert ast.literal_eval(other) == vector
    assert math.isclose(sum(x * x for x in vector), 1.0)


async def test_hash_embeddings_cosine_follows_shared_words():
    invoker = HashEMInvoker()
    query, related, unrelated = await invoker.invoke(["invoice payment", "late invoice payment fees", "zebra"])
    assert cosine(query, related) > 0.5
    assert cosine(query, related) > cosine(query, unrelated)


@pytest.mark.parametrize(
    "content, squared_norm",
    [
        ("", 0.0),  # no tokens: the zero vector, not a division by zero
        ("...", 0.0),
        (b"\x89PNG", 1.0),
        (Attachment(data=b"\x89PNG", mime_type="image/png"), 1.0),
        (("caption", Attachment(data=b"img", mime_type="image/png")), 1.0),
    ],
)
async def test_hash_embeddings_accept_every_content_kind(content, squared_norm):
    vector = await HashEMInvoker(8).invoke(content)
    assert len(vector) == 8
    assert sum(x * x for x in vector) == pytest.approx(squared_norm)


async def test_hash_embeddings_list_is_many_contents_tuple_is_one():
    invoker = HashEMInvoker(8)
    assert len(await invoker.invoke(["a", "b"])) == 2
    single = await invoker.invoke(("a", "b"))
    assert single == await invoker.invoke("a b")
    assert await invoker.invoke(b"\x89PNG") == await invoker.invoke(Attachment(data=b"\x89PNG", mime_type="image/png"))


def test_only_the_multimodal_invoker_declares_attachments():
    assert not HashEMInvoker._supported_attachments
    assert MultimodalHashEMInvoker._supported_attachments == {"image"}


def test_similarities_cosine_zero_vector_and_length_mismatch():
    component = EMComponent(HashEMInvoker(2))
    assert component._calculate_similarities([1.0, 0.0], [[2.0, 0.0], [0.0, 3.0], [-1.0, 0.0], [0.0, 0.0]]) == [
        1.0,
        0.0,
        -1.0,
        0.0,
    ]
    with pytest.raises(ValueError):
        component._calculate_similarities([1.0, 0.0], [[1.0, 0.0, 0.0]])


@pytest.mark.parametrize(
    "fields, text, texts",
    [
        ({}, "", []),
        ({"text": "one"}, "one", ["one"]),
        ({"texts": ["a", "b"]}, "a", ["a", "b"]),
        ({"text": "", "texts": ["a"]}, "", ["a"]),  # a given empty text is kept, not filled from texts
        ({"text": "x", "texts": []}, "x", []),
    ],
)
def test_lm_output_fills_text_and_texts_only_when_left_out(fields, text, texts):
    output = LMOutput(**fields)
    assert (output.text, output.texts) == (text, texts)


# --- scripted language model -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "reply, expected",
    [
        ("plain", LMOutput(text="plain", texts=["plain"])),
        (["a", "b"], LMOutput(text="a", texts=["a", "b"])),
        ({"query": "q"}, LMOutput(structured_output={"query": "q"})),
        (Answer(sql="SELECT 1"), LMOutput(structured_output=Answer(sql="SELECT 1"))),
        (LMOutput(text="x", structured_output=[1]), LMOutput(text="x", structured_output=[1])),
        (lambda variables: variables["query"].upper(), LMOutput(text="HELLO")),
    ],
)
async def test_scripted_reply_kinds(reply, expected):
    assert await ScriptedLMInvoker([reply]).invoke({"query": "hello"}) == expected


async def test_scripted_async_callable_and_raised_replies():
    async def answer(variables):
        return f"async {variables['query']}"

    invoker = ScriptedLMInvoker([answer, RuntimeError("down"), ConnectionError])
    assert (await invoker.invoke({"query": "q"})).text == "async q"
    with pytest.raises(RuntimeError, match="down"):
        await invoker.invoke({"query": "q"})
    with pytest.raises(ConnectionError):
        await invoker.invoke({"query": "q"})


async def test_scripted_rules_first_then_queue_then_default_then_exhausted():
    invoker = ScriptedLMInvoker(["queued"], default="fallback", model_id="scripted/sql-writer")
    invoker.on("orders table", "SELECT * FROM orders")
    invoker.on(lambda variables: variables.get("error_message"), "SELECT 1")
    invoker.on("never", "shadowed")
    assert (await invoker.invoke({"query": "use the orders table"})).text == "SELECT * FROM orders"
    assert (await invoker.invoke({"query": "x", "error_message": "syntax"})).text == "SELECT 1"
    assert (await invoker.invoke({"query": "x"})).text == "queued"
    assert (await invoker.invoke({"query": "x"})).text == "fallback"
    invoker.default = None
    with pytest.raises(ScriptExhaustedError, match="scripted/sql-writer") as caught:
        await invoker.invoke({"query": "x"})
    assert isinstance(caught.value, RuntimeError)
    assert len(invoker.calls) == 5  # a failing call is recorded too


async def test_invoke_renders_templates_own_first_then_call_then_query():
    history = [Message(role="user", content="before")]
    own = ScriptedLMInvoker(["ok"], system_template="Own {schema}", user_template="Ask {query}")
    await own.invoke({"query": "q", "schema": "S"}, history=history, system_template="Call", user_template="Call")
    call = own.calls[0]
    assert (call.system_prompt, call.user_prompt, call.history) == ("Own S", "Ask q", history)

    bare = ScriptedLMInvoker(["ok", "ok"])
    await bare.invoke({"query": "q"}, system_template="Call {missing}")
    await bare.prompt.invoke(query="via prompt", history=None)
    assert (bare.calls[0].system_prompt, bare.calls[0].user_prompt) == ("Call ", "q")
    assert (bare.calls[1].system_prompt, bare.calls[1].user_prompt) == (None, "via prompt")


@pytest.mark.parametrize(
    "template, expected",
    [
        ("{query} in {schema}", "q in S"),
        ('Return {"sql": "..."} for {query}', 'Return {"sql": "..."} for q'),
        ("{absent}|{ not an id }|{}", "|{ not an id }|{}"),
        ("{query}", "q"),
    ],
)
def test_render_template(template, expected):
    assert render_template(template, {"query": "q", "schema": "S"}) == expected


# --- language-model component ------------------------------------------------------------------------


class Transformer(LMComponent):
    prompt_vars = frozenset({"query"})
    default_system_template = "Rewrite"


async def test_component_uses_fallbacks_in_order_and_raises_the_last_error():
    first = ScriptedLMInvoker([RuntimeError("first down")])
    second = ScriptedLMInvoker([ValueError("second down")])
    fallbacks = [second]
    component = Transformer(lm_invoker=first, fallback_lms=fallbacks)
    assert component.fallback_lms is fallbacks
    with pytest.raises(ValueError, match="second down"):
        await component._invoke_lm(query="q")
    second.reply("rescued")
    first.reply(RuntimeError("again"))
    assert (await component._invoke_lm(query="q")).text == "rescued"
    assert second.calls[-1].system_prompt == "Rewrite"


async def test_slot_mode_routes_by_slot_with_slot_templates():
    default, retry = ScriptedLMInvoker(["gen"]), ScriptedLMInvoker(["fix"])
    component = Transformer.__new__(Transformer)
    component.lm_slots = {
        "default": LMComponentSlot(prompt_vars={"query"}, default_system_template="Generate {query}"),
        "retry": LMComponentSlot(prompt_vars={"failed_query"}, default_system_template="Repair {failed_query}"),
    }
    LMComponent.__init__(component, lm_invoker={"default": default, "retry": retry})
    assert component.fallback_lms == {"default": [], "retry": []}
    assert (await component._invoke_lm(query="q")).text == "gen"
    assert (await component._invoke_lm(slot="retry", failed_query="SELEC")).text == "fix"
    assert (default.calls[0].system_prompt, retry.calls[0].system_prompt) == ("Generate q", "Repair SELEC")
    with pytest.raises(ValueError):
        await component._invoke_lm(slot="other")
    with pytest.raises(ValueError):
        LMComponent.__init__(component, lm_invoker={"default": default})


async def test_slot_requested_in_single_mode_is_refused():
    with pytest.raises(ValueError):
        await Transformer(ScriptedLMInvoker(["x"]))._invoke_lm(slot="retry", query="q")


@pytest.mark.parametrize(
    "structured, expected",
    [({"a": 1}, {"a": 1}), ({}, {}), (Answer(sql="x"), Answer(sql="x")), (None, None), ([1], None), ("t", None)],
)
def test_parse_structured_output(structured, expected):
    output = LMOutput(structured_output=structured)
    assert Transformer(ScriptedLMInvoker())._parse_structured_output(output) == expected


def test_from_config_builds_a_scripted_invoker_with_schema_and_class_templates():
    component = Transformer.from_config("scripted/extractor", config={"response_schema": Answer}, user_template="U")
    invoker = component.lm_invoker
    assert isinstance(component, Transformer) and isinstance(invoker, ScriptedLMInvoker)
    assert (invoker.response_schema, invoker.system_template, invoker.user_template) == (Answer, "Rewrite", "U")
    assert str(invoker.model_id) == "scripted/extractor"


# --- request processor -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "reply, parser, expected",
    [
        ("one", None, "one"),
        (["a", "b"], None, ["a", "b"]),
        ({"k": "v"}, None, {"k": "v"}),
        ('```json\n{"query": "q"}\n```', json_output_parser, {"query": "q"}),
        ('{"n": [1, 2]}', json_output_parser, {"n": [1, 2]}),
        ("not json", json_output_parser, "not json"),
    ],
)
async def test_request_processor_answer_shapes(reply, parser, expected):
    invoker = ScriptedLMInvoker([reply], user_template="{query} / {error_message}")
    processor = LMRequestProcessor(invoker, output_parser=parser)
    assert await processor.process(query="q", error_message="e") == expected
    assert invoker.calls[0].user_prompt == "q / e"


async def test_request_processor_cascade_and_fallbacks():
    main, backup = ScriptedLMInvoker([RuntimeError("down")]), ScriptedLMInvoker(["backup"])
    fallbacks = [backup]
    processor = LMRequestProcessor(main, fallback_lms=fallbacks)
    cascade = processor.to_lm_invoker_cascade()
    assert cascade.lm_invoker is main and cascade.fallback_lms == fallbacks and cascade.fallback_lms is not fallbacks
    assert await processor.process(query="q") == "backup"


# --- decision model ----------------------------------------------------------------------------------


async def test_scripted_dm_answers_scorer_and_overlap_default():
    questions = {
        "relevance_doc_0": DMQuestion.score(instructions="Paris is the capital of France", criteria=list("01234")),
        "relevance_doc_1": DMQuestion.score(instructions="Bananas are yellow", criteria=list("01234")),
        "relevance_doc_2": DMQuestion.score(instructions="anything", criteria=list("01234")),
        "relevance_doc_3": DMQuestion.score(instructions="anything", criteria=list("01234")),
    }
    answers = {"relevance_doc_2": 2.5, "relevance_doc_3": None}
    invoker = ScriptedDMInvoker(answers)
    component = DMComponent(dm_invoker=invoker)
    output = await component._invoke_dm(state={"query": "capital of France"}, questions=questions)
    assert output.answers == {
        "relevance_doc_0": ScoreAnswer(score=4),
        "relevance_doc_1": ScoreAnswer(score=0),
        "relevance_doc_2": ScoreAnswer(score=2.5),
        "relevance_doc_3": None,
    }
    assert output.answers.get("relevance_doc_9") is None
    assert invoker.calls[0].state == {"query": "capital of France"}

    scored = ScriptedDMInvoker({"relevance_doc_0": RuntimeError("model down")})
    with pytest.raises(RuntimeError, match="model down"):
        await scored.invoke(state={}, questions=questions)
    by_scorer = ScriptedDMInvoker(scorer=lambda state, name, question: len(name))
    assert (await by_scorer.invoke(state={}, questions=questions)).answers["relevance_doc_1"].score == 15


def test_dm_question_stays_permissive():
    question = DMQuestion.score(instructions=None, criteria="one text")
    assert (question.type, question.criteria) == ("score", "one text")
    copy = question.model_copy(deep=True, update={"criteria": ("a", "b")})
    assert copy.criteria == ("a", "b")


# --- registry ----------------------------------------------------------------------------------------


def test_registry_resolves_registered_and_new_scripted_models():
    writer = ScriptedLMInvoker(["SELECT 1"])
    register_model("scripted/sql-writer", writer)
    built = build_lm_invoker(ModelId(provider="scripted", name="sql-writer"), config={"response_schema": Answer})
    assert built is writer and writer.response_schema is Answer

    register_model("scripted/judge", lambda: ScriptedDMInvoker({"q": 1}))
    judges = [build_dm_invoker(model_id="scripted/judge") for _ in range(2)]
    assert isinstance(judges[0], ScriptedDMInvoker) and judges[0] is not judges[1]

    assert isinstance(build_lm_invoker("scripted/unregistered"), ScriptedLMInvoker)
    assert isinstance(build_dm_invoker(model_id="scripted/unregistered"), ScriptedDMInvoker)
    embedder = build_em_invoker(model_id="hash/64", credentials=SECRET, config=None)
    assert isinstance(embedder, HashEMInvoker) and embedder.dimension == 64


@pytest.mark.parametrize(
    "build, model_id",
    [
        (lambda m: build_lm_invoker(m), "openai/gpt-4o"),
        (lambda m: build_lm_invoker(m), "hash/64"),
        (lambda m: build_em_invoker(model_id=m), "openai/text-embedding"),
        (lambda m: build_em_invoker(model_id=m), "hash/zero"),
        (lambda m: build_dm_invoker(model_id=m), "cohere/judge"),
        (lambda m: build_lm_invoker(m), "no-provider"),
    ],
)
def test_unknown_providers_and_malformed_ids_raise_value_error(build, model_id):
    with pytest.raises(ValueError):
        build(model_id)


def test_registered_model_of_the_wrong_kind_is_refused():
    register_model("scripted/embedder", HashEMInvoker(8))
    with pytest.raises(ValueError):
        build_lm_invoker("scripted/embedder")
    with pytest.raises(ValueError):
        register_model("openai/gpt-4o", ScriptedLMInvoker())


# --- provider errors ---------------------------------------------------------------------------------


class FakeResponseError(Exception):
    def __init__(self, status):
        super().__init__(f"Authorization: Bearer {SECRET}")
        self.status = status


@pytest.mark.parametrize(
    "status, expected",
    [
        (400, ProviderInvalidArgsError),
        (401, ProviderAuthError),
        (403, ProviderAuthError),
        (404, ModelNotFoundError),
        (429, ProviderRateLimitError),
        (500, ProviderInternalError),
        (502, ProviderOverloadedError),
        (503, ProviderOverloadedError),
        (504, ProviderOverloadedError),
        (501, InvokerRuntimeError),
        (505, InvokerRuntimeError),
        (599, InvokerRuntimeError),
        (418, InvokerRuntimeError),
        (True, InvokerRuntimeError),  # a bool is no status
        ("503", InvokerRuntimeError),
    ],
)
def test_jina_status_mapping(status, expected):
    raw = FakeResponseError(status)
    error = JinaExtractionStrategy().parse(raw, "JinaReranker")
    assert type(error) is expected
    assert error.error is raw and error.class_name == "JinaReranker"
    expected_status = status if type(status) is int else None
    assert error.debug_info == {"status_code": expected_status, "error_type": "FakeResponseError", "provider": "jina"}


def test_provider_errors_combine_with_runtime_errors_and_hide_the_raw_error():
    class LegacyServerError(RuntimeError):
        pass

    combined = type("JinaProviderInternalError", (ProviderInternalError, LegacyServerError), {})
    error = combined(message="Jina failed", class_name="JinaReranker", debug_info={"k": 1}, error=FakeResponseError(500))
    assert isinstance(error, (BaseInvokerError, RuntimeError))
    assert error.args == ("Jina failed",) and str(error) == "Jina failed"
    assert repr(error) == "JinaProviderInternalError(message='Jina failed', class_name='JinaReranker')"
    assert SECRET not in str(error) + repr(error) + str(error.args) + str(error.debug_info)


def test_credentials_stay_out_of_repr_str_model_id_and_calls():
    invokers = [
        ScriptedLMInvoker(["x"], credentials=SECRET),
        HashEMInvoker(credentials=SECRET),
        ScriptedDMInvoker(credentials=SECRET),
        build_lm_invoker("scripted/x", credentials=SECRET),
    ]
    for invoker in invokers:
        assert SECRET not in repr(invoker) + str(invoker) + str(invoker.model_id) + repr(invoker.model_id)


async def test_credentials_not_recorded_in_calls():
    invoker = build_lm_invoker("scripted/x", credentials={"api_key": SECRET})
    invoker.reply("ok")
    await invoker.invoke({"query": "q"})
    assert SECRET not in repr(invoker.calls)
