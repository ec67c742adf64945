"""Request processor: one model call with fallbacks, its answer shaped by an optional parser."""

import json
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker, invoke_with_fallbacks
from vorn_inference.schema.lm_output import LMOutput

_FENCE = "```"


@dataclass
class LMInvokerCascade:
    lm_invoker: BaseLMInvoker
    fallback_lms: list[BaseLMInvoker] = field(default_factory=list)


def json_output_parser(output: LMOutput) -> Any:
    """The output text parsed as JSON, without one surrounding code fence; the text itself when not JSON."""
    text = output.text
    body = text.strip()
    if body.startswith(_FENCE):
        first_line_end = body.find("\n")
        body = "" if first_line_end < 0 else body[first_line_end + 1 :]
        if body.rstrip().endswith(_FENCE):
            body = body.rstrip()[: -len(_FENCE)]
    try:
        return json.loads(body)
    except ValueError:
        return text


class LMRequestProcessor:
    def __init__(
        self,
        lm_invoker: BaseLMInvoker,
        *,
        fallback_lms: list[BaseLMInvoker] | None = None,
        output_parser: Callable[[LMOutput], Any] | None = None,
    ) -> None:
        self.lm_invoker = lm_invoker
        self.fallback_lms = fallback_lms if fallback_lms is not None else []
        self.output_parser = output_parser

    def to_lm_invoker_cascade(self) -> LMInvokerCascade:
        return LMInvokerCascade(lm_invoker=self.lm_invoker, fallback_lms=list(self.fallback_lms))

    async def process(self, /, **prompt_vars: Any) -> Any:
        output = await invoke_with_fallbacks(self.lm_invoker, self.fallback_lms, prompt_vars)
        if self.output_parser is not None:
            return self.output_parser(output)
        if output.structured_output is not None:
            return output.structured_output
        if len(output.texts) > 1:
            return output.texts
        return output.text
