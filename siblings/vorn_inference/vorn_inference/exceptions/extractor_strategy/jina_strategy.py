"""Status table of the Jina API."""

from vorn_inference.exceptions.exceptions import (
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy, ErrorFactory

# A status s is a server error when HTTP_SERVER_ERROR_MIN <= s < HTTP_SERVER_ERROR_MAX.
HTTP_SERVER_ERROR_MIN = 500
HTTP_SERVER_ERROR_MAX = 600


class JinaExtractionStrategy(BaseExtractionStrategy):
    provider = "jina"
    # 501 and 505-599 stay unmapped on purpose: they take the default factory.
    status_code_mapping: dict[int, ErrorFactory] = {
        400: ProviderInvalidArgsError,
        401: ProviderAuthError,
        403: ProviderAuthError,
        404: ModelNotFoundError,
        429: ProviderRateLimitError,
        500: ProviderInternalError,
        502: ProviderOverloadedError,
        503: ProviderOverloadedError,
        504: ProviderOverloadedError,
    }
