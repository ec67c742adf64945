import copy
import decimal
import itertools
import math
import random
import textwrap
import typing
from collections import defaultdict
from fractions import Fraction

import pytest
from isolated import run_python
from vorn_core.schema import Chunk

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.utils.rank_fusion import (
    Fuseable,
    FuseableT,
    unique_by_key,
    weighted_reciprocal_rank,
)

COUNT_ERROR = "Number of rank lists ({}) must equal number of weights ({}). Provide one weight per rank list and retry."


class Item:
    """A minimal fuseable item whose `id` reads are counted."""

    reads = 0

    def __init__(self, id, score=None, tag=None):
        self._id = id
        self.score = score
        self.tag = tag

    @property
    def id(self):
        Item.reads += 1
        return self._id

    def __repr__(self):
        return f"Item({self._id!r})"


class Plain:
    """An item whose `id` is a plain instance attribute."""

    def __init__(self, id, score=None, tag=None):
        self.id = id
        self.score = score
        self.tag = tag


def reference(doc_lists, weights, rank_constant=60, set_scores=False):
    """The algorithm written plainly in Python: the native fusion must agree with it bit for bit."""
    if not doc_lists:
        return []
    if len(doc_lists) != len(weights):
        raise RetrievalValueError(COUNT_ERROR.format(len(doc_lists), len(weights)))
    score = defaultdict(float)
    for docs, weight in zip(doc_lists, weights):
        for rank, doc in enumerate(docs, start=1):
            score[doc.id] += weight / (rank + rank_constant)
    seen, unique = set(), []
    for doc in itertools.chain.from_iterable(doc_lists):
        if doc.id not in seen:
            seen.add(doc.id)
            unique.append(doc)
    result = sorted(unique, key=lambda d: score[d.id], reverse=True)
    if set_scores:
        for doc in result:
            doc.score = score[doc.id]
    return result


def chunks(*ids):
    return [Chunk(id=i, content=i) for i in ids]


def test_fuseable_is_a_runtime_checkable_protocol_testing_presence_only():
    class Unreadable:
        @property
        def id(self):
            raise AssertionError("the conformance test must not read members")

        score = None

    class OnlyId:
        id = "x"

    assert Fuseable._is_protocol and typing.Protocol in Fuseable.__mro__
    assert isinstance(Chunk(id="a"), Fuseable)
    assert isinstance(Item("a"), Fuseable)
    assert isinstance(Unreadable(), Fuseable)
    assert not isinstance(OnlyId(), Fuseable)
    assert FuseableT.__bound__ is Fuseable


def test_unique_by_key_keeps_first_of_each_key_calling_key_once_per_element():
    calls = []
    result = list(unique_by_key([1, 2, 1, 3], lambda e: calls.append(e) or e))
    assert result == [1, 2, 3]
    assert calls == [1, 2, 1, 3]
    # Keys compare by hash and equality, not identity.
    assert list(unique_by_key(["a", "ab"[:1], 1, 1.0, True], lambda e: e)) == ["a", 1]
    # As `key in seen` does: a set key is looked up as a frozenset, so one already seen is skipped.
    assert list(unique_by_key([frozenset({1}), {1}], lambda e: e)) == [frozenset({1})]


def test_unique_by_key_is_lazy():
    class Unreadable:
        def __iter__(self):
            raise OSError("cannot read")

    reads = []

    def source():
        for e in [1, 1, 2, 3]:
            reads.append(e)
            yield e

    lazy = unique_by_key(Unreadable(), lambda e: pytest.fail("key called"))  # nothing happens yet
    with pytest.raises(OSError):
        next(lazy)

    sequence = unique_by_key(source(), lambda e: e)
    assert reads == []
    assert next(sequence) == 1 and reads == [1]
    assert next(sequence) == 2 and reads == [1, 1, 2]
    assert list(itertools.islice(unique_by_key(itertools.count(), lambda e: e % 3), 3)) == [0, 1, 2]


def test_unique_by_key_failure_surfaces_at_the_request_and_ends_the_sequence():
    sequence = unique_by_key([1, [2], 3], lambda e: e)
    assert next(sequence) == 1
    with pytest.raises(TypeError, match="unhashable"):
        next(sequence)
    assert list(sequence) == []  # like a generator that raised


# Each level wraps the one before and only the outermost is held, so letting go of it frees the whole chain. Read
# from a fresh interpreter (with the sanitizers when the suite runs under them): a fault there overflows the stack.
CHAINS = """
    import threading

    if PLAIN:
        def unique_by_key(iterable, key):
            seen = set()
            for element in iterable:
                k = key(element)
                if k not in seen:
                    seen.add(k)
                    yield element
    else:
        from vorn_retrieval.utils.rank_fusion import unique_by_key

    def key(element):
        return element

    def chain(depth):
        sequence = iter(range(3))
        for _ in range(depth):
            sequence = unique_by_key(sequence, key)
        return sequence

    def run():
        print(list(chain(500)))
        try:
            print(list(chain(20_000)))
        except RecursionError:
            print("RecursionError")
        sequence = chain(20_000)
        del sequence
        print("freed")

    if ON_SMALL_STACK:
        threading.stack_size(1 << 20)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()
"""


# Plain generators free such a chain one frame inside the other in 3.13 and overflow a 1 MiB stack themselves, so
# the plain program runs on the main thread only.
@pytest.mark.parametrize("plain, on_small_stack", [(True, False), (False, False), (False, True)],
                         ids=["plain generators", "main thread", "1 MiB thread"])
def test_deep_chain_of_unique_by_key_reads_and_frees_as_nested_generators_do(plain, on_small_stack):
    finished = run_python(f"PLAIN = {plain}\nON_SMALL_STACK = {on_small_stack}\n" + textwrap.dedent(CHAINS))
    assert (finished.returncode, finished.stdout, finished.stderr) == (0, "[0, 1, 2]\nRecursionError\nfreed\n", "")


def test_hand_computed_fusion_with_scores_written():
    a, b, c, d = chunks("a", "b", "c", "d")
    result = weighted_reciprocal_rank([[a, b, c], [b, a, d]], [0.2, 0.8], 60, True)
    assert [id(x) for x in result] == [id(x) for x in (b, a, d, c)]
    assert [x.score for x in result] == [0.2 / 62 + 0.8 / 61, 0.2 / 61 + 0.8 / 62, 0.8 / 63, 0.2 / 63]
    assert b.score == pytest.approx(0.016341, abs=1e-6)


@pytest.mark.parametrize("set_scores", [False, True])
def test_duplicates_keep_first_object_and_only_kept_items_are_scored(set_scores):
    a, b, a2 = Item("a", 0.5), Item("b", 0.5), Item("a", 0.5)
    assert weighted_reciprocal_rank([[a, b, a2]], [1], set_scores=set_scores) == [a, b]
    assert a2.score == 0.5
    assert (a.score, b.score) == ((1 / 61 + 1 / 63, 1 / 62) if set_scores else (0.5, 0.5))

    x1, x2 = Item("x", 9.0), Item("x", 9.0)
    result = weighted_reciprocal_rank([[Item("p"), Item("q"), x1], [x2]], [0.5, 0.5], set_scores=set_scores)
    assert result[0] is x1 and x2 not in result and x2.score == 9.0
    if set_scores:
        assert x1.score == 0.5 / 63 + 0.5 / 61


def test_ties_and_zero_weight_keep_first_appearance_order():
    a, b = Item("a"), Item("b")
    assert weighted_reciprocal_rank([[a, b], [b, a]], [0.5, 0.5]) == [a, b]
    p, q, z1, z2 = Item("p"), Item("q"), Item("z1"), Item("z2")
    result = weighted_reciprocal_rank([[z1, p], [q, z2]], [0, 1], set_scores=True)
    assert result == [q, z2, z1, p] and (z1.score, p.score) == (0.0, 0.0)


def test_one_shot_ranked_lists_fuse_like_lists():
    # Scoring and deduplicating in two passes over a generator would see it empty the second time.
    a, b, c = Item("a"), Item("b"), Item("c")
    assert weighted_reciprocal_rank([iter([a, b]), (c,)], [1, 1]) == [a, c, b]


def test_each_id_is_read_once_and_inputs_are_left_unchanged():
    lists = [[Item(i) for i in "abca"], [Item(i) for i in "cbd"]]
    before = [list(lst) for lst in lists]
    Item.reads = 0
    weighted_reciprocal_rank(lists, [0.3, 0.7], set_scores=True)
    assert Item.reads == 7
    assert lists == before


@pytest.mark.parametrize(
    "doc_lists, weights, expected",
    [
        ([], [], []),
        ([], [1.0], []),
        ([[], []], [0.5, 0.5], []),
        ([[], []], [1.0], COUNT_ERROR.format(2, 1)),
        ([[Item("a")]], [0.5, 0.5], COUNT_ERROR.format(1, 2)),
    ],
)
def test_empty_inputs_and_count_mismatch(doc_lists, weights, expected):
    if isinstance(expected, str):
        Item.reads = 0
        with pytest.raises(RetrievalValueError) as raised:
            weighted_reciprocal_rank(doc_lists, weights)
        assert raised.value.message == expected and Item.reads == 0
    else:
        assert weighted_reciprocal_rank(doc_lists, weights) == expected


@pytest.mark.parametrize(
    "weights, rank_constant, error",
    [
        ([1.0], -1, ZeroDivisionError),  # rank 1 + -1
        ([1], -2, ZeroDivisionError),
        ([1.0], -2.0, ZeroDivisionError),
        ([1.0], None, TypeError),
        (["w"], 60, TypeError),
        ([decimal.Decimal(1)], 60, TypeError),  # float + Decimal, as Python's sum would fail
    ],
)
def test_arithmetic_failures_are_pythons_and_write_nothing(weights, rank_constant, error):
    items = [Item("a", 0.5), Item("b", 0.5), Item("c", 0.5)]
    with pytest.raises(error) as raised:
        weighted_reciprocal_rank([items], weights, rank_constant, True)
    with pytest.raises(error) as expected:
        reference([items], weights, rank_constant, True)
    assert str(raised.value) == str(expected.value)
    assert [i.score for i in items] == [0.5, 0.5, 0.5]


def test_ids_match_by_python_hash_and_equality():
    class Key:
        def __init__(self, v):
            self.v = v

        def __hash__(self):
            return 7  # every key collides: equality decides

        def __eq__(self, other):
            return isinstance(other, Key) and self.v == other.v

    first, again, other = Item(Key(1)), Item(Key(1)), Item(Key(2))
    assert weighted_reciprocal_rank([[first, other], [again]], [1, 1]) == [first, other]
    # Equal ids that are different objects (and different numeric types) are one id, as in a dict.
    one, one_float = Item(1), Item(1.0)
    assert weighted_reciprocal_rank([[one], [one_float]], [1, 1]) == [one]
    with pytest.raises(TypeError, match="unhashable"):
        weighted_reciprocal_rank([[Item(["a"])]], [1])


def test_id_is_read_as_python_reads_attributes():
    class Fallback:
        def __init__(self, key):
            self.key = key
            self.score = None

        def __getattr__(self, name):
            if name == "id":
                return self.key
            raise AttributeError(name)

    class Overriding(Plain):
        def __getattribute__(self, name):
            return "same" if name == "id" else object.__getattribute__(self, name)

    class Shadowed:
        id = property(lambda self: "from the class")  # a data descriptor wins over the instance dict

        def __init__(self, id):
            self.__dict__["id"] = id
            self.score = None

    a, b, c = Plain("a"), Fallback("a"), Plain("c")
    assert weighted_reciprocal_rank([[a, b, c]], [1.0]) == [a, c]
    o1, o2 = Overriding("x"), Overriding("y")
    assert weighted_reciprocal_rank([[o1, o2]], [1.0]) == [o1]
    s1, s2 = Shadowed("x"), Shadowed("y")
    assert weighted_reciprocal_rank([[s1, s2]], [1.0]) == [s1]
    with pytest.raises(AttributeError):
        weighted_reciprocal_rank([[Plain("a"), object()]], [1.0])


def test_a_class_changed_during_the_call_is_read_anew():
    class Mutable(Plain):
        pass

    class PatchingKey:
        def __hash__(self):
            Mutable.id = property(lambda self: "patched")
            return 1

    m1, m2, m3 = Mutable(PatchingKey()), Mutable("b"), Mutable("c")
    # m1's id is read (and hashed) once; from then on every Mutable reads "patched".
    assert weighted_reciprocal_rank([[m1, m2, m3]], [1.0]) == [m2, m1]  # "patched" at ranks 2 and 3


def _random_case(rng):
    pool = rng.choice([3, 8, 30])
    list_count = rng.randint(1, 5)

    def item(l, r):
        # Equal ids as distinct str objects, some not ASCII; mostly plain attributes, some properties.
        ident = rng.choice(["id", "idé", "id\U0001f600"]) + str(rng.randrange(pool))
        return rng.choice([Plain, Plain, Item])(ident, tag=(l, r))

    doc_lists = [[item(l, r) for r in range(rng.randint(0, 25))] for l in range(list_count)]
    kind = rng.choice(["float", "equal", "int", "zero", "negative", "fraction", "nan", "huge"])
    weights = {
        "float": lambda: [rng.random() for _ in range(list_count)],
        "equal": lambda: [1.0 / list_count] * list_count,
        "int": lambda: [rng.randint(0, 3) for _ in range(list_count)],
        "zero": lambda: [rng.choice([0.0, 0.5]) for _ in range(list_count)],
        "negative": lambda: [rng.uniform(-1, 1) for _ in range(list_count)],
        "fraction": lambda: [Fraction(rng.randint(1, 9), rng.randint(1, 9)) for _ in range(list_count)],
        "nan": lambda: [rng.choice([math.nan, 0.5, math.inf]) for _ in range(list_count)],
        "huge": lambda: [rng.choice([2**60 + 1, 3]) for _ in range(list_count)],
    }[kind]()
    rank_constant = rng.choice([60, 60, 0, 1, 7, 2.5, True, 10**30])
    return doc_lists, weights, rank_constant


@pytest.mark.parametrize("seed", range(300))
def test_matches_the_python_algorithm_on_random_input(seed):
    rng = random.Random(seed)
    doc_lists, weights, rank_constant = _random_case(rng)
    mirror = [[copy.copy(i) for i in docs] for docs in doc_lists]

    result = weighted_reciprocal_rank(doc_lists, weights, rank_constant, True)
    expected = reference(mirror, weights, rank_constant, True)

    assert [i.tag for i in result] == [e.tag for e in expected]
    assert [repr(i.score) for i in result] == [repr(e.score) for e in expected]
    assert [type(i.score) for i in result] == [type(e.score) for e in expected]


class WithFallback(Plain):
    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize("item_type", [Plain, WithFallback])
def test_reading_ids_makes_no_instance_dicts(item_type):
    # Mended: the id reader asked every instance for its __dict__, and Python 3.13 then makes one for an
    # instance that kept its attributes inline: 100,000 fused objects left 100,000 new dicts alive.
    import gc
    import sys

    items = [item_type(i) for i in range(100_000)]

    def growth(fuse):
        gc.collect()
        before = sys.getallocatedblocks()
        fuse()
        gc.collect()
        return sys.getallocatedblocks() - before

    python = growth(lambda: [getattr(item, "id") for item in items])
    library = growth(lambda: weighted_reciprocal_rank([items, items[::-1]], [1.0, 0.5]))
    assert library < python + 1_000


# --- scores written onto pydantic models ---------------------------------------------------------------

from pydantic import BaseModel, ConfigDict, field_validator  # noqa: E402


class Halving(Chunk):
    """Assignment is validated, and the validator changes the value."""

    model_config = ConfigDict(validate_assignment=True)

    @field_validator("score")
    @classmethod
    def _halve(cls, value):
        return None if value is None else value / 2


class OwnSetattr(Chunk):
    """A `__setattr__` of its own, in front of pydantic's."""

    def __setattr__(self, name, value):
        super().__setattr__(name, -value if name == "score" else value)


class Frozen(Chunk):
    model_config = ConfigDict(frozen=True)


class ScoreProperty(BaseModel):
    """`score` is a property over a field of another name."""

    id: str
    content: str = ""
    hidden: float | None = None

    @property
    def score(self):
        return self.hidden

    @score.setter
    def score(self, value):
        self.hidden = value * 10


class ExtraScore(BaseModel):
    """`score` is no field: it lands among the extra values."""

    model_config = ConfigDict(extra="allow")
    id: str
    content: str = ""


class IdText(str):
    pass


def pydantic_state(model):
    return (
        type(model),
        list(model.__dict__.items()),
        [type(v) for v in model.__dict__.values()],
        getattr(model, "__pydantic_fields_set__", "unset"),
        model.__pydantic_extra__,
        model.__pydantic_private__,
    )


def fuse_both_ways(doc_lists, weights):
    """The native fusion on the models, the Python algorithm on deep copies: results or errors."""
    mirror = copy.deepcopy(doc_lists)
    outcomes = []
    for fuse, lists in ((weighted_reciprocal_rank, doc_lists), (reference, mirror)):
        try:
            outcomes.append([pydantic_state(m) for m in fuse(lists, weights, 60, True)])
        except Exception as error:  # noqa: BLE001 - the same error is the expectation
            outcomes.append((type(error), str(error)))
        outcomes.append([[pydantic_state(m) for m in docs] for docs in lists])
    return outcomes


@pytest.mark.parametrize("seed", range(40))
def test_scores_written_onto_models_match_python_on_random_input(seed):
    rng = random.Random(seed)
    kinds = [Chunk, Chunk, Chunk, Halving, OwnSetattr, ScoreProperty, ExtraScore]
    if seed % 4 == 0:
        kinds.append(Frozen)

    def model(n):
        ident = f"id{n}" if rng.random() < 0.8 else IdText(f"id{n}")
        return rng.choice(kinds)(id=ident, content=str(n))

    doc_lists = [[model(rng.randrange(12)) for _ in range(rng.randint(0, 10))] for _ in range(rng.randint(1, 4))]
    weights = [rng.random() for _ in doc_lists]
    native_result, native_inputs, python_result, python_inputs = fuse_both_ways(doc_lists, weights)
    assert native_result == python_result
    assert native_inputs == python_inputs


def test_score_writes_follow_changes_to_the_class_and_its_handler_memo():
    class Sub(Chunk):
        pass

    a, b = Sub(id="a"), Sub(id="b")
    weighted_reciprocal_rank([[a, b]], [1.0], set_scores=True)  # pydantic memoizes its plain handler
    assert a.score == 1 / 61 and a.model_fields_set == {"id", "score"}

    writes = []
    Sub.__pydantic_setattr_handlers__["score"] = lambda model, name, value: writes.append((model.id, value))
    weighted_reciprocal_rank([[a, b]], [2.0], set_scores=True)
    assert writes == [("a", 2 / 61), ("b", 2 / 62)] and a.score == 1 / 61

    del Sub.__pydantic_setattr_handlers__["score"]
    Sub.__setattr__ = lambda self, name, value: writes.append(("own", name))
    weighted_reciprocal_rank([[a]], [1.0], set_scores=True)
    assert writes[-1] == ("own", "score")


def test_a_model_missing_its_fields_set_fails_as_pydantic_does():
    a = Chunk(id="a")
    object.__delattr__(a, "__pydantic_fields_set__")
    mirror = Chunk(id="a")
    object.__delattr__(mirror, "__pydantic_fields_set__")
    with pytest.raises(AttributeError) as raised:
        weighted_reciprocal_rank([[a]], [1.0], set_scores=True)
    with pytest.raises(AttributeError) as expected:
        reference([[mirror]], [1.0], set_scores=True)
    assert str(raised.value) == str(expected.value)
    assert a.__dict__ == mirror.__dict__


@pytest.mark.parametrize("count", [3, 40, 300])
@pytest.mark.parametrize("outlier", [None, 1e-300, -0.0])
def test_scores_that_differ_only_in_their_last_bits_keep_pythons_order(count, outlier):
    # Fused scores close enough to share their leading bits, some exactly equal: the order among them is
    # decided by the trailing bits, and equal ones keep their first-appearance order; one far score among
    # them crowds the others together.
    rng = random.Random(count)
    weights = [1.0 + rng.randrange(8) * 2.0**-44 for _ in range(count)]
    if outlier is not None:
        weights[count // 2] = outlier
    doc_lists = [[Plain(f"id{i}", tag=i)] for i in range(count)]
    result = weighted_reciprocal_rank(doc_lists, weights)
    assert [d.tag for d in result] == [d.tag for d in reference(doc_lists, weights)]


def test_ids_are_read_from_instance_dicts_of_any_order_and_kind():
    # The reader remembers where `id` stood in the last instance dict; dicts laid out otherwise must still
    # give their own id.
    class OwnDict(dict):
        pass

    def rebuilt(chunk, make):
        object.__setattr__(chunk, "__dict__", make(chunk.__dict__))
        return chunk

    def moved_to_end(d):
        d = dict(d)
        d["id"] = d.pop("id")
        return d

    makers = [
        lambda d: d,
        lambda d: dict(reversed(list(d.items()))),
        moved_to_end,
        lambda d: {**d, 7: "a key that is no text"},
        OwnDict,
    ]
    rng = random.Random(5)
    doc_lists = [
        [rebuilt(Chunk(id=f"id{rng.randrange(9)}", content=str(n)), rng.choice(makers)) for n in range(12)]
        for _ in range(4)
    ]
    result = weighted_reciprocal_rank(doc_lists, [0.1, 0.2, 0.3, 0.4])
    expected = reference(doc_lists, [0.1, 0.2, 0.3, 0.4])
    assert [id(c) for c in result] == [id(c) for c in expected]


# --- Python code that runs while the lists are read ---------------------------------------------------


class Meddler:
    """An item whose first `id` read runs `action` first: code that changes the input mid-fusion."""

    def __init__(self, ident, action):
        self._id, self._action = ident, action

    @property
    def id(self):
        action, self._action = self._action, lambda: None
        action()
        return self._id


_litter = []


def _meddled_case(seed):
    """The same lists, built anew at each call: chunks read in place, with meddlers among them that
    rename chunks already fused (freeing the old id, whose memory new texts then take over), and drop,
    insert or replace items of the list being read, including the ones just ahead. Ids are long enough
    that telling two apart needs their characters."""
    rng = random.Random(seed)

    def ident():
        return "".join(["an-identifier-of-a-chunk-", str(rng.randrange(20))])

    doc_lists = [[Chunk(id=ident(), content="") for _ in range(rng.randint(0, 40))] for _ in range(rng.randint(1, 4))]

    def rename(docs, at, new):
        if at < len(docs) and isinstance(docs[at], Chunk):
            old = len(docs[at].id)
            docs[at].id = new  # the old id's only reference was this chunk's
            _litter.extend("".join(["#" * old, str(n)])[-old:] for n in range(50))

    for docs in doc_lists:
        for _ in range(rng.randint(0, 3)):
            at, target, where, new = rng.randint(0, len(docs)), rng.choice(doc_lists), rng.randrange(45), ident()
            action = rng.choice([
                lambda t=target, w=where, n=new: rename(t, w, n),
                lambda t=target, w=where: t.pop(w) if w < len(t) else None,
                lambda t=target, w=where, n=new: t.insert(w, Chunk(id=n, content="")),
                lambda t=docs, w=at: t.__setitem__(slice(w + 1, w + 4), [Chunk(id="ahead", content="")]),
            ])
            docs.insert(at, Meddler(ident(), action))
    return doc_lists, [rng.random() for _ in doc_lists]


def reference_reading_once(doc_lists, weights, rank_constant=60):
    """The algorithm in one pass that reads each item's id once, as the native fusion does."""
    score, first = defaultdict(float), {}
    for docs, weight in zip(doc_lists, weights):
        for rank, doc in enumerate(docs, start=1):
            ident = doc.id
            score[ident] += weight / (rank + rank_constant)
            first.setdefault(ident, doc)
    return [doc for ident, doc in sorted(first.items(), key=lambda pair: score[pair[0]], reverse=True)]


def _shape(docs):
    return [(type(d), d.__dict__.get("id", d.__dict__.get("_id"))) for d in docs]


@pytest.mark.parametrize("seed", range(150))
def test_input_changed_by_python_code_mid_fusion_fuses_as_python_does(seed):
    doc_lists, weights = _meddled_case(seed)
    result = weighted_reciprocal_rank(doc_lists, weights)
    mirror_lists, _ = _meddled_case(seed)
    expected = reference_reading_once(mirror_lists, weights)
    assert _shape(result) == _shape(expected)
    assert [_shape(docs) for docs in doc_lists] == [_shape(docs) for docs in mirror_lists]


def test_a_class_whose_order_is_replaced_while_its_id_is_looked_up_reads_as_python_does():
    # Mended: deciding how to read `id` walked the class's order without holding it, and Python code run by
    # comparing a class-dict key with the name could replace and free it (read as freed memory).
    from isolated import run_python

    result = run_python("""
        from vorn_retrieval.utils.rank_fusion import weighted_reciprocal_rank

        armed, fillers = [], []

        class Key(str):
            def __hash__(self):
                return hash("id")
            def __eq__(self, other):
                if armed and not fillers:
                    Item.__bases__ = (B, A)  # a new order: the one being walked is let go of
                    fillers.extend(tuple(range(n, n + 4)) for n in range(1000))  # and its memory reused
                return False

        A = type("A", (), {Key("id"): "never equal"})
        class B:
            pass
        class Item(A, B):
            def __init__(self, id):
                self.id = id

        items = [Item("x"), Item("y"), Item("x")]
        armed.append(True)
        print([i.id for i in weighted_reciprocal_rank([items], [1.0])])
    """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "['x', 'y']\n", "")


def test_an_instance_dict_replaced_while_an_id_is_looked_up_in_it_reads_as_python_does():
    # Mended: the field reader searched an instance dict it did not hold, and Python code run by comparing
    # one of its keys with the name could replace the item's dict and free it (read as another dict's value).
    from isolated import run_python

    result = run_python("""
        from vorn_core.schema import Chunk
        from vorn_retrieval.utils.rank_fusion import weighted_reciprocal_rank

        class Key:
            armed = False
            def __init__(self, chunk):
                self.chunk = chunk
            def __hash__(self):
                return hash("id")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    object.__setattr__(self.chunk, "__dict__", dict(self.chunk.__dict__))
                    Key.junk = {"id": "EVIL"}
                return False

        a, b = Chunk(id="EVIL", content=""), Chunk(id="b", content="")
        object.__setattr__(b, "__dict__", {Key(b): 1, **b.__dict__})
        Key.armed = True
        print([c.id for c in weighted_reciprocal_rank([[a], [b]], [1.0, 1.0])])
    """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "['EVIL', 'b']\n", "")
