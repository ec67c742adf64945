"""Embedding invoker base."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_inference.schema.attachment import AttachmentType
from vorn_inference.schema.lm_output import ModelId
from vorn_inference.schema.type_alias import EMContent, Vector


class BaseEMInvoker(ABC):
    # Non-text attachment kinds the model can embed; empty for text-only models.
    _supported_attachments: set[AttachmentType] = set()

    def __init__(self, model_id: ModelId | str, *, credentials: Any = None) -> None:
        self.model_id = ModelId.coerce(model_id)
        self._credentials = credentials

    async def invoke(self, content: EMContent | list[EMContent]) -> Vector | list[Vector]:
        """A list gives one vector per item, in order; anything else (a tuple too) is one content."""
        if isinstance(content, list):
            return await self._embed(list(content))
        return (await self._embed([content]))[0]

    @abstractmethod
    async def _embed(self, contents: list[Any]) -> list[Vector]:
        """Embed every content, in order."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_id='{self.model_id}')"
