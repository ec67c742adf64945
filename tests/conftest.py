import os
import sys

import pytest

# Test helpers shared by the whole suite live next to this file.
sys.path.insert(0, os.path.dirname(__file__))

import parallel  # noqa: E402  (a helper beside this file)

# How the suite runs on several cores: tests/parallel.py.


def pytest_configure(config):
    parallel.configure(config)


def pytest_unconfigure(config):
    parallel.unconfigure(config)


def pytest_collection_modifyitems(config, items):
    parallel.arrange(config, items)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    parallel.configure_node(node)


@pytest.hookimpl(optionalhook=True, tryfirst=True)  # before xdist makes its own
def pytest_xdist_make_scheduler(config, log):
    if config.getoption("dist", None) == "loadgroup":
        return parallel.AloneLastScheduling(config, log)
    return None
