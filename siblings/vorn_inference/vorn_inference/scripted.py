"""Offline models: hash embeddings, and language and decision models that answer from a script.

They let an application or a test run every model-backed component on one machine with no network.
"""

import hashlib
import inspect
import math
import re
from collections import deque
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

from pydantic import BaseModel

from vorn_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker, as_lm_output
from vorn_inference.registry import register_model
from vorn_inference.schema.attachment import Attachment, AttachmentType
from vorn_inference.schema.decision import DMAnswer, DMOutput, DMQuestion, DMQuestionType, ScoreAnswer
from vorn_inference.schema.lm_output import LMOutput, Message, ModelId
from vorn_inference.schema.type_alias import Vector

_TOKEN = re.compile(r"\w+")


def tokenize(text: str) -> list[str]:
    return _TOKEN.findall(text.lower())


class ScriptExhaustedError(RuntimeError):
    """A scripted model was called with no rule matching, nothing queued and no default reply."""


# --- embeddings --------------------------------------------------------------------------------------


class HashEMInvoker(BaseEMInvoker):
    """Feature-hashing embeddings: the same text gives the same vector in every process, and texts that
    share words get a positive cosine. SHA-256 rather than the salted built-in ``hash``, for that reason."""

    def __init__(self, dimension: int = 256, *, model_id: ModelId | str | None = None, credentials: Any = None) -> None:
        if isinstance(dimension, bool) or not isinstance(dimension, int) or dimension < 1:
            raise ValueError(f"dimension must be a positive integer, got {dimension!r}.")
        super().__init__(model_id if model_id is not None else f"hash/{dimension}", credentials=credentials)
        self.dimension = dimension

    async def _embed(self, contents: list[Any]) -> list[Vector]:
        return [self.embed(content) for content in contents]

    def embed(self, content: Any) -> Vector:
        vector = [0.0] * self.dimension
        for token in self._tokens(content):
            digest = hashlib.sha256(token.encode("utf-8")).digest()
            index = int.from_bytes(digest[:4], "big") % self.dimension
            vector[index] += 1.0 if digest[4] % 2 == 0 else -1.0
        norm = math.sqrt(math.fsum(value * value for value in vector))
        return [value / norm for value in vector] if norm else vector

    def _tokens(self, content: Any) -> list[str]:
        if isinstance(content, str):
            return tokenize(content)
        if isinstance(content, (bytes, bytearray)):
            return [hashlib.sha256(content).hexdigest()]
        if isinstance(content, Attachment):
            return [hashlib.sha256(content.data).hexdigest()]
        if isinstance(content, tuple):
            return [token for part in content for token in self._tokens(part)]
        raise TypeError(f"Cannot embed a value of type {type(content).__name__}.")


class MultimodalHashEMInvoker(HashEMInvoker):
    _supported_attachments = {AttachmentType.IMAGE}


# --- language model ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class LMCall:
    prompt_vars: dict[str, Any]
    system_prompt: str | None
    user_prompt: str
    history: list[Message] | None


Reply = Any  # str | list[str] | Mapping | BaseModel | LMOutput | BaseException | type[BaseException] | Callable
Match = str | Callable[[dict[str, Any]], Any]


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers from rules (first match), then from a FIFO queue, then with ``default``.

    A reply is text, a list of texts, a mapping or model (structured output), an ``LMOutput``, an
    exception instance or class (raised), or a callable of the prompt variables returning one of these.
    """

    def __init__(
        self,
        replies: list[Reply] | tuple[Reply, ...] = (),
        *,
        default: Reply = None,
        response_schema: type[BaseModel] | None = None,
        system_template: str | None = None,
        user_template: str | None = None,
        model_id: ModelId | str = "scripted/lm",
        credentials: Any = None,
    ) -> None:
        super().__init__(
            model_id,
            response_schema=response_schema,
            system_template=system_template,
            user_template=user_template,
            credentials=credentials,
        )
        self.default = default
        self.calls: list[LMCall] = []
        self._queue: deque[Reply] = deque(replies)
        self._rules: list[tuple[Match, Reply]] = []

    def reply(self, value: Reply) -> None:
        self._queue.append(value)

    def on(self, match: Match, value: Reply) -> None:
        """Answer ``value`` whenever ``match`` (a text found in the user prompt or in a variable's text,
        or a predicate over the variables) holds; rules are never used up."""
        self._rules.append((match, value))

    async def _generate(
        self,
        *,
        system_prompt: str | None,
        user_prompt: str,
        prompt_vars: dict[str, Any],
        history: list[Message] | None,
    ) -> LMOutput:
        self.calls.append(LMCall(dict(prompt_vars), system_prompt, user_prompt, history))
        return await _resolve_reply(self._next_reply(user_prompt, prompt_vars), prompt_vars)

    def _next_reply(self, user_prompt: str, prompt_vars: dict[str, Any]) -> Reply:
        for match, value in self._rules:
            if _matches(match, user_prompt, prompt_vars):
                return value
        if self._queue:
            return self._queue.popleft()
        if self.default is not None:
            return self.default
        raise ScriptExhaustedError(
            f"Scripted model '{self.model_id}' has no reply left: no rule matched, the queue is empty "
            "and there is no default."
        )


def _matches(match: Match, user_prompt: str, prompt_vars: dict[str, Any]) -> bool:
    if isinstance(match, str):
        return match in user_prompt or any(match in str(value) for value in prompt_vars.values())
    return bool(match(dict(prompt_vars)))


async def _resolve_reply(value: Reply, prompt_vars: dict[str, Any]) -> LMOutput:
    if isinstance(value, BaseException) or (isinstance(value, type) and issubclass(value, BaseException)):
        raise value
    if isinstance(value, (str, list, Mapping, BaseModel)):
        return as_lm_output(value)
    if callable(value):
        produced = value(dict(prompt_vars))
        if inspect.isawaitable(produced):
            produced = await produced
        if callable(produced) and not isinstance(produced, type):
            raise TypeError("A scripted reply callable must return a reply, not another callable.")
        return await _resolve_reply(produced, prompt_vars)
    raise TypeError(f"Unsupported scripted reply of type {type(value).__name__}.")


# --- decision model ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class DMCall:
    state: dict[str, Any]
    questions: dict[str, DMQuestion]
    hyperparameters: Mapping[str, Any] | None


DMScript = int | float | DMAnswer | BaseException | type[BaseException] | None
Scorer = Callable[[Mapping[str, Any], str, DMQuestion], DMScript]


class ScriptedDMInvoker(BaseDMInvoker):
    """Answers named questions from ``answers``, else through ``scorer``, else by word overlap.

    The default grade of a score question is round(share of the query's words found in the
    instructions x (number of criteria - 1)); other question kinds get no answer by default.
    """

    def __init__(
        self,
        answers: Mapping[str, DMScript] | None = None,
        *,
        scorer: Scorer | None = None,
        model_id: ModelId | str = "scripted/dm",
        credentials: Any = None,
    ) -> None:
        super().__init__(model_id, credentials=credentials)
        self.answers = dict(answers or {})
        self.scorer = scorer
        self.calls: list[DMCall] = []

    async def invoke(
        self,
        *,
        state: Mapping[str, Any],
        questions: Mapping[str, DMQuestion],
        hyperparameters: Mapping[str, Any] | None = None,
    ) -> DMOutput:
        self.calls.append(DMCall(dict(state), dict(questions), hyperparameters))
        answers: dict[str, DMAnswer | None] = {}
        for name, question in questions.items():
            if name in self.answers:
                scripted = self.answers[name]
            elif self.scorer is not None:
                scripted = self.scorer(state, name, question)
            else:
                scripted = _overlap_grade(state, question)
            answers[name] = _as_answer(scripted)
        return DMOutput(answers=answers)


def _overlap_grade(state: Mapping[str, Any], question: DMQuestion) -> int | None:
    if question.type != DMQuestionType.SCORE:
        return None
    query_tokens = set(tokenize(str(state.get("query", ""))))
    if not query_tokens:
        return 0
    shared = query_tokens & set(tokenize(str(question.instructions)))
    return round(len(shared) / len(query_tokens) * (len(question.criteria) - 1))


def _as_answer(value: DMScript) -> DMAnswer | None:
    if isinstance(value, BaseException) or (isinstance(value, type) and issubclass(value, BaseException)):
        raise value
    if value is None or isinstance(value, DMAnswer):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return ScoreAnswer(score=value)
    raise TypeError(f"Unsupported scripted answer of type {type(value).__name__}.")

__all__ = [
    "DMCall",
    "HashEMInvoker",
    "LMCall",
    "MultimodalHashEMInvoker",
    "ScriptExhaustedError",
    "ScriptedDMInvoker",
    "ScriptedLMInvoker",
    "register_model",
]
