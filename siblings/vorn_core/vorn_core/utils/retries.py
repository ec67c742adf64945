"""Retrying an asynchronous call with exponential back-off."""

import asyncio
import random
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any, TypeVar

T = TypeVar("T")

# Looked up at call time so tests can replace it instead of waiting.
sleep = asyncio.sleep

NO_ATTEMPTS_MESSAGE = "max_retries must be 0 or greater, got {max_retries}."


@dataclass(kw_only=True)
class RetryConfig:
    """When and how long to wait before trying a failed call again."""

    max_retries: int = 3
    base_delay: float = 1.0
    max_delay: float = 10.0
    jitter: bool = True
    retry_on_exceptions: tuple[type[BaseException], ...] = (Exception,)
    non_retryable_exceptions: tuple[type[BaseException], ...] = ()
    error_translators: tuple[Callable[[Exception], Exception], ...] = ()

    def __post_init__(self) -> None:
        # isinstance() needs tuples; callers often write lists.
        for name in ("retry_on_exceptions", "non_retryable_exceptions", "error_translators"):
            value = getattr(self, name)
            if isinstance(value, list):
                setattr(self, name, tuple(value))


def _delay(config: RetryConfig, retry_index: int) -> float:
    delay = min(config.max_delay, config.base_delay * 2**retry_index)
    if config.jitter:
        delay = random.uniform(min(config.base_delay, delay), delay)
    return delay


async def retry(
    func: Callable[..., Awaitable[T]],
    *args: Any,
    retry_config: RetryConfig | None = None,
    **kwargs: Any,
) -> T:
    """Await `func(*args, **kwargs)`, retrying translated failures that the policy allows.

    Only `Exception`s are handled; cancellation passes at once. Nothing is logged, and the error
    raised at the end is the translated error of the last attempt.
    """
    config = retry_config or RetryConfig()
    attempts = 1 + config.max_retries
    if attempts < 1:
        raise ValueError(NO_ATTEMPTS_MESSAGE.format(max_retries=config.max_retries))
    # A counted loop rather than a range: the first attempt, which nearly always succeeds, sets nothing up.
    attempt = 0
    while True:
        try:
            return await func(*args, **kwargs)
        except Exception as original:
            err = original
            for translate in config.error_translators:
                err = translate(err)
            if isinstance(err, config.non_retryable_exceptions):
                raise err
            if not isinstance(err, config.retry_on_exceptions) or attempt + 1 >= attempts:
                raise err
        # Waiting happens outside the handler, so a cancelled wait is not chained to the failure.
        await sleep(_delay(config, attempt))
        attempt += 1
