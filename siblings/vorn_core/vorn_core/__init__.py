"""Core building blocks shared by the vorn libraries.

Importing this package loads pydantic and the standard library only.
"""

from vorn_core.event import EventEmitter
from vorn_core.exceptions import BaseError, DebugInfo
from vorn_core.logging import LoggerManager
from vorn_core.schema import Chunk, Component, ContextConfig, main
from vorn_core.utils.imports import check_optional_packages, deprecated
from vorn_core.utils.retries import RetryConfig, retry

__all__ = [
    "BaseError",
    "Chunk",
    "Component",
    "ContextConfig",
    "DebugInfo",
    "EventEmitter",
    "LoggerManager",
    "RetryConfig",
    "check_optional_packages",
    "deprecated",
    "main",
    "retry",
]
