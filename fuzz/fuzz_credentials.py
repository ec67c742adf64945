"""Fuzzes the rerankers' hiding of credentials in the errors they raise (the test extension's `hide`).

Each input is a seeded random graph under an error: lists, tuples, dicts, multidicts and their proxies, aiohttp's
request information (of its own type, or of a subclass whose `_replace` answers no copy), errors of several kinds
(with args, attributes, notes, members such as an AttributeError's `obj`, causes and contexts), texts and bytes that
hold the key alone, glued to words or several times. Containers hold errors and errors hold containers; mutable
containers and errors may hold anything, themselves and what holds them included, so the graphs have cycles, values
shared between places and depths, and now and then a chain thousands of levels deep with the key at its bottom and
its levels shown again near the top; the shapes found to leak the key once (a list holding the key and itself, a
list met at depth 8 and again at the top, an error inside it) come back by name. After `hide`, no text reachable
from the error may show the key, and the graph must keep its shape: every error is the same object, every container
that held no key anywhere below it is the same object, every other one is one clean copy wherever the original
showed (so cycles and sharing stay), each text reads as the original with the key replaced, and each request
information's Authorization is hidden. Now and then the value given is no exception, which must raise TypeError.

Run: PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_credentials.py [--seed N] [--seconds S] [--iterations N]
     [--case N]
"""

import re

import aiohttp
import multidict
import yarl

from harness import Failure, check_error, main
from vorn_retrieval_testing.credentials import hide

KEY = "key-0123456789"  # long enough to be hidden wherever it stands, so the clean text is a plain rewrite
MARK = "<redacted>"
WORDS = ["", "x", "invalid", "Bearer", "é", "\U0001d11e", "\n", "token=", "%20", "<redacted>"]
ERRORS = {"RuntimeError": RuntimeError, "ValueError": ValueError, "KeyError": KeyError,
          "AttributeError": AttributeError, "LookupError": LookupError}
# Each flavour: the multidict filled, and the proxy shown over it (None: the multidict itself is shown).
MULTIDICTS = {"MultiDict": (multidict.MultiDict, None), "CIMultiDict": (multidict.CIMultiDict, None),
              "MultiDictProxy": (multidict.MultiDict, multidict.MultiDictProxy),
              "CIMultiDictProxy": (multidict.CIMultiDict, multidict.CIMultiDictProxy)}
MUTABLE = {"list", "dict", "multidict", "error"}
# What a request information type's own `_replace` may answer: no copy of the right size, or itself.
REPLACED = {"empty": lambda info: (), "no tuple": lambda info: 5, "itself": lambda info: info,
            "shorter": lambda info: ("a",)}


def request_info_type(replace):
    if replace is None:
        return aiohttp.RequestInfo
    return type("Info", (aiohttp.RequestInfo,), {"_replace": lambda self, **changes: REPLACED[replace](self)})
LEAVES = {"text", "bytes"}


# Occurrences side by side become one mark.
RUNS = re.compile(f"(?:{re.escape(KEY)})+")
BYTE_RUNS = re.compile(RUNS.pattern.encode())


def clean(value):
    return RUNS.sub(MARK, value) if isinstance(value, str) else BYTE_RUNS.sub(MARK.encode(), value)


def text(rng):
    if rng.random() < 0.5:
        return rng.choice(WORDS)
    parts = [rng.choice([KEY, KEY, rng.choice(WORDS), f"x{KEY}y", f"Bearer {KEY}"]) for _ in range(rng.randint(1, 3))]
    return "".join(parts)


# A graph is a list of nodes, node 0 the error; each node a dict with its "kind" and the indexes of what it holds.
# An immutable container (a tuple, request information) holds only nodes made before it or mutable ones, as Python
# builds them; mutable ones and errors may hold any node.

def random_graph(rng):
    count = rng.randint(2, 40)
    kinds = ["error"] + [rng.choice(["text"] * 4 + ["bytes", "list", "list", "tuple", "dict", "multidict", "error",
                                                    "request"]) for _ in range(count - 1)]
    nodes = [{"kind": kind} for kind in kinds]
    for node in nodes:
        if node["kind"] in LEAVES:
            node["value"] = text(rng)
            if node["kind"] == "bytes":
                node["value"] = node["value"].encode("utf-8", "surrogatepass")
    texts = [index for index, node in enumerate(nodes) if node["kind"] == "text"]
    if not texts:
        nodes.append({"kind": "text", "value": KEY})
        texts = [len(nodes) - 1]

    def holdable(index):
        # What node `index` may hold: anything if it is built after its contents are, else what exists already.
        if nodes[index]["kind"] in MUTABLE:
            return range(len(nodes))
        return [other for other in range(len(nodes))
                if other < index or nodes[other]["kind"] in MUTABLE | LEAVES]

    def some(index, most):
        choices = holdable(index)
        return [rng.choice(choices) for _ in range(rng.randint(0, most))]

    def keys(most):
        # Texts that stay distinct once cleaned, so a mapping keeps as many entries as it was built with.
        chosen, seen = [], set()
        for index in rng.sample(texts, min(len(texts), most)):
            value = nodes[index]["value"]
            if value not in seen and clean(value) not in seen:
                chosen.append(index)
                seen.update({value, clean(value)})
        return chosen

    errors = [index for index, node in enumerate(nodes) if node["kind"] == "error"]
    lists = [index for index, node in enumerate(nodes) if node["kind"] == "list"]
    for index, node in enumerate(nodes):
        kind = node["kind"]
        if kind in ("list", "tuple"):
            node["items"] = some(index, 5)
        elif kind in ("dict", "multidict"):
            node["pairs"] = [(key, rng.choice(holdable(index))) for key in keys(4)]
            node["flavour"] = rng.choice(list(MULTIDICTS))
        elif kind == "request":
            node["headers"] = [(name, rng.choice(texts)) for name in rng.sample(["Accept", "X-Echo", "Cookie"], 2)]
            node["authorization"] = rng.choice([f"Bearer {KEY}", KEY, MARK, "Basic other"])
            node["url"] = rng.choice(["http://h/rerank", f"http://h/rerank?api_key={KEY}", f"http://u:{KEY}@h/r"])
            node["replace"] = rng.choice([None] * 6 + list(REPLACED))
        elif kind == "error":
            node["class"] = rng.choice(list(ERRORS))
            node["args"] = some(index, 3)
            node["attributes"] = {name: rng.choice(holdable(index))
                                  for name in rng.sample(["detail", "sent", "kept"], rng.randint(0, 2))}
            node["notes"] = rng.choice(lists) if lists and rng.random() < 0.3 else None
            node["cause"] = rng.choice(errors) if rng.random() < 0.4 else None
            node["context"] = rng.choice(errors) if rng.random() < 0.3 else None
            if node["class"] == "AttributeError" and rng.random() < 0.7:
                node["obj"] = rng.choice(holdable(index))
    if rng.random() < 0.15:
        add_chain(rng, nodes, rng.choice([9, 50, rng.randint(200, 3000)]))
    return nodes


def add_chain(rng, nodes, depth):
    """A chain of lists `depth` deep under the error's args, the key and a shared node at its bottom, some levels
    (and the bottom) shown again near the top, the bottom holding the top (a cycle)."""
    first = len(nodes)
    for level in range(depth):
        nodes.append({"kind": "list", "items": [first + level + 1]})
    key = len(nodes) + 1
    nodes.append({"kind": "list", "items": [key, first] + ([rng.randrange(first)] if rng.random() < 0.5 else [])})
    nodes.append({"kind": "text", "value": KEY})
    shown_again = [first + depth] + [rng.randrange(first, first + depth) for _ in range(3)]
    nodes[0]["args"] = nodes[0]["args"] + [first] + shown_again


def named_shapes():
    """The shapes that once kept the key: a list holding it and itself; a list met at depth 8 and again at the top,
    holding a list with the key below; an error inside such a list, its args and attributes holding the key."""
    key = {"kind": "text", "value": KEY}
    itself = [{"kind": "error", "class": "RuntimeError", "args": [1], "attributes": {}},
              {"kind": "list", "items": [2, 1]}, key]
    chain = [{"kind": "list", "items": [index + 1]} for index in range(1, 8)]
    deep = [{"kind": "error", "class": "RuntimeError", "args": [1, 8], "attributes": {}}, *chain,
            {"kind": "list", "items": [9, 10]}, key, {"kind": "list", "items": [9]}]
    inner = {"kind": "error", "class": "ValueError", "args": [9], "attributes": {"detail": 9}}
    with_error = [*deep[:10], {"kind": "list", "items": [11]}, inner]
    return {"self-holding": itself, "deep then near": deep, "error inside": with_error}


SHAPES = named_shapes()


def build(nodes):
    """The objects of a graph, by index: leaves and mutable ones first, then the immutable ones in order, then
    what the mutable ones hold."""
    made, filled = [None] * len(nodes), {}
    for index, node in enumerate(nodes):
        kind = node["kind"]
        if kind in LEAVES:
            made[index] = node["value"]
        elif kind == "list":
            made[index] = []
        elif kind == "dict":
            made[index] = {}
        elif kind == "multidict":
            kind, proxy = MULTIDICTS[node["flavour"]]
            filled[index] = kind()
            made[index] = proxy(filled[index]) if proxy else filled[index]
        elif kind == "error":
            made[index] = ERRORS[node["class"]]()
    for index, node in enumerate(nodes):
        if node["kind"] == "tuple":
            made[index] = tuple(made[item] for item in node["items"])
        elif node["kind"] == "request":
            headers = multidict.CIMultiDict([("Authorization", node["authorization"])])
            headers.extend((name, made[value]) for name, value in node["headers"])
            url = yarl.URL(node["url"], encoded=True)
            made[index] = request_info_type(node.get("replace"))(url, "POST", multidict.CIMultiDictProxy(headers), url)
    for index, node in enumerate(nodes):
        target, kind = made[index], node["kind"]
        if kind == "list":
            target.extend(made[item] for item in node["items"])
        elif kind == "dict":
            target.update((made[key], made[value]) for key, value in node["pairs"])
        elif kind == "multidict":
            filled[index].extend((made[key], made[value]) for key, value in node["pairs"])
        elif kind == "error":
            target.args = tuple(made[item] for item in node["args"])
            for name, value in node["attributes"].items():
                setattr(target, name, made[value])
            if node.get("notes") is not None:
                target.__notes__ = made[node["notes"]]
            if node.get("obj") is not None:
                target.obj = made[node["obj"]]
            target.__cause__ = made[node["cause"]] if node.get("cause") is not None else None
            target.__context__ = made[node["context"]] if node.get("context") is not None else None
    return made


def children(node):
    """The indexes a node holds, each a container's part that shows the key when the index does."""
    kind = node["kind"]
    if kind in ("list", "tuple"):
        return node["items"]
    if kind in ("dict", "multidict"):
        return [part for pair in node["pairs"] for part in pair]
    if kind == "request":
        return [value for _, value in node["headers"]]
    return []


def showing(nodes):
    """Which nodes show the key once the errors are cleaned in place: texts holding it, request information (its
    Authorization is always hidden unless it is the mark already, and its URL), and every container holding one
    of those, cycles included."""
    shows = [False] * len(nodes)
    holders = [[] for _ in nodes]
    for index, node in enumerate(nodes):
        for child in children(node):
            holders[child].append(index)
    pending = []
    for index, node in enumerate(nodes):
        if node["kind"] in LEAVES:
            shows[index] = clean(node["value"]) != node["value"]
        elif node["kind"] == "request":
            shows[index] = node["authorization"] != MARK or KEY in node["url"]
        if shows[index]:
            pending.append(index)
    while pending:
        for holder in holders[pending.pop()]:
            if not shows[holder]:
                shows[holder] = True
                pending.append(holder)
    return shows


def check_shape(nodes, made, shows):
    """From the error down, every node stands as one object wherever it shows: the original where nothing below it
    shows the key (errors always), else one clean copy of the same kind."""
    standing = {}
    pending = [(0, made[0])]

    def expect(condition, what):
        if not condition:
            raise Failure(what)

    while pending:
        index, value = pending.pop()
        node, original = nodes[index], made[index]
        kind = node["kind"]
        if kind in LEAVES:  # by value: a multidict hands out keys of its own
            expect(value == clean(node["value"]), f"text {index}: {value!r}")
            continue
        if index in standing:
            expect(standing[index] is value, f"node {index} stands as two objects")
            continue
        standing[index] = value
        expect((value is original) != shows[index], f"node {index} ({kind}) copied or kept wrongly")
        if kind == "error":
            expect(len(value.args) == len(node["args"]), f"error {index} lost args")
            pending += zip(node["args"], value.args)
            pending += [(item, getattr(value, name)) for name, item in node["attributes"].items()]
            for name in ("notes", "obj", "cause", "context"):
                if node.get(name) is not None:
                    attribute = {"notes": "__notes__", "cause": "__cause__", "context": "__context__"}.get(name, name)
                    pending.append((node[name], getattr(value, attribute)))
        elif kind in ("list", "tuple"):
            expect(type(value) is type(original) and len(value) == len(node["items"]),
                   f"{kind} {index} stands as a {type(value).__name__} of {len(value)}")
            pending += zip(node["items"], value)
        elif kind in ("dict", "multidict"):
            expect(type(value) is type(original), f"{kind} {index} changed type")
            items = list(value.items())
            expect(len(items) == len(node["pairs"]), f"{kind} {index} lost entries")
            for (key, item), (shown_key, shown_item) in zip(node["pairs"], items):
                pending += [(key, shown_key), (item, shown_item)]
        elif kind == "request":
            expect(value.headers["Authorization"] == MARK, f"request {index} shows its Authorization")
            expect(type(value) is type(original) and original.headers["Authorization"] == node["authorization"],
                   f"request {index} stands as a {type(value).__name__}, or the original was changed")
            expect(str(value.url) == clean(node["url"]), f"request {index} url {value.url}")
            shown = [(name, item) for name, item in value.headers.items() if name != "Authorization"]
            expect([name for name, _ in shown] == [name for name, _ in node["headers"]], f"request {index} headers")
            pending += [(item, shown_item) for (_, item), (_, shown_item) in zip(node["headers"], shown)]


def check_nothing_shows(error):
    seen, pending = set(), [error]
    while pending:
        item = pending.pop()
        if id(item) in seen or item is None:
            continue
        seen.add(id(item))
        if isinstance(item, (str, bytes, yarl.URL)):
            shown = str(item) if isinstance(item, yarl.URL) else item
            if (KEY if isinstance(shown, str) else KEY.encode()) in shown:
                raise Failure(f"the key shows in {shown[:200]!r}")
        elif isinstance(item, BaseException):
            pending += [item.args, item.__cause__, item.__context__, *vars(item).values(), getattr(item, "obj", None)]
        elif isinstance(item, (dict, multidict.MultiMapping)):
            pending += [part for pair in item.items() for part in pair]
        elif isinstance(item, (list, tuple)):
            pending += list(item)


def make_case(rng):
    if rng.random() < 0.1:
        name = rng.choice(list(SHAPES))
        return {"name": name, "nodes": SHAPES[name]}
    if rng.random() < 0.03:
        return {"name": "no exception", "value": rng.choice([1, "x", [KEY], type("Lookalike", (), {"args": ()})()])}
    return {"name": "random", "nodes": random_graph(rng)}


def run_case(case):
    if "value" in case:
        try:
            hide(case["value"], [KEY])
        except Exception as error:  # noqa: BLE001 - checked: only TypeError may come
            check_error(error, allowed=TypeError)
            return
        raise Failure("a value that is no exception was taken")
    nodes = case["nodes"]
    made = build(nodes)
    shows = showing(nodes)
    hide(made[0], [KEY])
    check_nothing_shows(made[0])
    check_shape(nodes, made, shows)


if __name__ == "__main__":
    main("credentials", make_case, run_case, __doc__.splitlines()[0])
