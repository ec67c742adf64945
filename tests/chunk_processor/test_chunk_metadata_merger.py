"""ChunkMetadataMerger: which keys survive a merge, and which merger function makes each value."""

import copy
import textwrap

import pytest
from vorn_core.constants import DefaultChunkMetadata

from vorn_retrieval.chunk_processor import ChunkMetadataMerger, concatenate, pick_first, pick_last
from vorn_retrieval.exceptions import RetrievalValueError

PREV, NEXT = DefaultChunkMetadata.PREV_CHUNK_ID, DefaultChunkMetadata.NEXT_CHUNK_ID


def test_defaults_and_stored_settings():
    merger = ChunkMetadataMerger()
    assert list(vars(merger)) == ["merger_map", "default_merger", "retained_keys"]
    assert merger.merger_map == {PREV: pick_first, NEXT: pick_last}
    assert list(merger.merger_map) == [PREV, NEXT]
    assert merger.default_merger is pick_first and merger.retained_keys is None
    assert ChunkMetadataMerger().merger_map is not merger.merger_map

    given_map, given_keys = {}, {"a"}
    configured = ChunkMetadataMerger(given_map, pick_last, given_keys)
    assert configured.merger_map is given_map
    assert configured.default_merger is pick_last
    assert configured.retained_keys is given_keys
    assert type(ChunkMetadataMerger).__name__ == "type" and ChunkMetadataMerger.__bases__ == (object,)


@pytest.mark.parametrize(
    ("settings", "metadatas", "expected"),
    [
        ({}, [], {}),
        ({}, None, {}),
        ({"retained_keys": {"a"}}, [], {}),
        ({}, [{"a": 1, "b": [2]}], {"a": 1, "b": [2]}),
        ({}, [{"a": 1, "b": 2}, {"b": 3, "c": 4}], {"b": 2}),
        ({}, [{PREV: "p1", NEXT: "n1", "k": 1}, {PREV: "p2", NEXT: "n2", "k": 2}, {PREV: "p3", NEXT: "n3", "k": 3}],
         {PREV: "p1", NEXT: "n3", "k": 1}),
        ({"merger_func_map": {}}, [{PREV: "p1", NEXT: "n1"}, {PREV: "p2", NEXT: "n2"}], {PREV: "p1", NEXT: "n1"}),
        ({"default_merger_func": pick_last}, [{"k": 1}, {"k": 2}], {"k": 2}),
        ({"merger_func_map": {"k": concatenate("+")}}, [{"k": 1, "j": 1}, {"k": 2, "j": 2}], {"k": "1+2", "j": 1}),
        ({"retained_keys": {"b"}}, [{"a": 1, "b": 2}, {"a": 3, "b": 4}], {"b": 2}),
        ({"retained_keys": set()}, [{"a": 1}, {"a": 2}], {}),
    ],
)
def test_merge(settings, metadatas, expected):
    assert ChunkMetadataMerger(**settings).merge(metadatas) == expected


def test_each_merger_runs_once_per_key_with_values_in_order():
    calls = []

    def record(values):
        calls.append(values)
        return "merged"

    metadatas = [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}, {"b": "z", "a": 3}]
    snapshot = [dict(m) for m in metadatas]
    merged = ChunkMetadataMerger(merger_func_map={"a": record}, default_merger_func=record).merge(metadatas)
    assert merged == {"a": "merged", "b": "merged"}
    assert len(calls) == 2 and [1, 2, 3] in calls and ["x", "y", "z"] in calls
    assert metadatas == snapshot
    assert all(merged is not m for m in metadatas)


def test_missing_retained_key_names_the_missing_keys():
    merger = ChunkMetadataMerger(retained_keys={"a", "b"}, default_merger_func=lambda values: pytest.fail("ran"))
    with pytest.raises(RetrievalValueError) as caught:
        merger.merge([{"a": 1, "b": 2}, {"a": 3}])
    assert caught.value.message == (
        "The following keys are missing in the metadata: {'b'}. Add the missing keys to the chunk metadata and retry."
    )
    with pytest.raises(RetrievalValueError) as caught:
        merger._get_retained_keys([{"c": 1}])
    assert caught.value.message.startswith("The following keys are missing in the metadata: {")
    assert "'a'" in caught.value.message and "'b'" in caught.value.message


def test_get_retained_keys():
    assert ChunkMetadataMerger()._get_retained_keys([{"a": 1, "b": 2}, {"b": 3, "a": 4, "c": 5}]) == {"a", "b"}
    keys = {"a"}
    assert ChunkMetadataMerger(retained_keys=keys)._get_retained_keys([{"a": 1, "b": 2}]) is keys


def test_merger_error_passes_through():
    failure = ArithmeticError("merger")

    def fail(values):
        raise failure

    with pytest.raises(ArithmeticError) as caught:
        ChunkMetadataMerger(default_merger_func=fail).merge([{"k": 1}])
    assert caught.value is failure


def test_replaced_retained_keys_step_is_used_by_merge():
    class OnlyA(ChunkMetadataMerger):
        def _get_retained_keys(self, metadatas):
            return {"a"}

    assert OnlyA().merge([{"a": 1, "b": 2}, {"a": 3, "b": 4}]) == {"a": 1}
    # A key the step gives is read from every mapping, as Python reads it, even where one value is picked.
    with pytest.raises(KeyError):
        OnlyA().merge([{"a": 1}, {"b": 2}])


# Replaced steps, for the programs below.
STEPS = """
class UsesItsInput(ChunkMetadataMerger):
    def _get_retained_keys(self, metadatas):
        for metadata in metadatas:  # one pass, all a step can make of an iterator
            return set(metadata)
        return set()

class EmptiesItsInput(ChunkMetadataMerger):
    def _get_retained_keys(self, metadatas):
        metadatas.clear()
        return {"a"}
"""

ITERABLE_MERGES = {
    "empty generator": ("ChunkMetadataMerger()", "(m for m in ())", "[]"),
    "empty iterator, retained keys": ("ChunkMetadataMerger(retained_keys={'a'})", "iter([])", "[]"),
    "generator of mappings": ("ChunkMetadataMerger()", "(m for m in [{'a': 1, 'b': 2}, {'b': 3}])",
                              "[{'a': 1, 'b': 2}, {'b': 3}]"),
    "step using up a one-item iterator": ("UsesItsInput()", "iter([{'a': 1, 'b': 2}])", "[{'a': 1, 'b': 2}]"),
    "step emptying its list": ("EmptiesItsInput()", "iter([{'a': 1}])", "[{'a': 1}]"),
}


@pytest.mark.parametrize(("merger", "given", "as_list"), ITERABLE_MERGES.values(), ids=ITERABLE_MERGES.keys())
def test_any_iterable_merges_as_its_list_does(merger, given, as_list):
    # Mended: an iterator is truthy whatever it holds, so an empty one reached the native merge, which read a
    # first mapping that was not there; so did one a replaced step had used up. Both crashed the process.
    from isolated import run_python

    result = run_python("from vorn_retrieval.chunk_processor import ChunkMetadataMerger\n" + STEPS + f"""
print(repr({merger}.merge({given})))
print(repr({merger}.merge({as_list})))
""")
    assert (result.returncode, result.stderr) == (0, "")
    from_iterable, from_list = result.stdout.splitlines()
    assert from_iterable == from_list


MERGE_WRAPPERS = {
    "subclass calling super()": """
        class Merger(ChunkMetadataMerger):
            def merge(self, metadatas):
                return super().merge(metadatas)
        merger = Merger()
    """,
    "spy wrapping the bound method": """
        from unittest import mock
        merger = ChunkMetadataMerger()
        mock.patch.object(merger, "merge", wraps=merger.merge).start()
    """,
    "partialmethod of the library's merge": """
        import functools
        class Merger(ChunkMetadataMerger):
            merge = functools.partialmethod(ChunkMetadataMerger.merge)
        merger = Merger()
    """,
}


@pytest.mark.parametrize("wrapper", MERGE_WRAPPERS.values(), ids=MERGE_WRAPPERS.keys())
def test_a_merge_that_reaches_the_librarys_own_merges_once(wrapper):
    # Mended: the library's merge went back through `self.merge` whenever it was not the library's own
    # bound method, so each of these called itself without end (the partialmethod one crashed).
    from isolated import run_python

    result = run_python(
        "import asyncio\n"
        "from vorn_core.schema import Chunk\n"
        "from vorn_retrieval.chunk_processor import ChunkMetadataMerger, MergingChunkProcessor\n"
        + textwrap.dedent(wrapper)
        + """
print(merger.merge([{"a": 1, "b": 1}, {"a": 2}]))
chunks = [Chunk(id="x", content="x", metadata={"next_chunk_id": "y", "a": 1}),
          Chunk(id="y", content="y", metadata={"prev_chunk_id": "x", "a": 2})]
merged = asyncio.run(MergingChunkProcessor(metadata_merger=merger).process_chunks(chunks))
print(merged[0].metadata["a"], merged[0].metadata["merged_ids"])
""",
        timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["{'a': 1}", "1 ['x', 'y']"]


def test_a_loop_made_only_of_library_calls_raises_recursion_error():
    # Mended: with no Python frame in the loop nothing counted its depth, and the C stack overflowed;
    # it is checked too in a thread whose stack is much smaller than the main thread's.
    from isolated import run_python

    result = run_python("""
import functools, threading
from vorn_retrieval.chunk_processor import ChunkMetadataMerger

def loop():
    merger = ChunkMetadataMerger()
    # The merger of key "a" merges the values, which are the very mappings being merged.
    merger.merger_map = {"a": functools.partial(ChunkMetadataMerger.merge, merger)}
    looped = {}
    looped["a"] = looped
    try:
        merger.merge([looped, looped])
    except RecursionError as error:
        print(error)

loop()
threading.stack_size(512 * 1024)
thread = threading.Thread(target=loop)
thread.start()
thread.join()
""", timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["maximum recursion depth exceeded while calling a Python object"] * 2


def test_deep_copies_merge_alike():
    # Mended: the library's merger functions could not be copied, so neither could a merger.
    merger = ChunkMetadataMerger(merger_func_map={"a": concatenate("+")}, retained_keys={"a", "b"})
    copied = copy.deepcopy(merger)
    assert copied is not merger and copied.merger_map is not merger.merger_map
    metadatas = [{"a": 1, "b": 2}, {"a": 3, "b": 4}]
    assert copied.merge(metadatas) == merger.merge(metadatas) == {"a": "1+3", "b": 2}
