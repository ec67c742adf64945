"""Times the graph retrievers' text kernels against the same rules in plain Python (graph_text_python.py).

LightRAG: `_postprocess_result` on a context text of about 1 MB (entities, relationships, document chunks),
and on one ten times larger, to show how time grows with input. Cypher: `clean_cypher_query` on 10,000
generated queries, and on 10,000 queries ten times longer. Checks that both sides agree, then prints the
best-of-N times and the speed-up, Python time / native time.

Run: .venv/bin/python bench/bench_graph_text.py [repeats]
"""

import json
import random
import sys

import graph_text_python as plain
from alternating import best_of

from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGEdge, LightRAGNode, LightRAGRetriever
from vorn_retrieval.retriever.graph_retriever.util import clean_cypher_query


def best(repeats, call):
    """The shortest of `repeats` timed calls after one untimed call, each after a full collection."""
    call()
    return best_of(repeats, call)


def context(size):
    """A context text of about `size` characters: a third each of entities, relationships and chunks."""
    rng = random.Random(7)
    words = ["lamp", "desk", "chair", "light", "red", "wood", "office", "room", "näher", "ランプ"]
    per = size // 3

    def records(make):
        out, length, i = [], 0, 0
        while length < per:
            record = make(i)
            out.append(record)
            length += len(json.dumps(record, ensure_ascii=False))
            i += 1
        return json.dumps(out, ensure_ascii=False, indent=1)

    text = lambda n: " ".join(rng.choice(words) for _ in range(n))
    return (
        f"-----Entities(KG)-----\n```json\n"
        + records(lambda i: {"id": i, "entity": text(2), "type": "PRODUCT", "description": text(12),
                             "created_at": "2024-05-01", "file_path": f"docs/{i}.txt"})
        + "\n```\n\n-----Relationships(KG)-----\n```json\n"
        + records(lambda i: {"id": i, "entity1": text(2), "entity2": text(2), "description": text(10),
                             "created_at": "2024-05-01", "file_path": f"docs/{i}.txt"})
        + "\n```\n\n-----Document Chunks(DC)-----\n```json\n"
        + records(lambda i: {"id": f"chunk-{i}", "content": text(40), "file_path": f"docs/{i}.txt"})
        + "\n```\n"
    )


def queries(count, scale):
    rng = random.Random(11)
    parts = [
        "MATCH (p:Product { name : \"{w}\" })", "-[:NEXT_TO]->(q:Product)", "WHERE p.price > 10",
        "AND q.name = '{w} as {w}'", "// a comment about {w}\n", "return p.name as name,", "count(DISTINCT q) as n",
        "ORDER BY n DESC", "LIMIT 5", "\n", "q.`display name`", "CALL { MATCH (x) RETURN x }",
    ]
    words = ["lamp", "desk", "match", "Return", "chair"]
    made = []
    for _ in range(count):
        body = " ".join(rng.choice(parts).replace("{w}", rng.choice(words)) for _ in range(8 * scale))
        made.append(f"```cypher\n{body}\n```")
    return made


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    retriever = LightRAGRetriever(None)

    def reference(text):
        plain.convert_to_chunks(text)
        plain.convert_to_nodes(text, LightRAGNode)
        plain.convert_to_edges(text, LightRAGEdge)

    native_times = {}
    for label, size in (("1 MB", 1_000_000), ("10 MB", 10_000_000)):
        text = context(size)
        result = retriever._postprocess_result(text)
        assert [c.model_dump() for c in result.chunks] == [c.model_dump() for c in plain.convert_to_chunks(text)[0]]
        python_time = best(repeats, lambda: reference(text))
        native_time = best(repeats, lambda: retriever._postprocess_result(text))
        native_times[label] = native_time
        print(f"lightrag {label:>6} ({len(result.nodes)} nodes, {len(result.edges)} edges, {len(result.chunks)} chunks)"
              f"   python {python_time * 1e3:9.1f} ms   native {native_time * 1e3:9.1f} ms"
              f"   speed-up (Python / native time) {python_time / native_time:5.2f}x")
    print(f"lightrag 10x input: {native_times['10 MB'] / native_times['1 MB']:.1f}x time")

    cypher_times = {}
    for label, scale in (("short", 1), ("10x longer", 10)):
        batch = queries(10_000, scale)
        for query in batch[:200]:
            assert clean_cypher_query(query) == plain.clean_cypher_query(query)
        python_time = best(repeats, lambda: [plain.clean_cypher_query(q) for q in batch])
        native_time = best(repeats, lambda: [clean_cypher_query(q) for q in batch])
        cypher_times[label] = native_time
        size = sum(map(len, batch)) / len(batch)
        print(f"cypher 10,000 x {size:6.0f} chars   python {python_time * 1e3:9.1f} ms   "
              f"native {native_time * 1e3:9.1f} ms   speed-up (Python / native time) {python_time / native_time:5.1f}x")
    print(f"cypher 10x input: {cypher_times['10x longer'] / cypher_times['short']:.1f}x time")


if __name__ == "__main__":
    main()
