from typing import Any

from vorn_inference.component import UsesLM
from vorn_inference.request_processor import LMRequestProcessor
from vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
    BaseRetrievalParameterExtractor,
    _Validator,
)

class LMBasedRetrievalParameterExtractor(BaseRetrievalParameterExtractor, UsesLM):
    lm_request_processor: LMRequestProcessor
    def __init__(self, lm_request_processor: LMRequestProcessor, validator: _Validator = None) -> None: ...
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]: ...

__all__ = ["LMBasedRetrievalParameterExtractor"]
