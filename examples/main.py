"""The library's main job, end to end on one machine."""

import asyncio

import vorn_retrieval
from vorn_retrieval import _testing
from vorn_retrieval.exceptions import RetrievalValueError


async def main() -> None:
    try:
        raise RetrievalValueError("The example's input is invalid. Fix it and retry.")
    except vorn_retrieval.BaseRetrievalError as error:
        print(f"caught {type(error).__name__} [{error.code}]: {error.message}")
    print("a C++ coroutine answered:", await _testing.echo("hello from C++"))


if __name__ == "__main__":
    asyncio.run(main())
