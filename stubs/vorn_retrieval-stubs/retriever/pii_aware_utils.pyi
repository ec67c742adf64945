from logging import Logger
from typing import Any

from vorn_datastore.core.filters.schema import FilterClause

METADATA_ENTITIES_FIELD: str
WEIGHTS_LEN: int
DEFAULT_WEIGHTS: list[float]
DEFAULT_TOP_K: int

def validate_weights(weights: list[float], logger: Logger | None = None) -> list[float]: ...
def validate_retrieval_params(rank_constant: int, min_candidate: int) -> tuple[int, int]: ...
def create_entity_filter(pii_entities: list[str], metadata_entities_field: str = ...) -> FilterClause: ...
def create_entity_filter_legacy(
    pii_entities: list[str], data_store: Any, metadata_entities_field: str = ..., logger: Logger | None = None
) -> Any: ...
