"""Language-model invoker base: prompt rendering, output coercion and fallback cascades."""

import re
from abc import ABC, abstractmethod
from collections.abc import Mapping, Sequence
from typing import Any

from pydantic import BaseModel

from vorn_inference.schema.lm_output import LMOutput, Message, ModelId

DEFAULT_USER_TEMPLATE = "{query}"

_PLACEHOLDER = re.compile(r"\{([^{}]*)\}")


def render_template(template: str, variables: Mapping[str, Any]) -> str:
    """Fill ``{name}`` placeholders; other braces (JSON examples in prompts) stay as written."""

    def replace(match: re.Match[str]) -> str:
        name = match.group(1)
        if not name.isidentifier():
            return match.group(0)
        return str(variables[name]) if name in variables else ""

    return _PLACEHOLDER.sub(replace, template)


def as_lm_output(value: Any) -> LMOutput:
    if isinstance(value, LMOutput):
        return value
    if isinstance(value, str):
        return LMOutput(text=value)
    if isinstance(value, list):
        return LMOutput(texts=value)
    if isinstance(value, (Mapping, BaseModel)):
        return LMOutput(structured_output=value)
    raise TypeError(f"A model reply must be text, a list of texts, a mapping or a model, got {type(value).__name__}.")


def first_present(*values: Any) -> Any:
    return next((value for value in values if value is not None), None)


class InvokerPrompt:
    """The ``prompt`` of an invoker: a call with the query and the conversation so far."""

    def __init__(self, invoker: "BaseLMInvoker") -> None:
        self._invoker = invoker

    async def invoke(self, *, query: Any, history: list[Message] | None = None) -> LMOutput:
        return await self._invoker.invoke({"query": query}, history=history)


class BaseLMInvoker(ABC):
    def __init__(
        self,
        model_id: ModelId | str,
        *,
        response_schema: type[BaseModel] | None = None,
        system_template: str | None = None,
        user_template: str | None = None,
        credentials: Any = None,
    ) -> None:
        self.model_id = ModelId.coerce(model_id)
        self.response_schema = response_schema
        self.system_template = system_template
        self.user_template = user_template
        self._credentials = credentials

    @property
    def prompt(self) -> InvokerPrompt:
        return InvokerPrompt(self)

    async def invoke(
        self,
        prompt_vars: Mapping[str, Any] | None = None,
        *,
        history: list[Message] | None = None,
        system_template: str | None = None,
        user_template: str | None = None,
    ) -> LMOutput:
        variables = dict(prompt_vars or {})
        system = first_present(self.system_template, system_template)
        user = first_present(self.user_template, user_template, DEFAULT_USER_TEMPLATE)
        result = await self._generate(
            system_prompt=None if system is None else render_template(system, variables),
            user_prompt=render_template(user, variables),
            prompt_vars=variables,
            history=history,
        )
        return as_lm_output(result)

    @abstractmethod
    async def _generate(
        self,
        *,
        system_prompt: str | None,
        user_prompt: str,
        prompt_vars: dict[str, Any],
        history: list[Message] | None,
    ) -> Any:
        """Answer one rendered prompt; the result is coerced to an ``LMOutput``."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_id='{self.model_id}')"


async def invoke_with_fallbacks(
    invoker: BaseLMInvoker,
    fallbacks: Sequence[BaseLMInvoker],
    prompt_vars: Mapping[str, Any],
    *,
    system_template: str | None = None,
    user_template: str | None = None,
) -> LMOutput:
    """Ask ``invoker``, then each fallback in order after an ordinary error; raise the last error."""
    *earlier, last = (invoker, *fallbacks)
    for candidate in earlier:
        try:
            return await candidate.invoke(prompt_vars, system_template=system_template, user_template=user_template)
        except Exception:
            continue
    return await last.invoke(prompt_vars, system_template=system_template, user_template=user_template)
