"""Deep chains of coroutines and interpreter shutdown, each in a fresh interpreter with a time limit and
compared with the same code written as `async def`: they must end cleanly, not crash, hang or grow."""

import pytest

from isolated import run_python

PROLOGUE = """
import asyncio, warnings
import vorn_retrieval_testing as t

async def python_await_call(function, *args):
    return await function(*args)

async def python_hold(value):
    return value

def peak_megabytes():
    # This process's own peak (ru_maxrss would count the parent's, kept across exec).
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024
"""

# A chain of `async def` coroutines survives 100,000 links (200,000 overflow CPython's own stack); C++
# ones must survive far longer chains.
KINDS = {
    "C++": {"await_call": "t.await_call", "hold": "t.await_named", "chain": 500_000},
    "async def": {"await_call": "python_await_call", "hold": "python_hold", "chain": 100_000},
}


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_recursion_through_unstarted_coroutines_stops_at_the_recursion_limit(kind):
    # Mended: C++ coroutines awaiting unstarted C++ coroutines nested without limit, growing memory
    # by hundreds of megabytes a second and never raising.
    result = run_python(PROLOGUE + f"""
def again():
    return {kind["await_call"]}(again)
try:
    asyncio.run(again())
except RecursionError as error:
    print(type(error).__name__, error)
print(peak_megabytes() < 500)
""", timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["RecursionError maximum recursion depth exceeded", "True"]


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_freeing_a_long_chain_of_unstarted_coroutines(kind):
    # Mended: each coroutine freed the one it held from inside its own freeing, so a long chain of them
    # overflowed the C stack.
    result = run_python(PROLOGUE + f"""
warnings.simplefilter("ignore")
chain = None
for _ in range({kind["chain"]}):
    chain = {kind["hold"]}(chain)
del chain
print("freed")
""", timeout=60)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "freed\n")


def test_a_never_awaited_coroutine_left_for_shutdown_reports_as_async_def_does():
    # Mended: freed at shutdown, it printed "ImportError: sys.meta_path is None" where an async def
    # prints only its warning.
    outputs = {}
    for name, kind in KINDS.items():
        result = run_python(PROLOGUE + f"""
pending = {kind["hold"]}(1)
""", timeout=60)
        assert result.returncode == 0
        outputs[name] = result.stderr.replace("python_hold", "NAME").replace("await_named", "NAME")
    assert outputs["C++"] == outputs["async def"]


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_a_child_forked_while_another_thread_frees_a_chain_frees_its_own_coroutines(kind):
    # Mended: how deep the frees went and what they put off was the process's, so a child forked while another
    # thread was fifty coroutines deep in a freeing put off every freeing of its own for good.
    result = run_python(PROLOGUE + f"""
import os, sys, threading, time
warnings.simplefilter("ignore")  # never-awaited coroutines; fork() with threads running
inside = threading.Event()

class Blocking:
    def __del__(self):  # freed fifty coroutines deep: lets go of the interpreter lock there
        inside.set()
        time.sleep(0.5)

class Reporting:
    def __del__(self):
        print("freed")

def free_chain():
    chain = {kind["hold"]}(Blocking())
    for _ in range(49):
        chain = {kind["hold"]}(chain)
    del chain

freeing = threading.Thread(target=free_chain)
freeing.start()
inside.wait(30)
child = os.fork()
if child == 0:
    held = {kind["hold"]}(Reporting())
    del held
    sys.exit(0)
print("child", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
freeing.join()
""", timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "freed\nchild 0\n", "")
