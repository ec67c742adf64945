"""Provider errors of the inference invokers."""

from vorn_inference.exceptions.exceptions import (
    BaseInvokerError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)

__all__ = [
    "BaseInvokerError",
    "InvokerRuntimeError",
    "ModelNotFoundError",
    "ProviderAuthError",
    "ProviderInternalError",
    "ProviderInvalidArgsError",
    "ProviderOverloadedError",
    "ProviderRateLimitError",
]
