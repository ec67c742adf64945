"""The suite on several cores: scripts/test.sh runs it under pytest-xdist with `--dist loadgroup`, where each test
is a work unit of its own, dealt to whichever worker is free, and tests that share an `xdist_group` run together on
one worker.

A test marked `alone` waits until every other test has ended; then the tests so marked run one after another on one
worker while the other workers stop, so that a time compared or bounded means what it means in a run on one core.
Tests that start the real engines (the `engines` fixture) go first: they are the longest, and a run on many cores
should not end waiting for one of them.

xdist's own loadgroup learns a test's group from a suffix that the worker appends to the test's id, which pytest 9.2
no longer lets it change: the groups were silently ignored. Here each worker writes its tests' groups to a file that
the scheduler in the controller reads once every worker has collected."""

import json
import os
import shutil
import tempfile

import pytest

ALONE = "alone"  # the group that the tests marked alone make up
_KEY = "vorn_groups"  # the folder of the groups' files, in each worker's `workerinput`

try:
    from xdist.scheduler import LoadScopeScheduling
except ImportError:  # pytest-xdist not installed: the suite runs in one process
    LoadScopeScheduling = object


def alone_reason(item):
    """Why `item` must run alone, or None. The reason is required: it is what a reader of the test sees."""
    marker = item.get_closest_marker("alone")
    if marker is None:
        return None
    reason = marker.args[0] if marker.args else marker.kwargs.get("reason")
    if not reason:
        raise pytest.UsageError(f"{item.nodeid}: pytest.mark.alone needs the reason the test must run alone")
    if item.get_closest_marker("xdist_group") is not None:
        raise pytest.UsageError(f"{item.nodeid}: a test marked alone is in no xdist group")
    return reason


def group(item):
    """The group `item` runs in, or None (a unit of its own)."""
    if alone_reason(item) is not None:
        return ALONE
    names = sorted({str(mark.args[0] if mark.args else mark.kwargs.get("name", "default"))
                    for mark in item.iter_markers("xdist_group")})
    return "_".join(names) or None


def arrange(config, items):
    """Puts the engine tests first and the tests that run alone last, each kept in collection order (every worker
    arranges its collection alike, as xdist requires). In a worker, writes the tests' groups for the scheduler."""
    groups = {item.nodeid: group(item) for item in items}
    first = [item for item in items if groups[item.nodeid] != ALONE and "engines" in item.fixturenames]
    last = [item for item in items if groups[item.nodeid] == ALONE]
    placed = {id(item) for item in first + last}
    items[:] = first + [item for item in items if id(item) not in placed] + last
    workerinput = getattr(config, "workerinput", {})
    if _KEY in workerinput:
        path = os.path.join(workerinput[_KEY], workerinput["workerid"])
        with open(path + ".partial", "w") as file:
            json.dump({nodeid: name for nodeid, name in groups.items() if name is not None}, file)
        os.replace(path + ".partial", path)  # whole, or not there


def configure(config):
    """In the controller of a parallel run: the folder where the workers write their tests' groups."""
    if config.getoption("dist", None) == "loadgroup" and not hasattr(config, "workerinput"):
        config.stash[_folder] = tempfile.mkdtemp(prefix="vorn-test-groups-")


def configure_node(node):
    folder = node.config.stash.get(_folder, None)
    if folder is not None:
        node.workerinput[_KEY] = folder


def unconfigure(config):
    folder = config.stash.get(_folder, None)
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


_folder = pytest.StashKey[str]()


class AloneLastScheduling(LoadScopeScheduling):
    """xdist's loadgroup with the groups each worker wrote, and the `alone` group held back until no other test is
    pending anywhere. A test that crashed its worker is not run again (loadgroup would, until the workers' restarts
    ran out)."""

    def __init__(self, config, log=None):
        super().__init__(config, log)
        self.groups = None

    def schedule(self):
        if self.groups is None:
            folder = self.config.stash[_folder]
            worker = next(iter(self.registered_collections)).workerinput["workerid"]
            with open(os.path.join(folder, worker)) as file:
                self.groups = json.load(file)
        super().schedule()

    def _split_scope(self, nodeid):
        return self.groups.get(nodeid, nodeid)

    def _assign_work_unit(self, node):
        if ALONE in self.workqueue:
            if len(self.workqueue) > 1:
                self.workqueue.move_to_end(ALONE)
            else:
                # Every other test is dealt. A worker runs a test once it has the next one or is told to stop: the
                # others are told now, and this worker takes the group once they have all ended.
                for other in self.nodes:
                    if other is not node:
                        other.shutdown()
                if len(self.nodes) > 1:
                    return
        super()._assign_work_unit(node)

    def remove_node(self, node):
        # A worker that stopped, or died. The units it had not finished go back to the queue; the test it was
        # running when it died counts as done (xdist reports it as failed).
        workload = self.assigned_work.pop(node)
        crashed = None
        unfinished = {scope: unit for scope, unit in workload.items() if not all(unit.values())}
        if unfinished:
            crashed = next(nodeid for unit in unfinished.values() for nodeid, done in unit.items() if not done)
            unfinished[self._split_scope(crashed)][crashed] = True
            for scope, unit in unfinished.items():
                if not all(unit.values()):
                    self.workqueue[scope] = unit
        for other in self.assigned_work:
            self._reschedule(other)
        return crashed
