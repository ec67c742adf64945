"""DedupeChunkProcessor: repeated ids dropped, repeated contents recorded under "dupes" on the kept chunk."""

import pytest
from vorn_core.schema import Chunk

from vorn_retrieval.chunk_processor import DedupeChunkProcessor
from vorn_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vorn_retrieval.constants import DUPES_METADATA


def chunk(id_, content, score=None, **metadata):
    return Chunk(id=id_, content=content, metadata=metadata, score=score)


async def dedupe(chunks):
    return await DedupeChunkProcessor().process_chunks(chunks)


def shape(result):
    """Each output chunk's id with the ids its record holds."""
    return [(c.id, list(c.metadata.get(DUPES_METADATA, {}))) for c in result]


def test_class_shape():
    assert DedupeChunkProcessor.__bases__ == (BaseChunkProcessor,)
    assert "_process_chunks" in vars(DedupeChunkProcessor)
    assert "process_chunks" not in vars(DedupeChunkProcessor)


async def test_empty_list_gives_a_new_empty_list():
    given = []
    result = await dedupe(given)
    assert result == [] and result is not given


async def test_repeated_content_is_recorded_on_the_kept_chunk():
    a, b, c, d = chunk("a", "x", k="a"), chunk("b", "y"), chunk("c", "x", k="c"), chunk("d", "z")
    result = await dedupe([a, b, c, d])
    assert [r.id for r in result] == ["a", "b", "d"]
    assert result[1] is b and result[2] is d
    rebuilt = result[0]
    assert rebuilt is not a
    assert (rebuilt.id, rebuilt.content) == ("a", "x")
    assert rebuilt.metadata == {"k": "a", DUPES_METADATA: {"c": {"k": "c"}}}
    # The record holds the dropped chunk's own metadata mapping, so a change shows on both.
    assert rebuilt.metadata[DUPES_METADATA]["c"] is c.metadata
    rebuilt.metadata[DUPES_METADATA]["c"]["seen"] = True
    assert c.metadata["seen"] is True
    # The kept chunk itself is unchanged.
    assert a.metadata == {"k": "a"}


@pytest.mark.parametrize(
    ("batch", "expected"),
    [
        pytest.param([("a", "x"), ("a", "y")], [("a", [])], id="same id, other content: dropped without a trace"),
        pytest.param([("a", "x"), ("b", "x"), ("b", "y")], [("a", ["b"])], id="dropped for its id after a record"),
        pytest.param([("a", "x"), ("b", "x"), ("c", "x")], [("a", ["b", "c"])], id="records keep input order"),
        pytest.param([("a", ""), ("b", "")], [("a", ["b"])], id="empty contents are equal"),
        pytest.param([("a", "Cafe"), ("b", "cafe"), ("c", "cafe "), ("d", "Café"), ("e", "Cafe\u0301")],
                     [("a", []), ("b", []), ("c", []), ("d", []), ("e", [])], id="case, spacing, normal form differ"),
        pytest.param([("a", "é😀\u2028"), ("b", "é😀\u2028"), ("c", "é😀\u2029")], [("a", ["b"]), ("c", [])],
                     id="non-ASCII contents"),
        pytest.param([("a", "x"), ("b", "y"), ("c", "y"), ("d", "x")], [("a", ["d"]), ("b", ["c"])],
                     id="output in order of first appearance"),
    ],
)
async def test_dedupe_table(batch, expected):
    assert shape(await dedupe([chunk(i, c) for i, c in batch])) == expected


@pytest.mark.parametrize("length", [55, 56, 63, 64, 65, 119, 120, 128, 1000])
async def test_contents_differing_only_at_the_end_are_different(length):
    # Every byte counts in the digest, across block and padding boundaries.
    base = "".join(chr(97 + i % 26) for i in range(length))
    variants = [base, base[:-1] + "#", base[:-1] + "é", base + "\n"]
    result = await dedupe([chunk(str(i), text) for i, text in enumerate(variants)] + [chunk("same", base)])
    assert shape(result) == [("0", ["same"]), ("1", []), ("2", []), ("3", [])]


async def test_scores():
    kept_with_record = chunk("a", "x", score=0.9)
    kept_alone = chunk("b", "y", score=0.5)
    result = await dedupe([kept_with_record, kept_alone, chunk("c", "x", score=0.1)])
    assert result[0].score is None
    assert result[1] is kept_alone and result[1].score == 0.5


async def test_old_record_is_replaced_in_place_not_merged():
    old = {"gone": {"k": 1}}
    a = Chunk(id="a", content="x", metadata={"first": 1, DUPES_METADATA: old, "last": 2})
    result = await dedupe([a, chunk("b", "x")])
    assert list(result[0].metadata) == ["first", DUPES_METADATA, "last"]
    assert result[0].metadata[DUPES_METADATA] == {"b": {}}
    assert a.metadata[DUPES_METADATA] is old


async def test_running_again_on_the_output_gives_the_same_objects():
    first = await dedupe([chunk("a", "x"), chunk("b", "x"), chunk("c", "y"), chunk("c", "z")])
    second = await dedupe(first)
    assert all(x is y for x, y in zip(first, second, strict=True))


@pytest.mark.parametrize(
    ("content", "error"),
    [(42, AttributeError), ("lone \ud800 surrogate", UnicodeEncodeError)],
    ids=["not text", "lone surrogate"],
)
async def test_content_that_cannot_be_encoded_fails_and_changes_nothing(content, error):
    given = [chunk("a", "x", k=1), chunk("b", "x", k=2), chunk("c", content)]
    with pytest.raises(error):
        await dedupe(given)
    assert [c.metadata for c in given] == [{"k": 1}, {"k": 2}, {}]


async def test_chunk_with_an_id_seen_before_is_not_encoded():
    # The repeated id is dropped before its content is looked at, so content that cannot be encoded
    # does no harm there.
    result = await dedupe([chunk("a", "x"), chunk("a", 42)])
    assert shape(result) == [("a", [])]


async def test_fields_are_read_anew_after_the_chunk_class_changes():
    class Patched(Chunk):
        pass

    a, b = Patched(id="a", content="x"), Patched(id="b", content="y")
    assert [c.id for c in await dedupe([a, b])] == ["a", "b"]
    # A lookup hook added after a first pass decides every later read, as it does for Python.
    Patched.__getattribute__ = lambda self, name: "same" if name == "id" else object.__getattribute__(self, name)
    assert [c.content for c in await dedupe([a, b])] == ["x"]


def model_state(chunk):
    """Everything a chunk record holds: its class, its dict in order, and pydantic's own state."""
    return (
        type(chunk),
        list(chunk.__dict__.items()),
        [type(value) for value in chunk.__dict__.values()],
        chunk.__pydantic_fields_set__,
        chunk.__pydantic_extra__,
        chunk.__pydantic_private__,
    )


def reference_dedupe(chunks):
    """The rules in plain Python: rebuilt chunks come from the record's own constructor."""
    import hashlib

    seen, first = set(), {}
    for c in chunks:
        if c.id in seen:
            continue
        seen.add(c.id)
        key = hashlib.sha256(c.content.encode("utf-8")).hexdigest()
        if key in first:
            first[key][1][c.id] = c.metadata
        else:
            first[key] = (c, {})
    return [
        Chunk(id=c.id, content=c.content, metadata={**c.metadata, DUPES_METADATA: dupes}) if dupes else c
        for c, dupes in first.values()
    ]


@pytest.mark.parametrize("seed", range(12))
async def test_matches_the_python_rules_on_random_batches(seed):
    import random

    rng = random.Random(seed)
    texts = ["", "x", "é", "😀", "a" * 55, "b" * 64, "c" * 119, "d" * 700, "e\u2028" * 40]
    count = rng.choice([3, 15, 16, 17, 40, 300])
    # Contents made anew, or the very objects met before (a text met again has its digest already); now and
    # then a content of a str subclass, read in turn, between runs read in place.
    shared = [rng.choice(texts) + str(n) for n in range(count // 3 + 1)]

    def content():
        made = rng.choice(texts) + str(rng.randrange(count // 3 + 1))
        return rng.choice([made, rng.choice(shared), rng.choice(shared), IdText(made) if rng.random() < 0.1 else made])

    batch = [
        Chunk(
            id=f"id{rng.randrange(count)}",
            content=content(),
            metadata={f"k{j}": rng.random() for j in range(rng.randrange(3))},
            score=rng.choice([None, 0.5]),
        )
        for _ in range(count)
    ]
    result = await dedupe(batch)
    expected = reference_dedupe(batch)
    assert [model_state(r) for r in result] == [model_state(e) for e in expected]
    assert [r is e for r, e in zip(result, expected)] == [e in batch for e in expected]


class IdText(str):
    pass


@pytest.mark.parametrize(
    "break_it",
    [
        pytest.param(lambda a, b, monkeypatch: None, id="the plain record"),
        pytest.param(lambda a, b, monkeypatch: a.__dict__.__setitem__("id", IdText("a")), id="an id of a str subclass"),
        pytest.param(lambda a, b, monkeypatch: a.metadata.__setitem__(IdText("k"), 1), id="a key of a str subclass"),
        pytest.param(
            lambda a, b, monkeypatch: monkeypatch.setattr(
                Chunk, "__init__", lambda self, **data: Chunk.__mro__[1].__init__(self, **data, score=0.25)
            ),
            id="a constructor of its own",
        ),
    ],
)
async def test_rebuilt_chunks_equal_what_the_constructor_builds(break_it, monkeypatch):
    a, b = chunk("a", "same", k=1), chunk("b", "same", j=2)
    break_it(a, b, monkeypatch)
    (rebuilt,) = await dedupe([a, b])
    expected = Chunk(id=a.id, content=a.content, metadata={**a.metadata, DUPES_METADATA: {"b": b.metadata}})
    assert model_state(rebuilt) == model_state(expected)


async def test_rebuilding_fails_as_the_constructor_fails():
    a, b = chunk("a", "same"), chunk("b", "same")
    a.metadata[1] = "not a text key"
    with pytest.raises(Exception) as raised:
        await dedupe([a, b])
    with pytest.raises(Exception) as expected:
        Chunk(id="a", content="same", metadata={**a.metadata, DUPES_METADATA: {}})
    assert type(raised.value) is type(expected.value) and str(raised.value) == str(expected.value)


class LoudId(Chunk):
    """A record whose id cannot be read."""

    def __getattribute__(self, name):
        if name == "id":
            raise LookupError("no id")
        return super().__getattribute__(name)


async def test_the_first_failure_in_input_order_is_raised():
    # As the plain rules run chunk by chunk, an earlier content that cannot be encoded fails before a
    # later id that cannot be read.
    batch = [chunk("a", "x"), chunk("b", 42), LoudId(id="c", content="y")]
    with pytest.raises(AttributeError):
        await dedupe(batch)
    with pytest.raises(LookupError):
        await dedupe([chunk("a", "x"), LoudId(id="c", content="y"), chunk("b", 42)])


def run_now(batch):
    try:
        DedupeChunkProcessor()._process_chunks(batch).send(None)
    except StopIteration as done:
        return done.value


async def test_a_call_made_during_another_gives_both_their_own_results():
    inner_results = []

    class Text:
        """Content that runs a second de-duplication while it is encoded."""

        def encode(self, encoding):
            inner = [chunk(f"i{n}", str(n % 3), n=n) for n in range(40)]
            inner_results.append((inner, run_now(inner)))
            return "1".encode(encoding)

    outer = [chunk(f"o{n}", str(n % 5), n=n) for n in range(40)]
    outer[20:20] = [chunk("t", Text())]
    result = run_now(outer)
    assert len(inner_results) == 1
    expected = reference_dedupe(outer)
    assert [model_state(r) for r in result] == [model_state(e) for e in expected]
    inner, inner_result = inner_results[0]
    assert [model_state(r) for r in inner_result] == [model_state(e) for e in reference_dedupe(inner)]
    # Both calls leave nothing behind: a later call on the same batch gives the same again.
    assert [model_state(r) for r in run_now(inner)] == [model_state(e) for e in reference_dedupe(inner)]


class OtherChunk(Chunk):
    pass


@pytest.mark.parametrize(
    "odd",
    [
        pytest.param(lambda n: chunk(IdText(f"k{n % 7}"), f"c{n % 5}"), id="an id of a str subclass"),
        pytest.param(lambda n: chunk(f"k{n % 7}", f"é{n % 5}"), id="a content that is not ASCII"),
        pytest.param(lambda n: chunk(f"k{n % 7}", IdText(f"c{n % 5}")), id="a content of a str subclass"),
        pytest.param(lambda n: OtherChunk(id=f"k{n % 7}", content=f"c{n % 5}"), id="a chunk of another class"),
    ],
)
async def test_a_chunk_of_another_kind_midway_changes_no_result(odd):
    import sys

    batch = [chunk(f"k{n % 11}", f"c{n % 5}", n=n) for n in range(30)]
    batch[12:12] = [odd(n) for n in range(3)]
    counts = [sys.getrefcount(c.id) for c in batch] + [sys.getrefcount(c.content) for c in batch]
    result = await dedupe(batch)
    expected = reference_dedupe(batch)
    assert [model_state(r) for r in result] == [model_state(e) for e in expected]
    del result, expected
    assert [sys.getrefcount(c.id) for c in batch] + [sys.getrefcount(c.content) for c in batch] == counts


async def test_ids_read_before_python_code_runs_are_kept_alive():
    early = [chunk("".join(["id", str(n)]), f"early {n}") for n in range(50)]  # each id held by its chunk only

    class Text:
        """Content whose encoding lets go of the ids read so far and fills their memory with other texts."""

        def encode(self, encoding):
            for n, c in enumerate(early):
                c.__dict__["id"] = f"other{n}"
            self.filler = ["".join(["xx", str(n)]) for n in range(500)]
            return b"late"

    repeats = [chunk(f"id{n}", f"repeat {n}") for n in range(50)]
    result = await dedupe([*early, chunk("text", Text()), *repeats])
    # The repeats carry the ids the early chunks had when they were read: they are dropped.
    assert [r.id for r in result] == [f"other{n}" for n in range(50)] + ["text"]


class OwnBytes(str):
    """A text that encodes itself its own way."""

    def encode(self, *args, **kwargs):
        return b"same"


class SharedBuffer:
    """Content whose encoding fills one buffer that every such content shares."""

    buffer = bytearray()

    def __init__(self, text):
        self.text = text

    def encode(self, encoding):
        SharedBuffer.buffer[:] = self.text.encode(encoding)
        return SharedBuffer.buffer


class AsText:
    def encode(self, encoding):
        return "not bytes"


@pytest.mark.parametrize(
    "contents",
    [
        pytest.param(lambda: [OwnBytes("x"), OwnBytes("y")], id="a str subclass with its own encode"),
        pytest.param(lambda: [SharedBuffer("one"), SharedBuffer("two")], id="a buffer the next content overwrites"),
        pytest.param(lambda: [SharedBuffer("a"), SharedBuffer("b" * 100)], id="a buffer the next content grows"),
        pytest.param(lambda: ["x", AsText()], id="an encoding that gives text"),
    ],
)
async def test_each_content_is_digested_as_its_own_encode_gives_it_then(contents):
    def batch():
        return [chunk(f"c{n}", content) for n, content in enumerate(contents())]

    try:
        expected = shape(reference_dedupe(batch()))
    except TypeError as error:
        with pytest.raises(TypeError, match=str(error)):
            await dedupe(batch())
    else:
        assert shape(await dedupe(batch())) == expected


class MetadataHook(Chunk):
    """A record whose missing metadata is made by a hook that changes the next chunk's content."""

    def __getattr__(self, name):
        if name != "metadata":
            return super().__getattr__(name)
        self.next.__dict__["content"] = "x"
        return {"hook": 1}


def replaced_by_a_later_encode():
    dropped = chunk("b", "x", old=1)

    class Late:
        def encode(self, encoding):
            dropped.metadata = {"new": 2}
            return b"late"

    return [chunk("a", "x"), dropped, chunk("c", Late())]


def made_by_a_hook():
    hooked, following = MetadataHook(id="b", content="x"), chunk("d", "y")
    del hooked.__dict__["metadata"]
    hooked.__dict__["next"] = following
    return [chunk("a", "x"), hooked, following]


@pytest.mark.parametrize(
    "make", [replaced_by_a_later_encode, made_by_a_hook], ids=["replaced by a later encode", "made by a hook"]
)
async def test_a_duplicate_is_recorded_with_the_metadata_it_has_at_its_turn(make):
    given = make()
    result = await dedupe(given)
    assert shape(result) == shape(reference_dedupe(make()))
    assert [r.metadata for r in result] == [e.metadata for e in reference_dedupe(make())]


async def test_a_class_changed_by_a_step_midway_is_read_as_changed():
    class Kind(Chunk):
        pass

    class Retyping(Chunk):
        """A record whose missing metadata is made by a hook that gives Kind a computed id."""

        def __getattr__(self, name):
            if name != "metadata":
                return super().__getattr__(name)
            Kind.id = property(lambda self: "same")
            return {}

    hooked = Retyping(id="h", content="x")
    del hooked.__dict__["metadata"]
    given = [chunk("p", "x"), Kind(id="a", content="w"), hooked, Kind(id="b", content="y"), Kind(id="c", content="z")]
    # From the hook on, both later chunks have the id "same": the second is dropped.
    assert [r.__dict__["id"] for r in await dedupe(given)] == ["p", "a", "b"]


def test_an_instance_dict_replaced_while_a_content_is_looked_up_in_it_reads_as_python_does():
    # Mended: the field reader searched an instance dict it did not hold, and Python code run by comparing
    # one of its keys with the name could replace the chunk's dict and free it (read as another dict's value).
    from isolated import run_python

    result = run_python("""
        from vorn_core.schema import Chunk
        from vorn_retrieval.chunk_processor import DedupeChunkProcessor

        class Key:
            armed = False
            def __init__(self, chunk):
                self.chunk = chunk
            def __hash__(self):
                return hash("content")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    object.__setattr__(self.chunk, "__dict__", dict(self.chunk.__dict__))
                    Key.junk = {"content": "EVIL"}
                return False

        class Text(str):
            pass

        # A content of a str subclass is read in turn, by the reader that then meets the dict below.
        first, a, b = Chunk(id="t", content=Text("t")), Chunk(id="a", content="EVIL"), Chunk(id="b", content="b")
        object.__setattr__(b, "__dict__", {Key(b): 1, **b.__dict__})
        Key.armed = True
        try:
            DedupeChunkProcessor()._process_chunks([first, a, b]).send(None)
        except StopIteration as done:
            print([(c.id, c.metadata) for c in done.value])
    """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "[('t', {}), ('a', {}), ('b', {})]\n", "")


class DupesLike(str):
    """A metadata key that hashes like "dupes" and runs `action` once when compared with it."""

    def __new__(cls, text, action):
        key = super().__new__(cls, text)
        key.action = action
        return key

    def __hash__(self):
        return hash(DUPES_METADATA)

    def __eq__(self, other):
        action, self.action = self.action, lambda: None
        action()
        return str.__eq__(self, other)


def changed_by_a_later_encode():
    kept = chunk("a", "x", k=1)

    class Late:
        def encode(self, encoding):
            kept.id, kept.content, kept.metadata = "A", "X", {"k": 2}
            return b"late"

    return [kept, chunk("b", "x"), chunk("c", Late())], kept


def changed_while_an_earlier_chunk_is_rebuilt():
    later = chunk("c", "y", k=1)

    def change():
        later.id, later.content, later.metadata = "C", "Y", {"k": 2}

    earlier = chunk("a", "x")
    earlier.metadata[DupesLike("key", change)] = 1  # after validation, which would make it a plain text
    return [earlier, chunk("b", "x"), later, chunk("d", "y")], later


@pytest.mark.parametrize(
    "make",
    [changed_by_a_later_encode, changed_while_an_earlier_chunk_is_rebuilt],
    ids=["by a later content's encode", "while an earlier chunk is rebuilt"],
)
async def test_a_rebuilt_chunk_takes_the_kept_chunks_fields_as_they_are_at_its_turn(make):
    # Mended: the id and content came from the first reads, the metadata from the rebuild, so a kept chunk
    # changed by Python code in between came back half old, half new.
    given, changed = make()
    result = await dedupe(given)
    expected_given, _ = make()
    expected = reference_dedupe(expected_given)
    def rebuilt(chunks, batch):
        return [model_state(c) for c in chunks if not any(c is b for b in batch)]

    assert shape(result) == shape(expected)
    assert rebuilt(result, given) == rebuilt(expected, expected_given)
    assert (changed.id, changed.content) in [(r.id, r.content) for r in result if DUPES_METADATA in r.metadata]


async def test_a_list_emptied_by_python_code_midway_gives_what_it_held():
    # The chunks of a list are read borrowed from it until Python code may run, and held from then on.
    def batch(on_encode):
        class Text:
            def encode(self, encoding):
                on_encode()
                return b"text"

        chunks = [chunk(f"c{n}", f"text {n % 7}", n=n) for n in range(40)]
        chunks[20:20] = [chunk("t", Text())]
        return chunks

    import gc

    expected = reference_dedupe(batch(lambda: None))
    emptied = []
    emptied.append(batch(lambda: (emptied[0].clear(), gc.collect())))
    result = run_now(emptied[0])
    assert emptied[0] == []
    assert shape(result) == shape(expected)
    assert [c.metadata for c in result] == [c.metadata for c in expected]
