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
    processes = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, env=_environment(**environment))
                 for _ in range(times)]
    outcomes = []
    try:
        for process in processes:
            _, stderr = process.communicate(timeout=timeout)
            outcomes.append((process.returncode, stderr))
    finally:
        for process in processes:
            process.kill()  # only those left running when one timed out
    return outcomes


def run_python_outputs(code, times, timeout=60):
    """(exit code, stdout, stderr) of `times` processes running `code` side by side, as `run_python` runs it."""
    processes = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=_environment())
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
