from collections.abc import Mapping
from typing import Any, Self

from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries, _Strategy

class NoOpQueryTransformer(BaseQueryTransformer):
    def __init__(self, on_error: ErrorHandling | _Strategy = ...) -> None: ...
    @classmethod
    def from_lm_components(cls, *args: Any, **kwargs: Any) -> Self: ...
    async def _transform(self, query: Queries | Mapping[str, Queries]) -> list[Any]: ...
