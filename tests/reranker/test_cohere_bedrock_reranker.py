"""CohereBedrockReranker over the test stand-in of the `cohere` package: credentials, the package check, the
client call, reordering and the fallback."""

import logging
import sys

import pytest
from vorn_core.exceptions import MissingOptionalPackageError
from vorn_core.schema import Chunk

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.reranker import CohereBedrockReranker

MISSING = (
    "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry."
)
MODEL = "cohere.rerank-v3-5:0"


@pytest.fixture
def aws_env(monkeypatch):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "env-id")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "env-secret")
    return monkeypatch


@pytest.mark.parametrize(
    ("key_id", "secret", "expected"),
    [
        ("arg-id", "arg-secret", ("arg-id", "arg-secret")),
        ("", None, ("env-id", "env-secret")),
        (" spaced ", "s", (" spaced ", "s")),  # kept untrimmed
    ],
)
def test_credentials_from_arguments_then_environment(fake_packages, aws_env, key_id, secret, expected, caplog):
    with caplog.at_level(logging.INFO):
        reranker = CohereBedrockReranker(MODEL, key_id, secret)
    client = reranker.client
    assert (reranker.access_key_id, reranker.secret_access_key) == expected
    assert (client.aws_access_key, client.aws_secret_key, client.aws_region) == (*expected, "us-east-1")
    assert reranker.fallback_to_original is True and reranker.model_name == MODEL
    assert caplog.records[-1].getMessage() == (
        f"Successfully initialized CohereBedrockReranker with model {MODEL} in region us-east-1"
    )


@pytest.mark.parametrize(
    ("key_id", "secret", "env"),
    [
        ("   ", "s", {"AWS_ACCESS_KEY_ID": "env-id"}),  # blanks are not deferred to the environment
        ("id", None, {}),
        (None, None, {"AWS_ACCESS_KEY_ID": "id", "AWS_SECRET_ACCESS_KEY": " \t"}),
    ],
)
def test_missing_credentials_are_logged_and_refused_before_the_package_check(monkeypatch, caplog, key_id, secret, env):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setitem(sys.modules, "cohere", None)  # not installed: the credentials still fail first
    with pytest.raises(RetrievalValueError, match="^The AWS credentials are missing"):
        CohereBedrockReranker(MODEL, key_id, secret)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", MISSING)]


def test_without_the_package_the_check_names_it_and_its_extra(monkeypatch, aws_env):
    monkeypatch.setitem(sys.modules, "cohere", None)
    with pytest.raises(MissingOptionalPackageError) as caught:
        CohereBedrockReranker(MODEL)
    assert (caught.value.package, caught.value.extras) == ("cohere", "cohere")


def test_further_keywords_go_to_the_component_base(fake_packages, aws_env):
    reranker = CohereBedrockReranker(MODEL, region_name="eu-west-1", fallback_to_original=False, anything=1)
    assert reranker.client.aws_region == "eu-west-1" and reranker.fallback_to_original is False


async def test_one_blocking_call_with_the_untrimmed_query(fake_packages, aws_env, chunks, caplog):
    reranker = CohereBedrockReranker(MODEL)
    reranker.client.answer = [2, 0, 1]
    caplog.clear()
    with caplog.at_level(logging.INFO):
        result = await reranker.rerank(chunks, " cats ")
    assert [c.id for c in result] == ["c", "a", "b"] and all(any(c is g for g in chunks) for c in result)
    assert reranker.client.calls == [{"query": " cats ", "documents": [c.content for c in chunks], "model": MODEL}]
    assert [r.getMessage() for r in caplog.records] == [
        f"Reranking 3 chunks using query: ' cats ' with model {MODEL}",
        "Successfully reranked 3 chunks, returning 3 results",
    ]


@pytest.mark.parametrize(("answer", "expected"), [([1, 0], ["b", "a"]), ([1, 1, -1], ["b", "b", "c"])])
async def test_answer_order_is_used_as_given(fake_packages, aws_env, chunks, answer, expected, caplog):
    reranker = CohereBedrockReranker(MODEL)
    reranker.client.answer = answer
    assert [c.id for c in await reranker.rerank(chunks, "q")] == expected
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


async def test_zero_and_one_chunk(fake_packages, aws_env, caplog):
    reranker = CohereBedrockReranker(MODEL)
    empty = []
    caplog.clear()
    with caplog.at_level(logging.INFO):
        result = await reranker.rerank(empty, "q")
        one = [Chunk(id="x", content="x")]
        assert await reranker.rerank(one, "q") is one
    assert result == [] and result is not empty
    assert [r.getMessage() for r in caplog.records] == [
        "No chunks provided for reranking, returning empty list",
        "Only 1 chunk provided, skipping reranking",
    ]
    assert reranker.client.calls == []


@pytest.mark.parametrize("failure", [PermissionError("AccessDenied: not authorized"), "index"])
async def test_failures_fall_back_by_default_or_are_logged_and_raised(fake_packages, aws_env, chunks, caplog, failure):
    reranker = CohereBedrockReranker(MODEL)
    reranker.client.answer = [3] if failure == "index" else failure
    caplog.set_level(logging.INFO)
    assert await reranker.rerank(chunks, "q") is chunks
    warning = caplog.records[-1]
    assert warning.levelname == "WARNING" and warning.getMessage().startswith("Failed to rerank chunks with Cohere Bedrock: ")
    assert warning.getMessage().endswith(", falling back to original chunks")
    reranker.fallback_to_original = False
    expected = IndexError if failure == "index" else PermissionError
    with pytest.raises(expected) as caught:
        await reranker.rerank(chunks, "q")
    if failure != "index":
        assert caught.value is failure
    assert caplog.records[-1].levelname == "ERROR"
    assert caplog.records[-1].getMessage() == f"Failed to rerank chunks with Cohere Bedrock: {caught.value}"


class ApiError(Exception):
    """What an HTTP client's error for a refused call may hold: the service's answer, headers and the request."""

    def __init__(self, status_code, headers, body):
        super().__init__(f"status_code: {status_code}, body: {body}")
        self.status_code, self.headers, self.body = status_code, headers, body


KEY_ID, SECRET = "AKIA-id-0123456789", "aws-secret-0123456789"


def failing_calls():
    signed = f"AWS4-HMAC-SHA256 Credential={KEY_ID}/20250101/us-east-1/bedrock/aws4_request, Signature=abc"
    refused = ApiError(403, {"authorization": signed}, {"message": f"The security token {SECRET} is invalid"})
    refused.__cause__ = ConnectionError(f"as {KEY_ID}")
    refused.debug_info = {"request": {"headers": [("Authorization", signed)]}, "attempts": 1}
    lookup = AttributeError("'str' object has no attribute 'results'", name="results", obj=f"{KEY_ID}:{SECRET}")
    decoding = UnicodeDecodeError("utf-8", f"{SECRET}\xff".encode("latin-1"), len(SECRET), len(SECRET) + 1, "bad")
    return [refused, lookup, decoding]


@pytest.mark.parametrize("fallback", [True, False], ids=["fallback", "raise"])
@pytest.mark.parametrize("failure", range(3), ids=["service error", "lookup error", "decoding error"])
async def test_the_keys_show_in_no_error_and_no_record(fake_packages, monkeypatch, chunks, caplog, failure, fallback):
    from error_graph import assert_nothing_shows

    reranker = CohereBedrockReranker(MODEL, KEY_ID, SECRET, fallback_to_original=fallback)
    error = failing_calls()[failure]
    reranker.client.answer = error
    caplog.set_level(logging.DEBUG)
    if fallback:
        assert await reranker.rerank(chunks, "q") is chunks
        raised = None
    else:
        with pytest.raises(type(error)) as caught:
            await reranker.rerank(chunks, "q")
        raised = caught.value
        assert raised is error  # the very error, with the keys hidden in it
    assert_nothing_shows([KEY_ID, SECRET], raised or error, caplog.records)
    assert "<redacted>" in str(error) or failure != 0
