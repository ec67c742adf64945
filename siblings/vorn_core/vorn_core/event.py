"""A minimal event emitter handed to components that may report progress."""

import inspect
from collections.abc import Callable
from typing import Any


class EventEmitter:
    """Calls each handler with an emitted event and keeps every event in `events`."""

    def __init__(self, handlers: list[Callable] | None = None) -> None:
        self.handlers = list(handlers) if handlers else []
        self.events: list[Any] = []

    async def emit(self, event: Any) -> None:
        for handler in self.handlers:
            result = handler(event)
            if inspect.isawaitable(result):
                await result
        self.events.append(event)
