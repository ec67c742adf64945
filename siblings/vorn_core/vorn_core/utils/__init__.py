"""Utilities: logging access and the retry runner."""

from vorn_core.logging import LoggerManager
from vorn_core.utils.retries import RetryConfig, retry

__all__ = ["LoggerManager", "RetryConfig", "retry"]
