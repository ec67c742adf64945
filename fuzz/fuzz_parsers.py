"""Fuzzes the text and answer parsers: the LightRAG context sections and Cypher cleaning of the graph retrievers,
and the web search answers of the sorvaq retriever.

The graph parsers are compared with their plain-Python rules (the benchmarks' reference) on damaged context texts
and Cypher-like texts: the same records, warnings, cleaned text or refusal. Reads that mention the server's
commands only as names, quoted text or comments must pass, and the same reads with a command put where a clause
starts must be refused for that command, however the words are spaced, commented, cased or spelt with escapes. The web answers have
no plain rule: any answer gives chunks or a Python or library error, and the same chunks twice.

    PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_parsers.py [--seed N] [--seconds S] [--iterations N]
"""

import gc
import json
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "bench")]

import graph_text_python as reference  # noqa: E402
from harness import Failure, check_error, main, outcome, same_error  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore  # noqa: E402

from vorn_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import (  # noqa: E402
    LightRAGEdge,
    LightRAGNode,
    LightRAGRetriever,
)
from vorn_retrieval.retriever.graph_retriever.util import clean_cypher_query  # noqa: E402
from vorn_retrieval.retriever.sorvaq_retriever import SorvaqWebRetriever  # noqa: E402

HOSTILE_TEXT = ["\ud800", "\0", "\u00a0", "\u2028", "\U0001f600", "é", "名", "\\", "\\u0000", "\\ud800"]
SECTION_PIECES = [reference.ENTITIES, reference.RELATIONSHIPS, reference.DOCUMENT_CHUNKS, "```json", "```", "\n",
                  " ", "[", "]", "{", "}", ",", ":", '"', "'", "null", "true", "NaN", "Infinity", "1e999", "-0",
                  "\u00a0", "//", "/*", "#"] + HOSTILE_TEXT
CYPHER_PIECES = ["MATCH", "match", "Return", "as", "AS", "count", "distinct", "diſtınct", "n", "n.", ".", ":", "$",
                 "(", ")", "{", "}", '"', "'", "`", "``", "```", "```cypher", "cypher", "//", "/*", "*/", "\\", ";",
                 " ", "  ", "\n", "\r", "\t", "\u00a0", "\u2028", "CREATE", "call", "CALL {", "LOAD", "csv", "set",
                 "x", "_1", "{ name :", "1", "0x", "٣", "stop", "Database", "insert", "revo\u212ae", "SHOW", "use",
                 "Terminate", "ſhow", "users", "in", "transactions", "concurrent", "[", "]", ",", "|", "+", "*", "-",
                 "=", "<", ">", "%", "!", "&", "\\u0027", "\\u000a", "\\u002a", "\\u0060", "\\u005c", "\\uu0022",
                 "\\u0043REATE", "\\ud83d", "u", "0041", "db.labels", "db.index.fulltext.queryNodes", "db", "return",
                 "limit", "distinct", "union", "ıs", "yield", "\\u+027", "\\u-F", "\\u\uff10\u0660", "\uff14\uff25",
                 "x$", "with", "by", "{ WITH"] + HOSTILE_TEXT
# Read clauses that mention the commands only as names, quoted text or comments; each ends where a clause may start.
READS = ["MATCH (show:Show)", "MATCH (n:SHOW)-[:USE]->(m:Terminate)", "WHERE n.show = 'SHOW USERS'",
         'WHERE m.use <> "USE system"', "WITH show, n, m", "RETURN show.title AS title", "RETURN n.`use` AS u",
         "RETURN {show: 1, use: $use} AS map", "RETURN show {.title}, [x IN show.eps | x.use]", "MATCH (n:Movie|Show)",
         "UNWIND [1] AS x", "RETURN x + use - show", "CALL { MATCH (a) RETURN a }", "MATCH ((a)-->(b))+",
         "RETURN show(1), terminate()", "WHERE t IN transactions", "ORDER BY show.year", "LIMIT 5", "UNION ALL",
         "RETURN show LIMIT 5", "RETURN DISTINCT show ORDER BY show", "WITH 1 AS use RETURN use", "WHERE x AND use",
         "WHERE n.name = 'caf\\u00e9'", "CALL db.labels() YIELD label",
         "CALL db.index.vector.queryNodes('chunks', 5, $v) YIELD node AS show, score",
         "WITH n AS by CALL { WITH by MATCH (by)-->(use) RETURN use }", "WHERE n.x IN $xs AND n.y=$y",
         "RETURN [$use], {a:$show}"]
# A command as a list of words, with the clause its refusal names; each gap between its words is drawn anew.
COMMANDS = [
    (["SHOW", "USERS"], "SHOW"),
    (["SHOW", "TRANSACTIONS", "YIELD", "currentQuery"], "SHOW"),
    (["SHOW", "SETTINGS"], "SHOW"),
    (["SHOW", "DATABASES"], "SHOW"),
    (["SHOW", "CURRENT", "USER"], "SHOW"),
    (["EXPLAIN", "SHOW", "ROLES"], "SHOW"),
    (["CALL", "{", "SHOW", "USERS", "}"], "SHOW"),
    (["USE", "system"], "USE"),
    (["USE", "`system`"], "USE"),
    (["USE", "(", "system", ")"], "USE"),
    (["USE", "graph.byName('system')"], "USE"),
    (["CALL", "{", "USE", "db", "RETURN", "1", "}"], "USE"),
    (["TERMINATE", "TRANSACTIONS", "'t-1'"], "TERMINATE TRANSACTIONS"),
    (["CALL", "{", "RETURN", "1", "}", "IN", "TRANSACTIONS"], "IN TRANSACTIONS"),
    (["CALL", "{", "RETURN", "1", "}", "IN", "2", "CONCURRENT", "TRANSACTIONS"], "CONCURRENT TRANSACTIONS"),
    (["CALL", "dbms.listConfig()"], "CALL"),
    (["CALL", "db.labels.x()"], "CALL"),
    (["UNION", "DISTINCT", "SHOW", "USERS"], "SHOW"),
    (["CALL", "{", "WITH", "x,", "limit", "USE", "db", "RETURN", "1", "}"], "USE"),
    (["WITH", "1", "AS", "x$", "CALL", "dbms.listConfig()"], "CALL"),
    (["WITH", "1", "AS", "x\u0301$", "LOAD", "CSV", "FROM", "'x'", "AS", "l"], "LOAD CSV"),
]
GAPS = [" ", "  ", "\n", "\t", "\r\n", "\u00a0", "\u2028", "\u3000", "/**/", " /* SHOW USERS */ ", "// x\n",
        "\n// USE system\n"]


class Store(BaseLightRAGDataStore):
    async def query(self, *, query, param):
        return ""


class Log:
    def __init__(self):
        self.messages = []

    def warning(self, message):
        self.messages.append(message)


class MeddlingText(str):
    """A text whose methods run Python code (collect garbage, then answer or raise): the parsers read its
    characters, and at most call what Python would."""

    def _meddle(self):
        gc.collect(0)
        if len(self) % 3 == 0:
            raise LookupError("meddled")

    def split(self, *args, **kwargs):
        self._meddle()
        return str.split(self, *args, **kwargs)

    def __eq__(self, other):
        self._meddle()
        return str.__eq__(self, other)

    def __hash__(self):
        self._meddle()
        return str.__hash__(self)

    def __len__(self):
        gc.collect(0)
        return str.__len__(self)


class MeddlingItem(dict):
    """A web answer's item whose reads change it: a key read removes another and collects garbage."""

    def get(self, key, default=None):
        gc.collect(0)
        if self:
            self.pop(next(iter(self)))
        return dict.get(self, key, default)

    def __getitem__(self, key):
        gc.collect(0)
        value = dict.__getitem__(self, key)
        self.clear()
        return value


def entry(rng):
    fields = {}
    for key in rng.sample(["id", "content", "entity", "type", "entity1", "entity2", "description", "created_at",
                           "file_path", "extra"], rng.randint(0, 5)):
        fields[key] = rng.choice([
            rng.randrange(-5, 10**6), "".join(rng.choice(HOSTILE_TEXT + ["a", "b"]) for _ in range(rng.randint(0, 4))),
            None, 1.5, True, [1], {"a": 1}, 10**30,
        ])
    return fields


def deep(rng):
    depth = rng.choice([10, 200, 2000])
    opener, closer = rng.choice([("[", "]"), ('{"a":', "}")])
    return opener * depth + "1" + closer * rng.choice([depth, depth // 2])


def sections(rng):
    """A well-formed context, its sections in order, as the store writes it."""
    def body():
        return json.dumps([entry(rng) for _ in range(rng.randint(0, 4))], ensure_ascii=rng.random() < 0.5)

    return (f"intro\n{reference.ENTITIES}\n\n{body()}\n\n{reference.RELATIONSHIPS}\n{body()}\n"
            f"{reference.DOCUMENT_CHUNKS}\n{body()}\n")


def context_text(rng):
    pieces = [sections(rng)] if rng.random() < 0.5 else []
    for _ in range(rng.randint(0, 2 if pieces else 10)):
        shape = rng.random()
        if shape < 0.4:
            pieces.append(rng.choice(SECTION_PIECES))
        elif shape < 0.8:
            entries = [entry(rng) for _ in range(rng.randint(0, 3))]
            pieces.append(json.dumps(entries, ensure_ascii=rng.random() < 0.5))
        elif shape < 0.85:
            pieces.append(deep(rng))
        else:
            pieces.append("".join(chr(rng.randrange(0x110000)) for _ in range(rng.randint(1, 6))))
    text = "".join(pieces)
    for _ in range(rng.randint(0, 2)):  # damage: a character dropped or doubled
        at = rng.randint(0, len(text))
        text = text[:at] + text[at + 1:] if rng.random() < 0.5 else text[:at] + text[at:at + 1] + text[at:]
    return text


def cypher_text(rng):
    text = "".join(rng.choice(CYPHER_PIECES) for _ in range(rng.randint(0, 25)))
    if rng.random() < 0.2:
        text = rng.choice(["```cypher\n", "```\n", " cypher ", ""]) + text + rng.choice(["\n```", "```", ""])
    if rng.random() < 0.02:
        text = text * rng.choice([500, 5000])
    return text


def mixed_case(rng, word):
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in word) if rng.random() < 0.5 else word


def escaped(rng, word):
    """`word` with one of its letters spelt as a unicode escape, as Java reads them, or with one "u" and digits
    that Java's Integer.parseInt reads: a sign, the digits of another script or of full width."""
    at = rng.choice([i for i, c in enumerate(word) if c.isalpha()])
    code = f"{ord(word[at]):04x}"
    if rng.random() < 0.3:
        digits = {"0": "\u0660", "1": "\uff11", "4": "\u0664", "5": "\uff15", "e": "\uff45", "E": "\uff25"}
        code = rng.choice(["+" + code[1:], "".join(digits.get(c, c) for c in code)])
        return word[:at] + "\\u" + code + word[at + 1:]
    return word[:at] + "\\" + "u" * rng.choice([1, 1, 2]) + (code if rng.random() < 0.5 else code.upper()) + word[at + 1:]


def commanded_text(rng):
    """Reads, and perhaps a command where a clause starts: the text and the clause its refusal names (or None).
    The command's first word of the clause it is refused as may be spelt with an escape."""
    clauses = [rng.choice(READS) for _ in range(rng.randint(0, 6))]
    command = None
    if rng.random() < 0.7:
        words, command = rng.choice(COMMANDS)
        if rng.random() < 0.3:
            at = words.index(command.split()[0])
            words = words[:at] + [escaped(rng, words[at])] + words[at + 1:]
        spaced = words[0]
        for word in words[1:]:
            spaced += rng.choice(GAPS if word[0].isalnum() or spaced[-1].isalnum() else GAPS + [""]) + word
        clauses.insert(rng.randint(0, len(clauses)), " ".join(w if "\\" in w else mixed_case(rng, w) for w in spaced.split(" ")))
    text = ""
    for clause in clauses:
        text += (rng.choice(GAPS) if text else rng.choice(["", "```cypher\n", "cypher ", "\n"])) + clause
    return text, command


def web_item(rng):
    item = {}
    for key in rng.sample(["id", "url", "title", "content", "snippet", "metadata", "confidence_score", "score",
                           "author", "published_date", "source_type"], rng.randint(0, 7)):
        plain = {"confidence_score": [0.5, None], "score": [0.2], "metadata": [{"source": "s"}]}.get(key, ["text"])
        item[key] = rng.choice(plain) if rng.random() < 0.7 else rng.choice([
            None, "", "u", "\ud800", "a\0b", "x" * 10_000, 0, 1.5, math.nan, -1, True, [1, 2], {"source": "s"},
            {"author": "m", "file_id": None, "created_at": False, "updated_at": "\udfff"}, 10**30,
        ])
    shape = rng.random()
    if shape < 0.9:
        return item
    if shape < 0.95:
        return MeddlingItem(item)
    return rng.choice([None, "item", 1, ["x"], b"y"])


def web_answer(rng):
    items = [web_item(rng) for _ in range(rng.randint(0, 6))]
    shape = rng.random()
    if shape < 0.4:
        return {"data": items}
    if shape < 0.7:
        return {"results": items}
    if shape < 0.8:
        return {"data": rng.choice([None, [], "x", 1]), "results": items}
    return rng.choice([None, {}, [], "answer", 0, {"data": {"a": 1}}, {"data": items, "results": None},
                       {"data": (i for i in items)}])


def make_case(rng):
    kind = rng.choice(["context", "context", "cypher", "cypher", "commands", "web"])
    if kind == "context":
        value = context_text(rng) if rng.random() < 0.97 else rng.choice([None, 1, b"x", ["a"]])
    elif kind == "cypher":
        value = cypher_text(rng) if rng.random() < 0.97 else rng.choice([None, 1, b"MATCH", ["a"]])
    elif kind == "commands":
        value = commanded_text(rng)
    else:
        value = web_answer(rng)
    if kind != "web" and isinstance(value, str) and rng.random() < 0.03:
        kind, value = "meddling", MeddlingText(value)
    return {"kind": kind, "value": value, "query": rng.choice(["q", "", "\ud800", None])}


def run_context(text):
    retriever = LightRAGRetriever(Store())
    retriever._logger = Log()
    native = [outcome(retriever._convert_to_chunks, text), outcome(retriever._convert_to_nodes, text),
              outcome(retriever._convert_to_edges, text)]
    plain = [reference.convert_to_chunks(text), reference.convert_to_nodes(text, LightRAGNode),
             reference.convert_to_edges(text, LightRAGEdge)]
    for (state, records), (expected, _) in zip(native, plain):
        if state != "ok":
            raise Failure(f"a reading step raised {type(records).__name__}: {records}")
        if [r.model_dump() for r in records] != [e.model_dump() for e in expected]:
            raise Failure("other records than the plain rule")
    warnings = [warning for _, warning in plain if warning]
    if not isinstance(text, str):
        # The library splits by its section enum, whose class a bytes' error names; the plain rule by a str.
        warnings = [warning.replace("'str'", "'LightRAGRetrievalSection'") for warning in warnings]
    if retriever._logger.messages != warnings:
        raise Failure(f"warnings {retriever._logger.messages!r:.300}, the plain rule {warnings!r:.300}")


def run_cypher(text):
    native = outcome(clean_cypher_query, text)
    plain = outcome(reference.clean_cypher_query, text)
    if native[0] != plain[0]:
        raise Failure(f"native {native[0]} {native[1]!r:.200}, plain {plain[0]} {plain[1]!r:.200}")
    if native[0] == "raised":
        same_error(native[1], plain[1])
        if isinstance(native[1], RetrievalValueError) and native[1].message != plain[1].message:
            raise Failure(f"refused as {native[1].message!r}, the plain rule {plain[1].message!r}")
    elif native[1] != plain[1] or type(native[1]) is not str:
        raise Failure(f"cleaned to {native[1]!r:.300}, the plain rule {plain[1]!r:.300}")


def run_commands(text, command):
    run_cypher(text)
    state, value = outcome(clean_cypher_query, text)
    if command is None and state != "ok":
        raise Failure(f"a read was refused: {value!r:.300}")
    if command is not None and (state == "ok" or value.message != reference.WRITE_CLAUSE_MESSAGE.format(command)):
        raise Failure(f"the command {command} was not refused as such: {value!r:.300}")


RETRIEVER = None


def run_web(answer, query):
    global RETRIEVER
    if RETRIEVER is None:
        RETRIEVER = SorvaqWebRetriever(base_url="http://127.0.0.1:9", token="fuzz")
    results = []
    for _ in range(2):
        try:
            chunks = RETRIEVER._convert_to_chunks(answer, query)
        except Exception as error:
            check_error(error)
            results.append(("raised", type(error)))
            continue
        if type(chunks) is not list or not all(isinstance(c, Chunk) for c in chunks):
            raise Failure(f"an answer read as {chunks!r:.300}")
        results.append([(c.id, c.content, c.score, list(c.metadata.items())) for c in chunks])
    values = answer.values() if isinstance(answer, dict) else ()
    changing = any(hasattr(v, "__next__") or isinstance(v, list) and any(isinstance(i, MeddlingItem) for i in v)
                   for v in values)  # read once, or changed by being read
    if not changing:
        if repr(results[0]) != repr(results[1]):
            raise Failure("one answer read twice gave two results")


def run_meddling(text):
    """No plain rule reads a text whose methods run code as the parsers do: any outcome but a crash or a C++
    error will do."""
    retriever = LightRAGRetriever(Store())
    retriever._logger = Log()
    for step in (retriever._convert_to_chunks, retriever._convert_to_nodes, retriever._convert_to_edges,
                 clean_cypher_query):
        try:
            step(text)
        except Exception as error:
            check_error(error)


def run_case(case):
    if case["kind"] == "meddling":
        run_meddling(case["value"])
    elif case["kind"] == "context":
        run_context(case["value"])
    elif case["kind"] == "cypher":
        run_cypher(case["value"])
    elif case["kind"] == "commands":
        run_commands(*case["value"])
    else:
        run_web(case["value"], case["query"])


if __name__ == "__main__":
    main("parsers", make_case, run_case, __doc__)
