"""MetadataPIIResolver: anonymizing queries with the caller's entity map, restoring chunks from their token map."""

import random
import re
from collections.abc import Mapping
from types import MappingProxyType

import pytest

from vorn_core.schema import Chunk
from vorn_retrieval.retriever.pii_resolver.base import AnonymizationResult, BasePIIResolver
from vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver import MetadataPIIResolver


def restore_reference(content, token_map):
    """One pass over the content, longest token first where several start at one place."""
    tokens = sorted((token for token in token_map if token), key=len, reverse=True)
    if not tokens:
        return content
    pattern = re.compile("|".join(map(re.escape, tokens)))
    return pattern.sub(lambda match: token_map[match.group()], content)


@pytest.fixture
def resolver():
    return MetadataPIIResolver()


def test_construction_keeps_the_metadata_field_unchecked():
    assert MetadataPIIResolver().metadata_field == "pii_map"
    assert MetadataPIIResolver(metadata_field=3).metadata_field == 3
    assert isinstance(MetadataPIIResolver(), BasePIIResolver)


def test_construction_runs_the_base_construction_first():
    class Audited:
        def __init__(self):
            self.audited = True

    class AuditedResolver(MetadataPIIResolver, Audited):
        pass

    resolver = AuditedResolver("mine")
    assert (resolver.audited, resolver.metadata_field) == (True, "mine")


@pytest.mark.parametrize(
    "query, pii_map, expected",
    [
        ("no entities here", {}, "no entities here"),
        ("New York and York", {"York": "<CITY_2>", "New York": "<CITY_1>"}, "<CITY_1> and <CITY_2>"),
        ("a b c", {"b c": "<T_2>", "a b": "<T_1>"}, "a <T_2>"),
        ("a b c", {"a b": "<T_1>", "b c": "<T_2>"}, "<T_1> c"),
        ("new york", {"New York": "<CITY_1>"}, "new york"),
        ("Yorkshire York", {"York": "<CITY_1>"}, "Yorkshire <CITY_1>"),
        ("a_York York", {"York": "<CITY_1>"}, "a_York <CITY_1>"),
        ("Yorké York", {"York": "<CITY_1>"}, "Yorké <CITY_1>"),
        ("the Gold+ plan", {"Gold+": "<TIER_1>"}, "the <TIER_1> plan"),
        ("Gold+ plan and Gold+2", {"Gold+": "<TIER_1>"}, "Gold+ plan and <TIER_1>2"),
        ("axb and a.b", {"a.b": "<X_1>"}, "axb and <X_1>"),
        # Tokens are inserted as written: no template escapes, no group references.
        ("mail Ann", {"Ann": "<X$1>"}, "mail <X$1>"),
        ("mail Ann", {"Ann": r"<\g<0>>"}, r"mail <\g<0>>"),
        ("mail Ann", {"Ann": r"<\1\n\q>"}, r"mail <\1\n\q>"),
        ("mail Ann", {"Bob": r"\1"}, "mail Ann"),
    ],
)
async def test_queries_are_anonymized_longest_entity_first_on_word_boundaries(resolver, query, pii_map, expected):
    result = await resolver.process_query(query, pii_map)
    assert result == AnonymizationResult(anonymized_query=expected, pii_entities=list(pii_map))


async def test_a_masked_query_comes_back_unchanged_with_every_entity_reported(resolver):
    pii_map = {"New York": "<CITY_1>", "Oslo": "<CITY_2>"}
    result = await resolver.process_query("trains to New York", pii_map, is_masked=True)
    assert result == AnonymizationResult("trains to New York", ["New York", "Oslo"])
    # Masked queries never reach the replacement, so entries that could not be replaced do not matter.
    assert (await resolver.process_query("q", {1: 2}, is_masked=True)).pii_entities == [1]


async def test_the_personal_data_never_comes_back_through_a_token(resolver):
    result = await resolver.process_query("Ann Lee called", {"Ann Lee": r"\g<0>"})
    assert "Ann" not in result.anonymized_query


@pytest.mark.parametrize(
    "pii_map, error",
    [(["Ann"], AttributeError), ({"Ann": 1}, TypeError), ({1: "<P_1>"}, TypeError), ({b"Ann": "<P_1>"}, TypeError)],
)
async def test_a_malformed_entity_map_fails(resolver, pii_map, error):
    with pytest.raises(error):
        await resolver.process_query("Ann", pii_map)


# --- restoring chunks --------------------------------------------------------------------------------


@pytest.mark.parametrize("metadata", [{}, {"pii_map": {}}, {"pii_map": None}, {"pii_map": ""}, {"other": {"<A>": "a"}}])
async def test_a_chunk_without_a_token_map_is_returned_itself(resolver, metadata):
    chunk = Chunk(id="c", content="<A>", metadata=metadata, score=0.7)
    assert await resolver.deanonymize_chunk(chunk) is chunk


async def test_a_restored_chunk_is_new_and_keeps_id_score_and_a_copy_of_the_metadata(resolver):
    token_map = {"<CITY_1>": "New York"}
    chunk = Chunk(id="c", content="to <CITY_1> from <CITY_1>", metadata={"pii_map": token_map, "n": [1]}, score=0.7)
    restored = await resolver.deanonymize_chunk(chunk)
    assert (restored.id, restored.content, restored.score) == ("c", "to New York from New York", 0.7)
    assert restored.metadata == chunk.metadata and restored.metadata is not chunk.metadata
    assert restored.metadata["n"] is chunk.metadata["n"]
    assert chunk.content == "to <CITY_1> from <CITY_1>"
    untouched = await resolver.deanonymize_chunk(Chunk(id="d", content="nothing", metadata={"pii_map": token_map}))
    assert untouched.content == "nothing" and untouched.score is None


@pytest.mark.parametrize(
    "content, token_map, expected",
    [
        # An entity text that holds another token is inserted as written, whatever the map's order.
        ("<K_1>", {"<K_1>": "x<K_2>", "<K_2>": "y"}, "x<K_2>"),
        ("<K_1>", {"<K_2>": "y", "<K_1>": "x<K_2>"}, "x<K_2>"),
        ("<A><B>", {"<A>": "<B>", "<B>": "z"}, "<B>z"),
        # Tokens that prefix each other: the longest one starting at a place wins.
        ("<P_10 <P_1 <P_100", {"<P_1": "a", "<P_10": "b", "<P_100": "c"}, "b a c"),
        ("<P_10 <P_1 <P_100", {"<P_100": "c", "<P_1": "a", "<P_10": "b"}, "b a c"),
        ("<P_1000", {"<P_1": "a", "<P_100": "c"}, "c0"),
        # Non-overlapping, left to right.
        ("aaaa", {"aa": "b"}, "bb"),
        ("aaa", {"aa": "b"}, "ba"),
        # Any width of text, in and out; the result is in Python's compact form (it compares equal).
        ("é <N> ü", {"<N>": "Ann"}, "é Ann ü"),
        ("日本 <N>", {"<N>": "Ann"}, "日本 Ann"),
        ("<N> 😀", {"<N>": "日本"}, "日本 😀"),
        ("<é>", {"<é>": "ann"}, "ann"),
        ("x <😀> y", {"<😀>": "a"}, "x a y"),
        ("<N>", {"<N>": ""}, ""),
        ("a", {"": "x", "a": "b"}, "b"),
    ],
)
async def test_tokens_are_restored_in_one_pass_longest_first(resolver, content, token_map, expected):
    restored = await resolver.deanonymize_chunk(Chunk(id="c", content=content, metadata={"pii_map": token_map}))
    assert restored.content == expected == restore_reference(content, token_map)
    assert restored.content.isascii() == expected.isascii()


async def test_restoration_agrees_with_a_python_reference_on_random_texts(resolver):
    rng = random.Random(17)
    alphabet = ["<", "P", "_", "1", "0", ">", " ", "é", "日", "😀"]
    for _ in range(300):
        tokens = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 5))) for _ in range(rng.randint(1, 8))}
        token_map = {token: "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4))) for token in tokens}
        content = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 60)))
        restored = await resolver.deanonymize_chunk(Chunk(id="c", content=content, metadata={"pii_map": token_map}))
        assert restored.content == restore_reference(content, token_map), (content, token_map)


@pytest.mark.parametrize("wrap", [dict, MappingProxyType])
async def test_restoration_agrees_with_a_python_reference_on_large_token_maps(resolver, wrap):
    # Hundreds of tokens that share prefixes, read from a dict (its size known up front) or another mapping
    # (the edge table grows as the tokens come), one map after another of very different sizes.
    rng = random.Random(29)
    alphabet = ["<", "P", "_", "1", "0", ">", "é", "日", "😀", "\x00", "\U0010ffff"]
    for _ in range(40):
        count, longest = rng.choice([(1, 3), (30, 8), (600, 12)])
        tokens = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, longest))) for _ in range(count)]
        token_map = {token: "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4))) for token in tokens}
        pieces = [rng.choice(alphabet + tokens) for _ in range(rng.randint(0, 300))]
        content = "".join(pieces)
        chunk = Chunk(id="c", content=content, metadata={"pii_map": wrap(token_map)})
        assert (await resolver.deanonymize_chunk(chunk)).content == restore_reference(content, token_map)


class TokenMap(Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize("wrap", [MappingProxyType, TokenMap])
async def test_any_mapping_serves_as_token_map(resolver, wrap):
    chunk = Chunk(id="c", content="<P_1>", metadata={"pii_map": wrap({"<P_1>": "Ann"})})
    assert (await resolver.deanonymize_chunk(chunk)).content == "Ann"


async def test_the_metadata_field_is_read_at_every_call(resolver):
    chunk = Chunk(id="c", content="<P_1>", metadata={"pii_map": {"<P_1>": "Ann"}, "mine": {"<P_1>": "Bob"}})
    resolver.metadata_field = "mine"
    assert (await resolver.deanonymize_chunk(chunk)).content == "Bob"


@pytest.mark.parametrize(
    "content, token_map, error",
    [
        ("<P_1>", ["<P_1>"], AttributeError),
        ("<P_1>", "<P_1>", AttributeError),
        ("<P_1>", {"<P_1>": 7}, TypeError),
        ("<P_1>", {7: "Ann Lee"}, TypeError),
        (b"<P_1>", {"<P_1>": "Ann Lee"}, TypeError),
    ],
)
async def test_a_malformed_token_map_or_content_fails_without_naming_personal_data(resolver, content, token_map, error):
    chunk = Chunk(id="c", content=content, metadata={"pii_map": token_map})
    with pytest.raises(error) as caught:
        await resolver.deanonymize_chunk(chunk)
    assert "Ann" not in str(caught.value) and "<P_1>" not in str(caught.value)


async def test_a_token_map_that_restores_another_chunk_while_it_is_read_keeps_its_own_tokens(resolver):
    inner = Chunk(id="inner", content="<B> <A>", metadata={"pii_map": {"<B>": "b", "<A>": "a"}})
    seen = []

    class Reentrant(TokenMap):
        def __getitem__(self, key):
            if key == "<Y>" and not seen:
                # The restoration finishes in one step, so it can be driven right here.
                with pytest.raises(StopIteration) as done:
                    resolver.deanonymize_chunk(inner).send(None)
                seen.append(done.value.value.content)
            return super().__getitem__(key)

    chunk = Chunk(id="outer", content="<X><Y><Z>", metadata={"pii_map": Reentrant({"<X>": "x", "<Y>": "y", "<Z>": "z"})})
    assert (await resolver.deanonymize_chunk(chunk)).content == "xyz"
    assert seen == ["b a"]


def test_a_large_restore_leaves_no_large_scratch_memory_behind():
    # Mended: the table a restore sizes from its token map stayed with the thread, so one chunk whose map held
    # 5 M token characters left about 260 MB resident for the thread's life.
    import os

    from isolated import outcomes_together

    code = """
import asyncio, gc, itertools
from vorn_core.schema import Chunk
from vorn_retrieval.retriever.pii_resolver import MetadataPIIResolver

def resident_megabytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) // 1024

resolver = MetadataPIIResolver()
small = Chunk(id="s", content="<P_1> called", metadata={"pii_map": {"<P_1>": "Ann"}})
asyncio.run(resolver.deanonymize_chunk(small))
token_map, length = {}, 0
for number in itertools.count():
    token = f"<P_{number}>"
    token_map[token] = "Ann Lee"
    length += len(token)
    if length >= 5_000_000:
        break
large = Chunk(id="l", content="<P_7> and <P_1234> called", metadata={"pii_map": token_map})
gc.collect()
before = resident_megabytes()
restored = asyncio.run(resolver.deanonymize_chunk(large))
assert restored.content == "Ann Lee and Ann Lee called"
del restored
gc.collect()
print(resident_megabytes() - before)
"""
    # Under AddressSanitizer freed blocks wait in its quarantine, which would count here as kept.
    options = os.environ.get("ASAN_OPTIONS")
    environment = {"ASAN_OPTIONS": options + ":quarantine_size_mb=0"} if options is not None else {}
    [(status, output, errors)] = outcomes_together(code, 1, timeout=120, **environment)
    assert (status, errors) == (0, "")
    assert int(output) < 40
