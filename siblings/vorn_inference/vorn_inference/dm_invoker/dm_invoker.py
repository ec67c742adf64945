"""Decision-model invoker base."""

from abc import ABC, abstractmethod
from collections.abc import Mapping
from typing import Any

from vorn_inference.schema.decision import DMOutput, DMQuestion
from vorn_inference.schema.lm_output import ModelId


class BaseDMInvoker(ABC):
    def __init__(self, model_id: ModelId | str, *, credentials: Any = None) -> None:
        self.model_id = ModelId.coerce(model_id)
        self._credentials = credentials

    @abstractmethod
    async def invoke(
        self,
        *,
        state: Mapping[str, Any],
        questions: Mapping[str, DMQuestion],
        hyperparameters: Mapping[str, Any] | None = None,
    ) -> DMOutput:
        """Answer every named question in one request."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_id='{self.model_id}')"
