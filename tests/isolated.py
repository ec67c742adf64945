"""Runs a piece of Python in a fresh interpreter, for behaviour that could crash or hang the test run."""

import os
import subprocess
import sys
import textwrap


def _environment(**changes):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **changes)


def run_python(code, timeout=60):
    """The finished process running `code` (dedented) with this interpreter and import path."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=_environment())


def run_python_together(code, times, timeout=60, **environment):
    """(exit code, stderr) of `times` processes running `code` side by side, as `run_python` runs it, with
    `environment`'s variables set."""
    return [(code, stderr) for code, _, stderr in outcomes_together(code, times, timeout, **environment)]


def outcomes_together(code, times, timeout=60, **environment):
    """(exit code, stdout, stderr) of `times` processes running `code` side by side, as `run_python_together`
    runs them."""
    processes = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=_environment(**environment))
                 for _ in range(times)]
    outcomes = []
    try:
        for process in processes:
            stdout, stderr = process.communicate(timeout=timeout)
            outcomes.append((process.returncode, stdout, stderr))
    finally:
        for process in processes:
            process.kill()  # only those left running when one timed out
    return outcomes


def sanitizer_options():
    """Under AddressSanitizer, our frames keep their locals on its side stacks. It poisons the redzones of a frame
    on the thread's stack until the frame returns or a C++ throw it sees unpoisons the stack, and a forced unwind
    does neither: its own next check (as the first landing pad calls it) would trip over the poison left behind."""
    options = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": options + ":detect_stack_use_after_return=1"} if options is not None else {}


# A step that Python code of a library call runs: it tells the main thread (`inside`, a threading.Event) that the
# call is under way, then runs on until its thread is ended. For the programs of the exit and fork tests.
SPIN = """
inside = threading.Event()

def spin(*args, **kwargs):
    # Python code that a library call runs: tells the main thread, then runs on until the thread is ended.
    inside.set()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pass
"""
