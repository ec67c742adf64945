import asyncio

import pytest
from vorn_inference.scripted import ScriptedLMInvoker


class Staggered:
    """A model reply that waits `delays[query]` seconds and answers "out-<query>", logging starts and ends;
    a query listed in `failures` fails after its delay."""

    def __init__(self, delays, failures=()):
        self.delays = delays
        self.failures = set(failures)
        self.log = []

    async def __call__(self, variables):
        query = variables["query"]
        self.log.append(("start", query))
        await asyncio.sleep(self.delays.get(query, 0))
        self.log.append(("end", query))
        if query in self.failures:
            raise RuntimeError(f"model failed on {query}")
        return f"out-{query}"


@pytest.fixture
def staggered():
    return Staggered


@pytest.fixture
def model():
    """A scripted model; script it with `.reply(...)`, `.on(...)` or `.default`, read `.calls`."""
    return ScriptedLMInvoker()


def prompt_vars(invoker):
    return [call.prompt_vars for call in invoker.calls]


@pytest.fixture
def sent():
    return prompt_vars
