"""Manages the retrieval of relevant information."""

from vorn_retrieval.exceptions import (
    BaseRetrievalError as BaseRetrievalError,
    RetrievalNotImplementedError as RetrievalNotImplementedError,
    RetrievalRuntimeError as RetrievalRuntimeError,
    RetrievalTypeError as RetrievalTypeError,
    RetrievalValueError as RetrievalValueError,
)

__all__ = [
    "BaseRetrievalError",
    "RetrievalNotImplementedError",
    "RetrievalRuntimeError",
    "RetrievalTypeError",
    "RetrievalValueError",
]
