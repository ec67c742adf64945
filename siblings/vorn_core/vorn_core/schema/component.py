"""Component base and the `main` entry marker."""

import functools
import inspect
import logging

from vorn_core.logging import LoggerManager


class _ComponentLogger:
    """Non-data descriptor giving every component a logger named after its concrete class.

    Many components never run `Component.__init__`, yet log from their first step; an instance
    assignment of `_logger` takes precedence because this descriptor defines no `__set__`.
    """

    def __get__(self, instance: object, owner: type | None = None) -> "logging.Logger | _ComponentLogger":
        if instance is None:
            return self
        return LoggerManager().get_logger(type(instance).__name__)


class Component:
    """Base of every retrieval component. Accepts and ignores any keyword argument."""

    _logger = _ComponentLogger()

    def __init__(self, **kwargs) -> None:
        # Deliberately calls no other initialiser: bases beside Component run their own.
        pass


def main(fn):
    """Mark the asynchronous entry operation of a component.

    Returns a new coroutine function so that `abc.abstractmethod` can be applied on top, and so that
    callables without a `__dict__` are never written to.
    """

    @functools.wraps(fn)
    async def entry(*args, **kwargs):
        result = fn(*args, **kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result

    if getattr(fn, "__isabstractmethod__", False):
        entry.__isabstractmethod__ = True
    entry.__vorn_main__ = True
    return entry
