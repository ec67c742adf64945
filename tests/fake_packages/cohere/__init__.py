"""Test stand-in for the `cohere` package: the Bedrock client's constructor and `rerank`, nothing else.

Bedrock cannot be reached from tests. By default the client ranks documents by the query words they share; a test
sets `answer` to a list of indexes or to an exception to script the next calls. Calls are recorded in `calls`.
"""

import re
from dataclasses import dataclass


@dataclass
class RerankResult:
    index: int
    relevance_score: float


@dataclass
class RerankResponse:
    results: list[RerankResult]


class BedrockClientV2:
    def __init__(self, *, aws_region: str, aws_access_key: str, aws_secret_key: str) -> None:
        self.aws_region = aws_region
        self.aws_access_key = aws_access_key
        self.aws_secret_key = aws_secret_key
        self.calls: list[dict] = []
        self.answer: list[int] | BaseException | None = None

    def rerank(self, *, query: str, documents: list, model: str) -> RerankResponse:
        self.calls.append({"query": query, "documents": list(documents), "model": model})
        if isinstance(self.answer, BaseException):
            raise self.answer
        if self.answer is not None:
            return RerankResponse([RerankResult(index, 0.5) for index in self.answer])
        wanted = set(re.findall(r"\w+", query.lower()))
        scores = [len(wanted & set(re.findall(r"\w+", str(doc).lower()))) for doc in documents]
        order = sorted(range(len(documents)), key=lambda i: scores[i], reverse=True)
        return RerankResponse([RerankResult(i, float(scores[i])) for i in order])
