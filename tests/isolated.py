"""Runs a piece of Python in a fresh interpreter, for behaviour that could crash or hang the test run."""

import os
import subprocess
import sys
import textwrap


def run_python(code, timeout=60):
    """The finished process running `code` (dedented) with this interpreter and import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
