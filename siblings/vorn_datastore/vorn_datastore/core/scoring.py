"""Tokens, BM25 and cosine similarity used by the in-memory stores."""

import math
import re
from collections import Counter
from collections.abc import Sequence

from vorn_datastore.data_store.exceptions import DatastoreValueError

_TOKEN = re.compile(r"\w+")
BM25_K1 = 1.2
BM25_B = 0.75


def tokenize(text: str) -> list[str]:
    return _TOKEN.findall(text.lower())


def bm25_scores(query_tokens: Sequence[str], documents: Sequence[Sequence[str]]) -> list[float]:
    """Okapi BM25 of each document for the query, with corpus statistics from `documents`."""
    count = len(documents)
    if count == 0:
        return []
    average_length = sum(len(doc) for doc in documents) / count or 1.0
    frequencies = [Counter(doc) for doc in documents]
    scores = [0.0] * count
    for term in dict.fromkeys(query_tokens):
        holding = sum(1 for freq in frequencies if term in freq)
        if not holding:
            continue
        # The "+ 1" keeps the weight positive for terms found in most documents.
        idf = math.log(1 + (count - holding + 0.5) / (holding + 0.5))
        for index, freq in enumerate(frequencies):
            tf = freq.get(term, 0)
            if tf:
                norm = 1 - BM25_B + BM25_B * len(documents[index]) / average_length
                scores[index] += idf * tf * (BM25_K1 + 1) / (tf + BM25_K1 * norm)
    return scores


def cosine(a: Sequence[float], b: Sequence[float]) -> float:
    """Cosine similarity; 0.0 when either vector is all zeros. Lengths must agree."""
    if len(a) != len(b):
        raise DatastoreValueError(f"Vectors of different lengths: {len(a)} and {len(b)}.")
    dot = sum(x * y for x, y in zip(a, b))
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return dot / norm if norm else 0.0
