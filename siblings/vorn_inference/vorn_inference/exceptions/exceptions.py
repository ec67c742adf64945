"""Provider errors raised by invokers.

The raw error an invoker caught is kept in ``error`` for code that needs it, but never rendered: an HTTP
client's error may carry request headers, credentials included.
"""

from collections.abc import Mapping
from typing import Any


class BaseInvokerError(Exception):
    def __init__(
        self,
        message: str = "",
        class_name: str = "",
        debug_info: Mapping[str, Any] | None = None,
        error: BaseException | None = None,
    ) -> None:
        # Cooperative, so a provider error can be the first base beside another exception class.
        super().__init__(message)
        self.message = message
        self.class_name = class_name
        self.debug_info = dict(debug_info or {})
        self.error = error

    def __str__(self) -> str:
        return str(self.message)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(message={self.message!r}, class_name={self.class_name!r})"


class InvokerRuntimeError(BaseInvokerError):
    pass


class ProviderInternalError(BaseInvokerError):
    pass


class ProviderOverloadedError(BaseInvokerError):
    pass


class ProviderInvalidArgsError(BaseInvokerError):
    pass


class ProviderAuthError(BaseInvokerError):
    pass


class ModelNotFoundError(BaseInvokerError):
    pass


class ProviderRateLimitError(BaseInvokerError):
    pass
