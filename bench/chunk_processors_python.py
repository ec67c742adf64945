"""The chunk processors' rules in plain Python, and the batch the chunk benchmarks run on.

The plain version is what an idiomatic Python implementation of the same rules does: sets and dicts for
ids, `hashlib.sha256` for content digests, the window-bounded overlap loop, and an index from id to dupe
groups for the covered-chunk removal (the same index the native pass uses, so the comparison is fair).
Both benchmarks check that the two give equal results before they report any time.
"""

import hashlib
import random
import uuid
from collections import deque

from vorn_core.constants import DefaultChunkMetadata
from vorn_core.schema import Chunk

DUPES = "dupes"
MERGED_IDS = "merged_ids"
NULL_CHUNK_ID = "-"
PREV = DefaultChunkMetadata.PREV_CHUNK_ID
NEXT = DefaultChunkMetadata.NEXT_CHUNK_ID


# --- de-duplication ---------------------------------------------------------------------------------

def dedupe(chunks):
    id_set = set()
    content_hash_map = {}
    for chunk in chunks:
        if chunk.id in id_set:
            continue
        id_set.add(chunk.id)
        content_hash = hashlib.sha256(chunk.content.encode("utf-8")).hexdigest()
        entry = content_hash_map.get(content_hash)
        if entry is None:
            content_hash_map[content_hash] = (chunk, {})
        else:
            entry[1][chunk.id] = chunk.metadata
    result = []
    for chunk, dupes in content_hash_map.values():
        if dupes:
            result.append(Chunk(id=chunk.id, content=chunk.content, metadata={**chunk.metadata, DUPES: dupes}))
        else:
            result.append(chunk)
    return result


# --- mergers ----------------------------------------------------------------------------------------

def pick_first(values):
    return values[0] if values else None


def pick_last(values):
    return values[-1] if values else None


def concatenate(delimiter="-"):
    def _concat_with_delimiter(values):
        return delimiter.join(str(value) for value in values)

    return _concat_with_delimiter


def _find_overlap(first_string, second_string, min_overlap=1, max_window=200):
    first_truncated = first_string[-max_window:] if max_window > 0 else ""
    second_truncated = second_string[:max_window] if max_window > 0 else ""
    max_overlap_len = min(len(first_truncated), len(second_truncated))
    for i in range(max_overlap_len, max(min_overlap, 1) - 1, -1):
        if first_truncated[-i:] == second_truncated[:i]:
            return first_truncated[-i:]
    return ""


def _get_common_prefix(strings):
    if not strings:
        return ""
    lines = [s.splitlines(keepends=True) for s in strings]
    line_counts = [len(text_lines) for text_lines in lines]
    prefix = []
    for position in range(min(line_counts)):
        candidates = [text_lines[position] for text_lines in lines]
        line = candidates[0]
        if any(candidate != line for candidate in candidates):
            break
        if line.endswith("\n"):
            prefix.append(line)
        elif all(position == count - 1 for count in line_counts) and prefix:
            prefix.append(line)
        else:
            break
    return "".join(prefix)


def merge_overlapping_strings(delimiter="\n", min_overlap=1, max_window=200):
    def _merge_overlapping_strings(values):
        texts = [str(value) for value in values]
        common_prefix = _get_common_prefix(texts)
        texts = [text[len(common_prefix):] for text in texts]
        for i in range(len(texts) - 1):
            overlap = _find_overlap(texts[i], texts[i + 1], min_overlap, max_window)
            if overlap:
                texts[i] = texts[i][: -len(overlap)]
        texts.insert(0, common_prefix)
        return delimiter.join(piece for piece in (text.strip() for text in texts) if piece)

    return _merge_overlapping_strings


class ChunkMetadataMerger:
    def __init__(self, merger_func_map=None, default_merger_func=None, retained_keys=None):
        self.merger_map = merger_func_map if merger_func_map is not None else {PREV: pick_first, NEXT: pick_last}
        self.default_merger = default_merger_func if default_merger_func is not None else pick_first
        self.retained_keys = retained_keys

    def merge(self, metadatas):
        if not metadatas:
            return {}
        keys = self._get_retained_keys(metadatas)
        merged = {}
        # The first mapping's order, as the native merger gives it.
        for key in [key for key in metadatas[0] if key in keys]:
            merger = self.merger_map.get(key, self.default_merger)
            merged[key] = merger([metadata[key] for metadata in metadatas])
        return merged

    def _get_retained_keys(self, metadatas):
        common_keys = set(metadatas[0]).intersection(*metadatas[1:])
        retained = self.retained_keys if self.retained_keys is not None else common_keys
        missing_keys = set(retained) - common_keys
        if missing_keys:
            raise ValueError(f"The following keys are missing in the metadata: {missing_keys}.")
        return retained


# --- merging ----------------------------------------------------------------------------------------

class MergingChunkProcessor:
    def __init__(self):
        self.prev_chunk_id_metadata = PREV
        self.next_chunk_id_metadata = NEXT
        self.id_merger_func = concatenate("-")
        self.content_merger_func = merge_overlapping_strings("\n")
        self.metadata_merger = ChunkMetadataMerger()

    def _get_adjacent_chunk_id(self, chunk, is_prev=True):
        key = self.prev_chunk_id_metadata if is_prev else self.next_chunk_id_metadata
        return chunk.metadata.get(key, NULL_CHUNK_ID)

    def _get_adjacent_chunk_ids(self, chunk):
        return {self._get_adjacent_chunk_id(chunk, is_prev=True), self._get_adjacent_chunk_id(chunk, is_prev=False)}

    def _gather_chunk_group(self, starting_chunk, chunk_map, processed_ids):
        processed_ids.add(starting_chunk.id)
        group = [starting_chunk]
        frontier = self._get_adjacent_chunk_ids(starting_chunk) - {NULL_CHUNK_ID}
        while frontier:
            new_frontier = set()
            for chunk_id in frontier:
                if chunk_id in processed_ids or chunk_id not in chunk_map:
                    continue
                chunk = chunk_map[chunk_id]
                processed_ids.add(chunk_id)
                group.append(chunk)
                new_frontier |= self._get_adjacent_chunk_ids(chunk) - {NULL_CHUNK_ID}
            frontier = new_frontier - processed_ids
        return group

    def _process_adjacent_chunk(self, remaining_ids, sorted_chunks, chunk_map, target_id, is_prev=True):
        if target_id == NULL_CHUNK_ID or target_id not in remaining_ids:
            return remaining_ids, sorted_chunks, NULL_CHUNK_ID
        chunk = chunk_map[target_id]
        remaining_ids.remove(target_id)
        if is_prev:
            sorted_chunks.appendleft(chunk)
        else:
            sorted_chunks.append(chunk)
        return remaining_ids, sorted_chunks, self._get_adjacent_chunk_id(chunk, is_prev=is_prev)

    def _sort_chunk_group(self, chunk_group):
        first = chunk_group[0]
        chunk_map = {chunk.id: chunk for chunk in chunk_group}
        remaining_ids = {chunk.id for chunk in chunk_group[1:]}
        sorted_chunks = deque([first])
        target_prev_id = self._get_adjacent_chunk_id(first, is_prev=True)
        target_next_id = self._get_adjacent_chunk_id(first, is_prev=False)
        while remaining_ids and not (target_prev_id == NULL_CHUNK_ID and target_next_id == NULL_CHUNK_ID):
            remaining_ids, sorted_chunks, target_prev_id = self._process_adjacent_chunk(
                remaining_ids, sorted_chunks, chunk_map, target_prev_id, is_prev=True
            )
            remaining_ids, sorted_chunks, target_next_id = self._process_adjacent_chunk(
                remaining_ids, sorted_chunks, chunk_map, target_next_id, is_prev=False
            )
        ordered = list(sorted_chunks)
        ordered.extend(sorted((chunk for chunk in chunk_group[1:] if chunk.id in remaining_ids), key=lambda c: c.id))
        return ordered

    def _merge_chunk_group(self, chunk_group):
        ordered = self._sort_chunk_group(chunk_group)
        chunk_ids = [chunk.id for chunk in ordered]
        metadata = self.metadata_merger.merge([chunk.metadata for chunk in ordered])
        metadata[MERGED_IDS] = chunk_ids
        return Chunk(
            id=self.id_merger_func(chunk_ids),
            content=self.content_merger_func([chunk.content for chunk in ordered]),
            metadata=metadata,
        )

    def _flatten_dupe_chunks(self, chunks):
        flattened_chunks, dupe_groups = [], []
        for chunk in chunks:
            group = [chunk.id]
            if DUPES in chunk.metadata:
                for dupe_id, dupe_metadata in chunk.metadata[DUPES].items():
                    flattened_chunks.append(Chunk(id=dupe_id, content=chunk.content, metadata=dupe_metadata))
                    group.append(dupe_id)
                del chunk.metadata[DUPES]
            flattened_chunks.append(chunk)
            dupe_groups.append(group)
        return flattened_chunks, dupe_groups

    def _remove_covered_chunks(self, chunks, dupe_groups):
        keys_of_id = {}
        for group in dupe_groups:
            key = "-".join(group)
            for chunk_id in group:
                keys_of_id.setdefault(chunk_id, []).append(key)
        sorted_chunks = sorted(chunks, key=lambda chunk: len(chunk.metadata[MERGED_IDS]), reverse=True)
        # `sorted(reverse=True)` keeps equal sizes in their order, as the stable descending sort asks.
        retained = {chunk.id: False for chunk in chunks}
        covered = {"-".join(group): False for group in dupe_groups}
        for chunk in sorted_chunks:
            for chunk_id in chunk.metadata[MERGED_IDS]:
                chunk_dupe_groups = keys_of_id.get(chunk_id, [])
                if not retained[chunk.id] and not any(covered[key] for key in chunk_dupe_groups):
                    retained[chunk.id] = True
                for key in chunk_dupe_groups:
                    covered[key] = True
        return [chunk for chunk in chunks if retained[chunk.id]]

    def process_chunks(self, chunks):
        flattened_chunks, dupe_groups = self._flatten_dupe_chunks(chunks)
        chunk_map = {chunk.id: chunk for chunk in flattened_chunks}
        processed_ids = set()
        merged = []
        for chunk in flattened_chunks:
            if chunk.id in processed_ids:
                continue
            merged.append(self._merge_chunk_group(self._gather_chunk_group(chunk, chunk_map, processed_ids)))
        return self._remove_covered_chunks(merged, dupe_groups)


# --- the batch --------------------------------------------------------------------------------------

WORDS = (
    "retrieval index vector store query answer context passage document model embedding rank score chunk "
    "token window overlap section paragraph summary source page table figure result field value record"
).split()


def _sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(6, 14))]
    return " ".join(words).capitalize() + "."


def build_chunks(count=20_000, chain=5, duplicated_documents=0.05, repeated_ids=0.01, sentences=5, seed=7):
    """`count` chunks in chains of `chain` neighbours with UUID-like ids.

    Each chunk holds `sentences` sentences (about 70 characters each) and shares one with its next
    neighbour (sliding-window chunking); a share of the documents is indexed
    twice under new ids (same contents, own chain), and a share of the chunks comes twice (the same chunk
    returned by two searches). The order is shuffled as a retrieval result's would be, and the chunk
    objects are made in that order, as a data store makes them while it answers.
    """
    rng = random.Random(seed)
    new_id = lambda: str(uuid.UUID(int=rng.getrandbits(128), version=4))  # noqa: E731
    records = []
    while len(records) < count:
        step = sentences - 1  # neighbours share one sentence
        pool = [_sentence(rng) for _ in range(chain * step + 1)]
        texts = [" ".join(pool[step * i: step * i + sentences]) for i in range(chain)]
        copies = 2 if rng.random() < duplicated_documents else 1
        source = f"doc-{len(records)}"
        for _ in range(copies):
            ids = [new_id() for _ in texts]
            for position, text in enumerate(texts):
                metadata = {
                    "source": source,
                    "page": position // 2 + 1,
                    PREV: ids[position - 1] if position else NULL_CHUNK_ID,
                    NEXT: ids[position + 1] if position + 1 < len(ids) else NULL_CHUNK_ID,
                }
                records.append((ids[position], text, metadata))
    records = records[:count]
    rng.shuffle(records)
    chunks = [Chunk(id=id_, content=text, metadata=metadata) for id_, text, metadata in records]
    # Chunks that two searches both returned come twice, as the very same objects.
    for _ in range(int(count * repeated_ids)):
        chunks.insert(rng.randrange(len(chunks)), rng.choice(chunks))
    return chunks[:count]


def build_duplicate_heavy_chunks(count=20_000, passages=16_000, repeated_ids=500, seed=11):
    """`count` chunks whose contents are drawn at random from `passages` distinct passages of 60-480
    characters, each under an id of its own (about 43% of them repeat an earlier content, so about half the
    kept chunks gain a duplicates record), then `repeated_ids` of them again at random places, as the very
    same objects: what an ensemble of searches or a re-ingested corpus gives.
    """
    rng = random.Random(seed)
    texts = []
    for _ in range(passages):
        target = rng.randint(60, 480)
        text = _sentence(rng)
        while len(text) < target:
            text += " " + _sentence(rng)
        texts.append(text[:target])
    chunks = []
    for n in range(count):
        passage = rng.randrange(passages)
        metadata = {"source": f"doc-{passage // 8}", "page": passage % 8 + 1, "position": n}
        chunks.append(Chunk(id=str(uuid.UUID(int=rng.getrandbits(128), version=4)), content=texts[passage],
                            metadata=metadata))
    for _ in range(repeated_ids):
        chunks.insert(rng.randrange(len(chunks) + 1), rng.choice(chunks))
    return chunks


def copy_chunks(chunks):
    """Fresh chunk objects with fresh metadata, in order (the merging pass deletes records from its input)."""
    return [
        Chunk(id=chunk.id, content=chunk.content, metadata={
            key: (dict(value) if key == DUPES else value) for key, value in chunk.metadata.items()
        })
        for chunk in chunks
    ]


def summary(chunks):
    """What two results must agree on: ids, contents, metadata and scores, in order."""
    return [(chunk.id, chunk.content, chunk.metadata, chunk.score) for chunk in chunks]
