"""What the library hands out copies and pickles as Python's own objects do: module functions, methods and classes
by reference, instances by their state, and a merger as the call of its factory. Where Python has no loadable form
(a closure, a coroutine, a generator), pickling fails at `dumps`, as it does for the plain-Python twin, and nothing
unloadable is ever written. Process pools get what the library hands out in fresh processes."""

import base64
import copy
import functools
import gc
import http
import multiprocessing
import pickle
import textwrap
import weakref
from concurrent.futures import ProcessPoolExecutor

import pytest
from isolated import run_python
from vorn_core.constants import DefaultChunkMetadata
from vorn_core.schema import Chunk

from vorn_retrieval.chunk_processor import (
    ChunkMetadataMerger,
    DedupeChunkProcessor,
    MergingChunkProcessor,
    concatenate,
    merge_overlapping_strings,
)
from vorn_retrieval.chunk_processor import mergers
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling
from vorn_retrieval.utils import sql_utils
from vorn_retrieval.utils.fusion import resolve_fusion_fn
from vorn_retrieval.utils.rank_fusion import FuseableT, unique_by_key

PREV, NEXT = DefaultChunkMetadata.PREV_CHUNK_ID, DefaultChunkMetadata.NEXT_CHUNK_ID
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
TEXTS = ["Title\nA B C", "Title\nC D E", "  E F  "]
VALUES = ["a", 1, "", "b"]


def mergers_made():
    """Mergers as users make them: defaults, positional and keyword arguments."""
    return {
        "concatenate()": concatenate(),
        "concatenate('+')": concatenate("+"),
        "concatenate(delimiter=', ')": concatenate(delimiter=", "),
        "merge_overlapping_strings()": merge_overlapping_strings(),
        "merge_overlapping_strings(' ', 2, 50)": merge_overlapping_strings(" ", 2, 50),
        "merge_overlapping_strings(max_window=3, delimiter='|')": merge_overlapping_strings(
            max_window=3, delimiter="|"
        ),
    }


def sample(merger):
    return merger(TEXTS if "overlap" in merger.__name__ else VALUES)


def linked_chunks():
    return [
        Chunk(id="c1", content="Hello World!", metadata={PREV: "c0", NEXT: "c2"}),
        Chunk(id="c3", content="beautiful today", metadata={PREV: "c2", NEXT: "c4"}),
        Chunk(id="c2", content="World! It is beautiful", metadata={PREV: "c1", NEXT: "c3"}),
    ]


def processors():
    return {
        "defaults": MergingChunkProcessor(),
        "configured": MergingChunkProcessor(
            prev_chunk_id_metadata=PREV,
            next_chunk_id_metadata=NEXT,
            id_merger_func=concatenate("/"),
            content_merger_func=merge_overlapping_strings(" | ", 2),
            metadata_merger=ChunkMetadataMerger(retained_keys={PREV}),
        ),
    }


def merged(processor, chunks):
    return processor._merge_chunk_group(chunks).model_dump()


def test_a_merger_pickles_as_its_factorys_call_and_copies_as_itself():
    for label, merger in mergers_made().items():
        for protocol in PROTOCOLS:
            loaded = pickle.loads(pickle.dumps(merger, protocol))
            assert loaded is not merger and sample(loaded) == sample(merger), (label, protocol)
            assert (loaded.__qualname__, repr(loaded).split(" at ")[0]) == (
                merger.__qualname__,
                repr(merger).split(" at ")[0],
            )
        # Functions, closures included, are immutable: the copy module gives the function itself.
        assert copy.copy(merger) is merger and copy.deepcopy(merger) is merger, label
    assert concatenate.__reduce__() == "concatenate"
    assert merge_overlapping_strings(" ", 2).__reduce__() == (merge_overlapping_strings, (" ", 2, 200))


def test_a_processor_pickles_and_copies_with_its_mergers():
    for label, processor in processors().items():
        expected = merged(processor, linked_chunks())
        for protocol in PROTOCOLS:
            assert merged(pickle.loads(pickle.dumps(processor, protocol)), linked_chunks()) == expected, label
        for copied in copy.copy(processor), copy.deepcopy(processor):
            assert merged(copied, linked_chunks()) == expected, label
            assert copied.id_merger_func is processor.id_merger_func  # as a Python closure is copied


def test_a_factory_that_no_longer_names_itself_fails_at_dumps(monkeypatch):
    merger = concatenate("+")
    monkeypatch.setattr(mergers, "concatenate", lambda delimiter="-": None)
    with pytest.raises(pickle.PicklingError, match="concatenate"):
        pickle.dumps(merger)


def test_a_merger_in_a_reference_cycle_is_collected():
    held = []
    merger = concatenate(held)
    held.append(merger)
    gone = weakref.ref(merger)
    del merger, held
    gc.collect()
    assert gone() is None


def test_pickles_load_in_a_fresh_process():
    # The child imports nothing of the library before it loads: unpickling imports what it needs.
    objects = {**mergers_made(), **processors()}
    expected = {label: sample(obj) if callable(obj) else merged(obj, linked_chunks()) for label, obj in objects.items()}
    pickles = [base64.b64encode(pickle.dumps((objects, linked_chunks()), protocol)).decode() for protocol in PROTOCOLS]
    result = run_python(
        f"""
        import base64, pickle, sys
        for data in {pickles!r}:
            objects, chunks = pickle.loads(base64.b64decode(data))
            got = {{}}
            for label, obj in objects.items():
                if callable(obj):
                    got[label] = obj({TEXTS!r} if "overlap" in obj.__name__ else {VALUES!r})
                else:
                    got[label] = obj._merge_chunk_group(chunks).model_dump()
            assert got == {expected!r}, got
        print("ok")
        """
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")


@pytest.fixture(scope="module")
def spawned_pool():
    """One pool of two fresh processes for every case below: starting processes is the slow part."""
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


def twin_closure(delimiter):
    def _concat_with_delimiter(values):
        return delimiter.join(map(str, values))

    return _concat_with_delimiter


def test_a_spawned_pool_runs_mergers_and_tasks_that_carry_a_processor(spawned_pool):
    made = mergers_made()
    futures = {label: spawned_pool.submit(merger, TEXTS if "overlap" in label else VALUES)
               for label, merger in made.items()}
    assert {label: future.result(timeout=120) for label, future in futures.items()} == {
        label: sample(merger) for label, merger in made.items()
    }
    for label, processor in processors().items():
        task = spawned_pool.submit(processor._merge_chunk_group, linked_chunks())
        assert task.result(timeout=120).model_dump() == merged(processor, linked_chunks()), label


def test_what_has_no_loadable_form_fails_in_the_parent_and_the_pool_goes_on(spawned_pool):
    # A processor holding a plain closure, or a lambda, fails as pickling the closure itself fails; the task is
    # refused before it reaches a worker, and the pool runs the next one.
    for merger in twin_closure("-"), lambda values: "-".join(values):
        with pytest.raises(Exception) as direct:
            pickle.dumps(merger)
        task = spawned_pool.submit(MergingChunkProcessor(id_merger_func=merger)._merge_chunk_group, linked_chunks())
        assert type(task.exception(timeout=120)) is type(direct.value)
        assert spawned_pool.submit(concatenate("+"), ["x", "y"]).result(timeout=120) == "x+y"


def test_a_spawned_pools_map_async_returns_in_time():
    values = [["a", "b"], [1, 2, 3], []]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        for merger in concatenate("+"), merge_overlapping_strings(" "):
            assert pool.map_async(merger, values).get(timeout=120) == [merger(v) for v in values]


async def twin_coroutine():
    return None


def twin_generator():
    yield from ()


# What the library hands out beside the plain-Python object of the same kind, and how both pickle:
# "reference" loads the very object, "value" an equal one, "refused" fails at dumps.
HANDED_OUT = [
    ("module function", lambda: sql_utils.format_sql_query, lambda: textwrap.dedent, "reference"),
    ("fusion strategy from the registry", lambda: resolve_fusion_fn("rrf"), lambda: textwrap.indent, "reference"),
    ("function on a class", lambda: MergingChunkProcessor._merge_chunk_group, lambda: textwrap.TextWrapper.wrap,
     "reference"),
    ("class", lambda: MergingChunkProcessor, lambda: textwrap.TextWrapper, "reference"),
    ("enumeration member", lambda: ErrorHandling.RAISE, lambda: http.HTTPStatus.OK, "reference"),
    ("type variable", lambda: FuseableT, lambda: __import__("typing").AnyStr, "reference"),
    ("bound method of a component", lambda: DedupeChunkProcessor()._process_chunks,
     lambda: textwrap.TextWrapper().wrap, "value"),
    ("component", lambda: ChunkMetadataMerger(retained_keys={"a"}), lambda: textwrap.TextWrapper(width=9), "value"),
    ("error", lambda: RetrievalValueError("bad", debug_info={"k": 1}), lambda: ValueError("bad"), "value"),
    ("merger", lambda: concatenate("+"), lambda: functools.partial("+".join), "value"),
    ("key extractor (a nested function)", lambda: BaseQueryTransformer.json_extractor("k"),
     lambda: twin_closure("k"), "refused"),
    ("coroutine", lambda: MergingChunkProcessor()._process_chunks([]), twin_coroutine, "refused"),
    ("coroutine's iterator", lambda: MergingChunkProcessor()._process_chunks([]).__await__(),
     lambda: twin_coroutine().__await__(), "refused"),
    ("lazy iterator", lambda: unique_by_key([1, 2], str), twin_generator, "refused"),
    ("module", lambda: mergers, lambda: textwrap, "refused"),
]


def state(obj):
    if isinstance(obj, BaseException):
        return type(obj), obj.args, vars(obj)
    if hasattr(obj, "__self__"):
        return state(obj.__self__), obj.__func__
    return type(obj), vars(obj) if hasattr(obj, "__dict__") else obj


def outcome(make, protocol):
    obj = make()
    try:
        data = pickle.dumps(obj, protocol)
    except Exception as error:
        return "refused", type(error)
    finally:
        if hasattr(obj, "close"):
            obj.close()  # an unawaited coroutine
    loaded = pickle.loads(data)
    return ("reference", None) if loaded is obj else ("value", state(loaded) == state(obj))


@pytest.mark.parametrize("kind, library, twin, expected", HANDED_OUT, ids=[row[0] for row in HANDED_OUT])
def test_what_is_handed_out_pickles_and_copies_as_the_plain_python_twin(kind, library, twin, expected):
    for protocol in 2, pickle.DEFAULT_PROTOCOL:
        got, detail = outcome(library, protocol)
        assert got == expected, kind
        if expected == "value":
            assert detail, kind
        if expected == "refused":
            assert detail is outcome(twin, protocol)[1], kind
        else:
            assert outcome(twin, protocol)[0] == expected
    # At the oldest protocols too, nothing is written that does not load.
    for protocol in 0, 1:
        assert outcome(library, protocol)[0] in (expected, "refused"), kind
    for copier in copy.copy, copy.deepcopy:
        results = []
        for make in library, twin:
            obj = make()
            try:
                results.append(type(copier(obj)) is type(obj) and "copied")
            except Exception as error:
                results.append(type(error))
            finally:
                if hasattr(obj, "close"):
                    obj.close()
        assert results[0] == results[1], (kind, copier)
