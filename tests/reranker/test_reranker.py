"""BaseReranker: the input checks of `rerank`, their order, and the hand-over to `_rerank`."""

import inspect

import pytest
from vorn_core.schema import Chunk

from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.reranker.reranker import BaseReranker

CHUNKS_MESSAGE = "The chunks for reranker must be a `list` of chunks. Pass a list of chunks and retry."
QUERY_MESSAGE = "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry."


class Recorder(BaseReranker):
    def __init__(self):
        self.calls = []

    async def _rerank(self, chunks, query=None):
        self.calls.append((chunks, query))
        return "anything"


class NoQuery(Recorder):
    _require_query = False


class ChunkList(list):
    pass


class Text(str):
    pass


async def test_rerank_hands_the_callers_objects_to_the_step_and_returns_its_result_unchecked():
    reranker = Recorder()
    chunks = [Chunk(id="1", content="x")]
    assert await reranker.rerank(chunks, " a ") == "anything"
    empty = ChunkList()
    await reranker.rerank(chunks=empty, query=Text("q"))
    assert reranker.calls[0][0] is chunks and reranker.calls[0][1] == " a "
    assert reranker.calls[1][0] is empty and type(reranker.calls[1][1]) is Text


@pytest.mark.parametrize(
    ("chunks", "query", "message"),
    [
        ((Chunk(id="1", content="x"),), "q", CHUNKS_MESSAGE),
        (Chunk(id="1", content="x"), "q", CHUNKS_MESSAGE),
        ("text", "q", CHUNKS_MESSAGE),
        (None, "q", CHUNKS_MESSAGE),
        ([Chunk(id="1", content="x"), {"id": "2"}], "q", CHUNKS_MESSAGE),
        ([None], "q", CHUNKS_MESSAGE),
        ([None], None, CHUNKS_MESSAGE),  # the chunk check comes first
        ([], " \t\n", QUERY_MESSAGE),
        ([], None, QUERY_MESSAGE),
        ([], 5, QUERY_MESSAGE),
        ([], ["q"], QUERY_MESSAGE),
        ([], "", QUERY_MESSAGE),
    ],
)
async def test_invalid_input_fails_before_the_step(chunks, query, message):
    reranker = Recorder()
    with pytest.raises(RetrievalValueError) as caught:
        await reranker.rerank(chunks, query)
    assert str(caught.value) == message
    assert reranker.calls == []


class StripsToNothing(str):
    def strip(self, chars=None):
        return ""


@pytest.mark.parametrize(
    ("query", "passes"),
    [
        ("\u3000\x1c\x85\u2029", False),  # white space to str.strip, beyond ASCII
        ("\u200b", True),  # a zero-width space is no white space to str.strip
        (StripsToNothing("q"), False),  # a derived text type strips its own way
    ],
)
async def test_blank_query_is_what_strip_leaves_empty(query, passes):
    reranker = Recorder()
    if passes:
        await reranker.rerank([], query)
        assert reranker.calls == [([], query)]
    else:
        with pytest.raises(RetrievalValueError, match="query"):
            await reranker.rerank([], query)


async def test_a_replaced_item_check_is_the_one_asked():
    class Refusing(Recorder):
        def _contains_invalid_element(self, chunks):
            return 1  # any true value refuses

    with pytest.raises(RetrievalValueError, match="chunks"):
        await Refusing().rerank([], "q")
    reranker = Recorder()
    reranker._contains_invalid_element = lambda chunks: False
    await reranker.rerank([3], "q")
    assert reranker.calls == [([3], "q")]


@pytest.mark.parametrize("query", [None, 7, "  "])
async def test_without_a_required_query_any_query_reaches_the_step(query):
    for reranker in (NoQuery(), Recorder()):
        reranker._require_query = False  # an instance attribute works as well as a class attribute
        await reranker.rerank([], query)
        assert reranker.calls == [([], query)]


async def test_errors_of_the_step_pass_unchanged():
    failure = ConnectionError("down")

    class Failing(BaseReranker):
        async def _rerank(self, chunks, query=None):
            raise failure

    with pytest.raises(ConnectionError) as caught:
        await Failing().rerank([], "q")
    assert caught.value is failure


async def test_base_step_is_abstract_and_raises_the_default_not_implemented_error():
    with pytest.raises(TypeError):
        BaseReranker()

    class Delegating(BaseReranker):
        async def _rerank(self, chunks, query=None):
            return await super()._rerank(chunks, query)

    with pytest.raises(RetrievalNotImplementedError) as caught:
        await Delegating().rerank([], "q")
    assert caught.value.code == "VORN-RTVL-NOT-IMPLEMENTED"
    assert str(caught.value) == RetrievalNotImplementedError.default_message


def test_helpers_and_the_entry_marker():
    reranker = Recorder()
    assert reranker._validate_input({}) is None and reranker._validate_input({"a": 1}) is None
    assert reranker._contains_invalid_element([]) is False
    assert reranker._contains_invalid_element([Chunk(id="1", content="x"), 3]) is True
    assert BaseReranker._require_query is True
    assert inspect.iscoroutinefunction(BaseReranker.rerank)
    assert getattr(BaseReranker.rerank, "__vorn_main__", False)
    assert str(inspect.signature(BaseReranker.rerank)) == "(self, chunks, query=None)"
