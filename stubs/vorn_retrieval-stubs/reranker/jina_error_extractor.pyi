from typing import Any

from vorn_inference.exceptions.exceptions import BaseInvokerError
from vorn_inference.exceptions.extractor_strategy.extractor_strategy import ErrorFactory
from vorn_inference.exceptions.extractor_strategy.jina_strategy import (
    HTTP_SERVER_ERROR_MAX,
    HTTP_SERVER_ERROR_MIN,
    JinaExtractionStrategy,
)

from vorn_retrieval.reranker._legacy_jina_errors import JinaClientError, JinaServerError

_COMPAT_ERRORS: dict[tuple[type[JinaServerError] | type[JinaClientError], ErrorFactory], type[BaseInvokerError]]

def _get_compat_error(
    legacy_error: type[JinaServerError] | type[JinaClientError], error_factory: ErrorFactory
) -> type[BaseInvokerError]: ...

class JinaCompatExtractionStrategy(JinaExtractionStrategy):
    default_error_factory: ErrorFactory
    def _build_error(
        self, error_factory: ErrorFactory, error: BaseException, class_name: str, debug_info: dict[str, Any]
    ) -> BaseInvokerError: ...

class JinaErrorTranslator:
    _strategy: JinaCompatExtractionStrategy
    _class_name: str
    def __init__(self, class_name: str = "JinaReranker") -> None: ...
    def __call__(self, error: BaseException) -> BaseException: ...
