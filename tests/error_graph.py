"""Everything an error shows to code that walks it: what tests use to prove that no credential can be reached from
an error a component raises or chains, and from its log records."""

import logging
from collections.abc import Mapping

import aiohttp
import multidict
import yarl

# Attributes of built-in exceptions that live outside the instance dict.
MEMBERS = ("obj", "object", "reason", "strerror", "filename", "filename2", "name", "text")


def reachable(error):
    """Every object reachable from `error` through `__cause__`, `__context__`, `args`, attributes (those of the
    instance dict and the built-in members), mappings, sequences, aiohttp's request information and, for each
    response of a `history`, what it shows and the request information it keeps. Tracebacks are not walked."""
    seen, found, pending = set(), [], [error]
    while pending:
        item = pending.pop()
        if item is None or isinstance(item, (bool, int, float, type)) or id(item) in seen:
            continue
        seen.add(id(item))
        found.append(item)
        if isinstance(item, BaseException):
            pending += [item.args, item.__cause__, item.__context__, *getattr(item, "__dict__", {}).values()]
            pending += [getattr(item, name, None) for name in MEMBERS]
        elif isinstance(item, aiohttp.ClientResponse):
            pending += [item.request_info, item._request_info, item._cache, item.headers, item.raw_headers,
                        item.history, item.reason, item.url]
        elif isinstance(item, aiohttp.RequestInfo):
            pending += list(item)
        elif isinstance(item, (Mapping, multidict.MultiMapping)):
            pending += [part for pair in item.items() for part in pair]
        elif isinstance(item, (list, tuple, set, frozenset)):
            pending += list(item)
    return found


def texts(error):
    """The texts and bytes of the graph, and the text and repr of every object in it."""
    shown = []
    for item in reachable(error):
        if isinstance(item, (str, bytes, bytearray)):
            shown.append(item)
        elif isinstance(item, yarl.URL):
            shown.append(str(item))
        else:
            shown += [str(item), repr(item)]
    return shown


def assert_nothing_shows(secrets, error=None, records=()):
    """No secret in any text of `error`'s graph nor in any log record, as rendered or formatted."""
    shown = texts(error) if error is not None else []
    shown += [text for record in records for text in (record.getMessage(), logging.Formatter().format(record))]
    for secret in secrets:
        for text in shown:
            found = secret.encode() in text if isinstance(text, (bytes, bytearray)) else secret in text
            assert not found, f"{secret!r} shows in {text!r}"
