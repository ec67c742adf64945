"""Test stand-in for the FlagEmbedding package: `FlagReranker` and its `compute_score`, nothing else.

Model weights cannot be loaded in tests. A model path starting with "missing" fails as a path without a model
would. `compute_score` gives each (query, passage) pair the share of query words the passage holds, unless a
test sets `scores` to a list or an exception. Calls are recorded in `calls`.
"""

import re


class FlagReranker:
    def __init__(self, model_name_or_path: str, use_fp16: bool = False) -> None:
        if str(model_name_or_path).startswith("missing"):
            raise OSError(f"{model_name_or_path} does not appear to have a model file")
        self.model_name_or_path = model_name_or_path
        self.use_fp16 = use_fp16
        self.calls: list[list] = []
        self.scores = None

    def compute_score(self, sentence_pairs, **kwargs):
        self.calls.append([list(pair) for pair in sentence_pairs])
        if isinstance(self.scores, BaseException):
            raise self.scores
        if self.scores is not None:
            return self.scores
        result = []
        for query, passage in sentence_pairs:
            wanted = set(re.findall(r"\w+", query.lower()))
            found = wanted & set(re.findall(r"\w+", str(passage).lower()))
            result.append(len(found) / (len(wanted) or 1))
        return result
