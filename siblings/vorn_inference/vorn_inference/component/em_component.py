"""Embedding component."""

import math
from collections.abc import Sequence
from typing import Any

from vorn_core.schema import Component

from vorn_inference.schema.type_alias import Vector


class EMComponent(Component):
    def __init__(self, em_invoker: Any) -> None:
        # Calls no other initialiser: subclasses initialise their other bases themselves.
        self.em_invoker = em_invoker

    async def _invoke_em(self, content: Any) -> Any:
        """One content gives one vector; a list gives one vector per item, from one invoker call."""
        return await self.em_invoker.invoke(content)

    def _calculate_similarities(self, query_vector: Vector, vectors: Sequence[Vector]) -> list[float]:
        return [cosine_similarity(query_vector, vector) for vector in vectors]


def cosine_similarity(left: Sequence[float], right: Sequence[float]) -> float:
    if len(left) != len(right):
        raise ValueError(f"Vectors of different lengths cannot be compared: {len(left)} and {len(right)}.")
    norm = math.sqrt(math.fsum(x * x for x in left)) * math.sqrt(math.fsum(y * y for y in right))
    if norm == 0.0:
        return 0.0
    return math.fsum(x * y for x, y in zip(left, right)) / norm

