"""A module's globals as its functions read them, shared by each family's table of cases.

A function of a Python module reads a global when it runs: a patch of the module reaches its next call and is gone
after it, a builtin the module does not bind is read from the builtins, and a deleted global is a NameError at the
next call.
"""

import builtins
import importlib
import inspect
from dataclasses import dataclass
from typing import Any, Callable
from unittest import mock

import pytest


@dataclass(frozen=True)
class Global:
    module: str  # the module's dotted name
    name: str  # the global one of its functions reads
    replacement: Any  # what the patch binds under the name
    probe: Callable[[], Any]  # a call (sync or async) that uses the name, answering what it made of it
    patched: Any  # the probe's answer under the patch
    original: Any  # and without it
    deleted: Any = NameError  # the answer once the name is gone, when the call absorbs the NameError

    def __str__(self):
        return f"{self.module.rpartition('.')[2]}.{self.name}"

    @property
    def builtin(self):
        return hasattr(builtins, self.name)


async def observe(probe):
    answer = probe()
    return await answer if inspect.isawaitable(answer) else answer


async def check_patch(case):
    module = importlib.import_module(case.module)
    with mock.patch.object(module, case.name, case.replacement, create=case.builtin):
        assert await observe(case.probe) == case.patched
    assert (case.name in vars(module)) is not case.builtin
    assert await observe(case.probe) == case.original


async def check_deleted(case):
    module = importlib.import_module(case.module)
    with mock.patch.dict(vars(module)):
        del vars(module)[case.name]
        if case.deleted is NameError:
            with pytest.raises(NameError, match=f"^name '{case.name}' is not defined$"):
                await observe(case.probe)
        else:
            assert await observe(case.probe) == case.deleted
    assert await observe(case.probe) == case.original


def ids(cases):
    return [str(case) for case in cases]


def module_own(cases):
    """The cases whose name the module binds itself; a builtin is never in the module to delete."""
    return [case for case in cases if not case.builtin]


def table_tests(cases):
    """The two tests of a family's table, for the family's test module to bind under their own names: a patch
    served and undone, and a deleted name's NameError."""

    @pytest.mark.parametrize("case", cases, ids=ids(cases))
    async def test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back(case):
        await check_patch(case)

    own = module_own(cases)

    @pytest.mark.parametrize("case", own, ids=ids(own))
    async def test_a_deleted_module_global_is_a_name_error_at_the_next_call(case):
        await check_deleted(case)

    return (
        test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back,
        test_a_deleted_module_global_is_a_name_error_at_the_next_call,
    )
