"""Decision-model component."""

from collections.abc import Mapping
from typing import Any

from vorn_core.schema import Component

from vorn_inference.dm_invoker import build_dm_invoker
from vorn_inference.schema.decision import DMOutput, DMQuestion


class DMComponent(Component):
    def __init__(self, dm_invoker: Any) -> None:
        self.dm_invoker = dm_invoker

    async def _invoke_dm(
        self,
        *,
        state: Mapping[str, str],
        questions: Mapping[str, DMQuestion],
        hyperparameters: Mapping[str, Any] | None = None,
    ) -> DMOutput:
        return await self.dm_invoker.invoke(state=state, questions=questions, hyperparameters=hyperparameters)

    @classmethod
    def from_config(
        cls, model_id: Any, credentials: Any = None, config: dict[str, Any] | None = None, **kwargs: Any
    ) -> "DMComponent":
        invoker = build_dm_invoker(model_id=model_id, credentials=credentials, config=config)
        return cls(dm_invoker=invoker, **kwargs)
