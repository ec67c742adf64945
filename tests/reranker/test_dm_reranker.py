"""DMReranker with the scripted decisions model: the rubric, one request, scored copies, and every check."""

import pytest
from vorn_core.schema import Chunk
from vorn_inference.schema import BooleanAnswer, DMQuestion, DMQuestionType
from vorn_inference.scripted import ScriptedDMInvoker

from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.reranker import DMReranker
from vorn_retrieval.reranker import dm_reranker as module

TOP_N_MESSAGE = "top_n must be greater than zero. Pass a positive integer and retry."
QUESTION_MESSAGE = (
    "relevance_question must be a `score` question with at least two criteria and string instructions containing "
    "`{document}`. Add the `{document}` placeholder to the template and retry."
)


def grades(*values):
    return ScriptedDMInvoker({f"relevance_doc_{i}": v for i, v in enumerate(values)})


def test_rubric_and_constants():
    lines = module.RELEVANCE_INSTRUCTIONS.split("\n")
    assert len(module.RELEVANCE_INSTRUCTIONS) == 588 and len(lines) == 7
    assert lines[1:6] == ["", "<candidate_document>", "{document}", "</candidate_document>", ""]
    assert lines[0].startswith("Read the search query from the `query` field")
    assert lines[6].endswith("do not infer missing facts from outside the document.")
    assert len(module.RELEVANCE_CRITERIA) == 5 and module.RELEVANCE_CRITERIA[0].startswith("The document provides no")
    assert module.STATE_DESCRIPTION == "A search query with candidate documents being evaluated for retrieval relevance."
    assert (module.MIN_CRITERIA, module.QUESTION_PREFIX) == (2, "relevance_doc_")
    assert (module.Key.DESCRIPTION, module.Key.QUERY) == ("description", "query")
    default = module._DEFAULT_RELEVANCE_QUESTION
    assert default.type == DMQuestionType.SCORE and default.instructions == module.RELEVANCE_INSTRUCTIONS
    assert module.CHUNK_CONTENT_CONTEXT_CONFIG.fields == ["content"]
    assert module.__doc__.startswith("[BETA]") and DMReranker.__doc__.startswith("[BETA]")
    assert DMReranker._require_query is False


async def test_one_request_grades_all_chunks_and_returns_the_best_scored_copies(chunks):
    four = chunks + [Chunk(id="d", content="fish swim")]
    invoker = grades(2, 4, 4, 0)
    hyperparameters = {"temperature": 0}
    reranker = DMReranker(invoker, top_n=3, hyperparameters=hyperparameters)
    result = await reranker.rerank(four, " what do cats do ")
    assert [(c.id, c.score) for c in result] == [("b", 1.0), ("c", 1.0), ("a", 0.5)]
    assert all(not any(c is g for g in four) for c in result)
    assert [c.score for c in four] == [0.1, 0.2, 0.3, None]
    result[0].metadata["changed"] = True
    assert four[1].metadata == {}
    (call,) = invoker.calls
    assert call.state == {"description": module.STATE_DESCRIPTION, "query": " what do cats do "}
    assert list(call.questions) == ["relevance_doc_0", "relevance_doc_1", "relevance_doc_2", "relevance_doc_3"]
    question = call.questions["relevance_doc_1"]
    assert question.instructions == module.RELEVANCE_INSTRUCTIONS.replace("{document}", "dogs chase cats")
    assert question.criteria == module.RELEVANCE_CRITERIA and question.type == DMQuestionType.SCORE
    assert call.hyperparameters == hyperparameters and call.hyperparameters is not hyperparameters


async def test_fractional_grades_and_top_n_above_the_count(chunks):
    result = await DMReranker(grades(2.5, 0, 4), top_n=10).rerank(chunks, "q")
    assert [(c.id, c.score) for c in result] == [("c", 1.0), ("a", 0.625), ("b", 0.0)]


@pytest.mark.parametrize("query", [None, "", "  \n"])
async def test_without_a_usable_query_the_input_comes_back_untouched(chunks, query):
    invoker = grades(1, 1, 1)
    assert await DMReranker(invoker).rerank(chunks, query) is chunks
    assert invoker.calls == [] and [c.score for c in chunks] == [0.1, 0.2, 0.3]


async def test_non_text_query_fails_even_without_chunks():
    invoker = grades()
    assert await DMReranker(invoker).rerank([], "q") == []
    with pytest.raises(RetrievalValueError, match="The query for reranker must be a non-empty `str`"):
        await DMReranker(invoker).rerank([], 3)
    assert invoker.calls == []


@pytest.mark.parametrize(
    ("answers", "error", "message"),
    [
        ((3, None, 1), RetrievalValueError, "DM response is missing answer for 'relevance_doc_1'. Check the question "
         "definitions and the model output, then retry."),
        ((BooleanAnswer(value=True), 1, 1), RetrievalTypeError, "The answer for question 'relevance_doc_0' is not a "
         "score. Check the question definitions and the model output, then retry."),
        ((5, 1, 1), RetrievalValueError, "Invalid DM score for 'relevance_doc_0': 5; expected 0..4. Check the "
         "scoring instructions and retry."),
        ((1, -1, 1), RetrievalValueError, "Invalid DM score for 'relevance_doc_1': -1; expected 0..4."),
        ((1, 1, 4.5), RetrievalValueError, "Invalid DM score for 'relevance_doc_2': 4.5; expected 0..4."),
        ((float("nan"), 1, 1), RetrievalValueError, "Invalid DM score for 'relevance_doc_0': nan; expected 0..4."),
    ],
)
async def test_the_first_bad_answer_ends_the_call(chunks, answers, error, message):
    with pytest.raises(error) as caught:
        await DMReranker(grades(*answers)).rerank(chunks, "q")
    assert str(caught.value).startswith(message)


async def test_extra_answers_are_ignored_and_documents_go_in_verbatim():
    tricky = [Chunk(id="x", content="a {document} and {braces}"), Chunk(id="y", content="plain")]
    invoker = ScriptedDMInvoker({"relevance_doc_0": 1, "relevance_doc_1": 3, "other": 9})
    question = DMQuestion.score(instructions="{document} | {document} {keep}", criteria=("bad", "good"))
    reranker = DMReranker(invoker, relevance_question=question)
    with pytest.raises(RetrievalValueError):  # 3 is above the two-criteria scale
        await reranker.rerank(tricky, "q")
    reranker.relevance_question.criteria.extend(["c", "d"])  # the stored copy is the reranker's own
    assert [c.id for c in await reranker.rerank(tricky, "q")] == ["y", "x"]
    sent = invoker.calls[-1].questions["relevance_doc_0"].instructions
    assert sent == "a {document} and {braces} | a {document} and {braces} {keep}"
    assert question.criteria == ("bad", "good")


@pytest.mark.parametrize("top_n", [0, -1, True, 2.5, "3"])
def test_top_n_must_be_a_positive_integer(top_n):
    invoker = grades()
    with pytest.raises(RetrievalValueError, match="^top_n must be greater than zero"):
        DMReranker(invoker, top_n=top_n)
    assert DMReranker(invoker, top_n=1).top_n == 1


@pytest.mark.parametrize(
    "question",
    [
        DMQuestion(type=DMQuestionType.CHOICE, instructions="{document}", criteria=["a", "b"]),
        DMQuestion.score(instructions=["{document}"], criteria=["a", "b"]),
        DMQuestion.score(instructions="no placeholder", criteria=["a", "b"]),
        DMQuestion.score(instructions="{document}", criteria={"a", "b"}),
        DMQuestion.score(instructions="{document}", criteria="ab"),
        DMQuestion.score(instructions="{document}", criteria=b"ab"),
        DMQuestion.score(instructions="{document}", criteria=["only"]),
    ],
)
def test_unusable_questions_are_refused_before_the_invoker_is_kept(question):
    with pytest.raises(RetrievalValueError) as caught:
        DMReranker(grades(), relevance_question=question)
    assert str(caught.value) == QUESTION_MESSAGE


def test_configuration_is_copied():
    question = DMQuestion.score(instructions="{document}", criteria=("a", "b"))
    hyperparameters = {"nested": {"t": 1}}
    reranker = DMReranker(grades(), relevance_question=question, hyperparameters=hyperparameters)
    assert reranker.relevance_question is not question and reranker.relevance_question.criteria == ["a", "b"]
    hyperparameters["nested"]["t"] = 2
    assert reranker.hyperparameters == {"nested": {"t": 1}}
    assert DMReranker(grades()).relevance_question is not module._DEFAULT_RELEVANCE_QUESTION


async def test_from_config_builds_the_invoker_and_the_calling_class(chunks):
    class Mine(DMReranker):
        pass

    reranker = Mine.from_config("scripted/dm", top_n=2)
    assert type(reranker) is Mine and reranker.top_n == 2
    assert [c.id for c in await reranker.rerank(chunks, "dogs chase")] == ["b", "a"]
