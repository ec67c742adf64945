"""Abandoned calls in reference cycles: each call waits on a future that only the object it waits on keeps, and
that object is reachable from the call's owner, so only the cycle collector can free them, as it frees the same
code written as async def."""

import asyncio
import gc
import weakref


class InFlight:
    """Keeps every call it has not answered yet: calling it (with anything) waits for an answer that never comes."""

    def __init__(self, started, number):
        self.in_flight = []
        self.started, self.number = started, number  # `started` collects the numbers of those called

    async def __call__(self, *args, **kwargs):
        future = asyncio.get_running_loop().create_future()
        self.in_flight.append(future)
        self.started.add(self.number)
        return await future


def assert_abandoned_calls_are_collected(start, rounds=20):
    """`start(pending)` makes an owner that waits on `pending` (a fresh InFlight) and returns the call to run."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "destroyed but pending" is what is tested
    waited_on = weakref.WeakSet()
    started = set()
    try:
        for number in range(rounds):
            pending = InFlight(started, number)
            waited_on.add(pending)
            loop.create_task(start(pending))
        del pending
        for _ in range(3):
            loop.run_until_complete(asyncio.sleep(0))
        assert started == set(range(rounds))  # every call now waits
        gc.collect()
        assert len(waited_on) == 0
    finally:
        loop.close()
