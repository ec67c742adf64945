"""The graph retrievers' text rules in plain Python: LightRAG context sections and Cypher cleaning.

The benchmarks time the library against these, and the tests compare the two on generated text.
"""

import json_repair
import re
import unicodedata
from vorn_core.schema import Chunk

from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError

ENTITIES = "-----Entities(KG)-----"
RELATIONSHIPS = "-----Relationships(KG)-----"
DOCUMENT_CHUNKS = "-----Document Chunks(DC)-----"

# --- LightRAG context text ---------------------------------------------------------------------------------


def section_body(result, header, end_header=None):
    parts = result.split(header)
    if len(parts) < 2:
        return None
    body = parts[1]
    if end_header is not None:
        body = body.split(end_header)[0]
    return body.strip()


def _entries(body):
    for entry in json_repair.loads(body):
        if not isinstance(entry, dict):
            raise TypeError(f"expected a JSON object, got {type(entry).__name__!r}")
        yield entry


def convert_to_chunks(result):
    """(chunks, warning or None)"""
    try:
        body = section_body(result, DOCUMENT_CHUNKS)
        if body is None:
            return [], None
        return [
            Chunk(
                id=str(entry.get("id", "")),
                content=entry.get("content", ""),
                metadata={"file_path": entry.get("file_path", ""), "source": "lightrag"},
            )
            for entry in _entries(body)
        ], None
    except Exception as error:
        return [], f"Error parsing chunks: {error}. Return empty list."


def convert_records(result, header, end_header, record, keys, what):
    """Nodes or edges: `keys` maps each record field to its entry key."""
    try:
        body = section_body(result, header, end_header)
        if body is None:
            return [], None
        return [
            record(**{field: entry.get(key, 0 if field == "id" else "") for field, key in keys.items()})
            for entry in _entries(body)
        ], None
    except Exception as error:
        return [], f"Error parsing {what}: {error}. Return empty list."


NODE_KEYS = {key: key for key in ("id", "entity", "type", "description", "created_at", "file_path")}
EDGE_KEYS = {
    "id": "id",
    "entity_source": "entity1",
    "entity_target": "entity2",
    "description": "description",
    "created_at": "created_at",
    "file_path": "file_path",
}


def convert_to_nodes(result, node_type):
    return convert_records(result, ENTITIES, RELATIONSHIPS, node_type, NODE_KEYS, "nodes")


def convert_to_edges(result, edge_type):
    return convert_records(result, RELATIONSHIPS, DOCUMENT_CHUNKS, edge_type, EDGE_KEYS, "edges")


# --- Cypher cleaning -----------------------------------------------------------------------------------------

INVALID_QUERY_MESSAGE = "The Cypher query is invalid. Fix the query syntax and retry."
WRITE_CLAUSE_MESSAGE = (
    "The Cypher query may only read from the graph, but it holds the clause {}. Ask for a read-only query and retry."
)
SEVERAL_STATEMENTS_MESSAGE = "The Cypher query must be one statement. Ask for a single read-only query and retry."

CODE, STRING, NAME, COMMENT = "c", "s", "n", "m"
_TOKEN = re.compile(
    r"""(?P<s>"(?:\\.|[^"\\])*(?:"|\\?\Z)|'(?:\\.|[^'\\])*(?:'|\\?\Z))
      | (?P<n>`(?:``|[^`])*`?)
      | (?P<line>//[^\n\r]*)
      | (?P<m>/\*.*?(?:\*/|\Z))
      | (?P<c>[^"'`/]+|/)""",
    re.S | re.X,
)
_WHITESPACE = re.compile(r"\s+")
_CYPHER_PREFIX = re.compile(r"cypher", re.I)
_WORD_OR_SEMICOLON = re.compile(r"\w+|;")
_WORD = re.compile(r"\w+")
_WRITE_CLAUSES = (
    "create", "merge", "delete", "set", "remove", "foreach", "drop", "insert",
    "alter", "grant", "deny", "revoke", "rename", "deallocate", "reallocate",
)
_WRITE_PAIRS = (
    ("load", "csv"), ("start", "database"), ("stop", "database"),
    ("terminate", "transaction"), ("terminate", "transactions"), ("enable", "server"),
    ("concurrent", "transactions"),
)
# Commands whose word a query may also give a variable or function: read as the command unless no clause can
# start before the word, or a name goes on after it ("(" too, except after USE).
_COMMANDS = ("show", "use", "terminate")
_OPERAND_BEFORE = "([,.:$=<-/^|&~"
_NAME_CONTINUES = ".,)]}{[=<>+-*/%^|&!;:"
# Keywords after which an expression or a name stands, never a clause: a command word there names something.
# ASCII case only; DISTINCT only where no UNION stands before it.
_EXPRESSION_KEYWORDS = (
    "return", "with", "distinct", "by", "where", "and", "or", "xor", "not", "in",
    "as", "unwind", "skip", "limit", "offset", "case", "when", "is", "contains", "yield",
)
# Neo4j's built-in read-only procedures, spelt as Neo4j lists them.
_READ_ONLY_PROCEDURES = (
    "db.index.fulltext.queryNodes", "db.index.fulltext.queryRelationships",
    "db.index.vector.queryNodes", "db.index.vector.queryRelationships",
    "db.labels", "db.relationshipTypes", "db.propertyKeys",
    "db.schema.visualization", "db.schema.nodeTypeProperties", "db.schema.relTypeProperties",
)
_PROCEDURE_NAME = re.compile(r"\w+(?:\.\w+)*")
_CLAUSE_WORDS = tuple(dict.fromkeys(
    _WRITE_CLAUSES + tuple(first for first, _ in _WRITE_PAIRS) + ("call",) + _COMMANDS
))
_WRITE_CLAUSE = re.compile("|".join(_WRITE_CLAUSES), re.I)
_CALL = re.compile("call", re.I)
_COMMAND = re.compile("|".join(_COMMANDS), re.I)
_KEYWORD = re.compile(r"match|return|count|distinct|as", re.I)
_FIX_FORMATTING = re.compile(r'(\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\})')


def _strip_fences(query):
    begin, end = 0, len(query)
    stripped = query.lstrip()
    if stripped.startswith("```"):
        begin = len(query) - len(stripped) + 3
    tail = query[begin:].rstrip()
    if len(tail) >= 3 and tail.endswith("```"):
        end = begin + len(tail) - 3
    return query[begin:end]


def _scan(body):
    """The text without line comments and with white space collapsed, and the kind of each character."""
    pieces, kinds = [], []
    for match in _TOKEN.finditer(body):
        if match.lastgroup != "line":
            pieces.append(match.group())
            kinds.append(match.lastgroup * len(match.group()))
    text, kind = "".join(pieces), "".join(kinds)
    out, out_kinds, pos = [], [], 0
    for match in _WHITESPACE.finditer(text):
        out.append(text[pos : match.start()])
        out_kinds.append(kind[pos : match.start()])
        out.append(" ")
        out_kinds.append(kind[match.start()])
        pos = match.end()
    out.append(text[pos:])
    out_kinds.append(kind[pos:])
    return "".join(out), "".join(out_kinds)


def _next_code(text, kinds, at):
    """The first position from `at` that is neither a space nor in a block comment."""
    while at < len(text) and (text[at] == " " or kinds[at] == COMMENT):
        at += 1
    return at


def _previous_end(text, kinds, at):
    """Just past the last character before `at` that is neither a space nor in a block comment."""
    while at > 0 and (text[at - 1] == " " or kinds[at - 1] == COMMENT):
        at -= 1
    return at


def _parameter_sign(text, at):
    """Whether the `$` at `at` is a parameter's sign: Cypher 5 reads a `$` glued to a name as part of it."""
    if at == 0:
        return True
    previous = text[at - 1]
    return previous == " " or (" " < previous < "\x7f" and previous != "$" and not _WORD.fullmatch(previous))


def _previous_sign(text, kinds, at):
    """The code character before `at` the server reads last, or "" (also for a `$` glued to a name)."""
    before = _previous_end(text, kinds, at) - 1
    if before < 0 or kinds[before] != CODE or (text[before] == "$" and not _parameter_sign(text, before)):
        return ""
    return text[before]


def _word_before(text, kinds, at):
    """The code word that ends at `at`, and where it begins."""
    begin = at
    while begin > 0 and kinds[begin - 1] == CODE and _WORD.fullmatch(text[begin - 1]):
        begin -= 1
    return text[begin:at], begin


def _name_part(ch):
    """Whether `ch` may continue a name as Cypher 5 reads it (any character beyond ASCII taken as one)."""
    return bool(_WORD.fullmatch(ch)) or ch == "$" or not " " <= ch < "\x7f"


def _after_expression_keyword(text, kinds, at):
    word, begin = _word_before(text, kinds, _previous_end(text, kinds, at))
    before = _previous_end(text, kinds, begin)
    if not word or (begin > 0 and kinds[begin - 1] == CODE and _name_part(text[begin - 1])):
        return False
    if before > 0 and kinds[before - 1] == CODE and text[before - 1] in ".:$=":
        return False
    if not word.isascii() or word.lower() not in _EXPRESSION_KEYWORDS:
        return False
    return word.lower() != "distinct" or not re.fullmatch("union", _word_before(text, kinds, before)[0], re.I)


def _imported(text, kinds, at):
    """Whether the word before `at` may be the last variable the WITH opening a subquery imports."""
    end = _previous_end(text, kinds, at)
    while True:
        begin = end
        while begin > 0 and kinds[begin - 1] == CODE and _name_part(text[begin - 1]):
            begin -= 1
        if begin == end:
            while begin > 0 and kinds[begin - 1] == NAME:
                begin -= 1
        if begin == end and begin > 0 and kinds[begin - 1] == CODE and text[begin - 1] == "*":
            begin -= 1
        if begin == end:
            return False
        gap = _previous_end(text, kinds, begin)
        if gap == 0 or kinds[gap - 1] != CODE:
            return False
        if text[gap - 1] == ",":
            end = _previous_end(text, kinds, gap - 1)
            continue
        word, with_begin = _word_before(text, kinds, gap)
        before = _previous_end(text, kinds, with_begin)
        return (bool(re.fullmatch("with", word, re.I)) and before > 0 and kinds[before - 1] == CODE
                and text[before - 1] == "{")


def _read_only_procedure(text, kinds, at):
    name = _PROCEDURE_NAME.match(text, at) if at < len(text) and kinds[at] == CODE else None
    if not name or name.group() not in _READ_ONLY_PROCEDURES:
        return False
    after = _next_code(text, kinds, name.end())
    return not (after < len(text) and kinds[after] == CODE and text[after] == ".")


def _refuse_clause(text, kinds, start, end):
    """Raise when the code word text[start:end] opens a write or admin clause."""
    word = text[start:end]
    if _WRITE_CLAUSE.fullmatch(word):
        raise RetrievalValueError(WRITE_CLAUSE_MESSAGE.format(word.upper()))
    after = _next_code(text, kinds, end)
    before = _previous_end(text, kinds, start) - 1  # the last character before the word the server reads
    previous = text[before] if before >= 0 and kinds[before] == CODE else ""
    pairs = list(_WRITE_PAIRS)
    if previous == "}":
        pairs.append(("in", "transactions"))
    for first, second in pairs:
        if re.fullmatch(first, word, re.I) and after < len(text) and kinds[after] == CODE:
            following = _WORD.match(text, after)
            if following and re.fullmatch(second, following.group(), re.I):
                clause = f"{word.upper()} {following.group().upper()}"
                raise RetrievalValueError(WRITE_CLAUSE_MESSAGE.format(clause))
    if (_CALL.fullmatch(word) and (after == len(text) or kinds[after] != CODE or text[after] not in "{(")
            and not _read_only_procedure(text, kinds, after)):
        raise RetrievalValueError(WRITE_CLAUSE_MESSAGE.format(word.upper()))
    use = re.fullmatch("use", word, re.I)
    sign = _previous_sign(text, kinds, start)
    if (_COMMAND.fullmatch(word) and not (sign and sign in _OPERAND_BEFORE)
            and (not _after_expression_keyword(text, kinds, start) or (use and _imported(text, kinds, start)))):
        continues = _NAME_CONTINUES if use else _NAME_CONTINUES + "("
        if after < len(text) and (kinds[after] != CODE or text[after] not in continues):
            raise RetrievalValueError(WRITE_CLAUSE_MESSAGE.format(word.upper()))


def _check_and_upper_case(text, kinds):
    out, pos = [], 0
    for match in _WORD_OR_SEMICOLON.finditer(text):
        start, end = match.span()
        if kinds[start] != CODE:
            continue
        if match.group() == ";":
            if any(ch != " " and kind != COMMENT for ch, kind in zip(text[end:], kinds[end:])):
                raise RetrievalValueError(SEVERAL_STATEMENTS_MESSAGE)
            continue
        word = match.group()
        if not (word[0].isalpha() or word[0] == "_"):  # a number, with any clause glued to its end
            for clause in _CLAUSE_WORDS:
                if len(word) > len(clause):
                    _refuse_clause(text, kinds, end - len(clause), end)
            continue
        before = start - 1
        while before >= 0 and text[before] == " ":
            before -= 1
        after = end
        while after < len(text) and text[after] == " ":
            after += 1
        if ((before >= 0 and (text[before] in ".:" or text[before] == "$" and _parameter_sign(text, before)))
                or text[after : after + 1] == ":"):
            continue
        _refuse_clause(text, kinds, start, end)
        if _KEYWORD.fullmatch(word):
            out.append(text[pos:start])
            out.append(word.upper())
            pos = end
    out.append(text[pos:])
    return "".join(out)


# A unicode escape, which Neo4j replaces before it reads a token: the run of backslashes it ends, its "u"s, its
# four hex digits; or one "u" and what Java's Integer.parseInt reads in the four characters after it (a sign, the
# digits of any script and full width, fewer at the end), as Neo4j's ANTLR parsers take it. Readings: Java's (an
# odd run, any number of "u"), any run, either with one "u" only, and the ANTLR parsers', also with any run.
_ESCAPE = re.compile(r"(\\+)(u+)")
_HEX = re.compile("[0-9A-Fa-f]{4}")
ODD_ONE, EVEN_ONE, ODD_MANY, EVEN_MANY, ODD_PARSED, EVEN_PARSED = 1, 2, 4, 8, 16, 32
_READINGS = (ODD_ONE | ODD_MANY, ODD_ONE | EVEN_ONE | ODD_MANY | EVEN_MANY | ODD_PARSED | EVEN_PARSED, ODD_ONE,
             ODD_ONE | EVEN_ONE, ODD_ONE | ODD_PARSED, ODD_ONE | EVEN_ONE | ODD_PARSED | EVEN_PARSED)


def _java_hex_digit(ch):
    """Java's Character.digit(ch, 16), or -1."""
    if ch in "0123456789abcdefABCDEF":
        return int(ch, 16)
    if "\uff21" <= ch <= "\uff26" or "\uff41" <= ch <= "\uff46":
        return ord(ch) - (0xFF21 if ch <= "\uff26" else 0xFF41) + 10
    return unicodedata.decimal(ch, -1) if ch <= "\uffff" and not "\ud800" <= ch <= "\udfff" else -1


def _parsed(chars):
    """Integer.parseInt(chars, 16) cut to a UTF-16 code unit, or None."""
    sign, digits = (chars[0], chars[1:]) if chars[:1] in ("+", "-") else ("+", chars)
    values = [_java_hex_digit(ch) for ch in digits]
    if not values or min(values) < 0:
        return None
    value = 0
    for digit in values:
        value = value * 16 + digit
    return (-value if sign == "-" else value) & 0xFFFF


def _escapes(text):
    """Each escape in `text`: (start, end, code unit, class)."""
    found = []
    for match in _ESCAPE.finditer(text):
        odd = len(match.group(1)) % 2 == 1
        one = len(match.group(2)) == 1
        digits = match.end()
        if _HEX.match(text, digits):
            unit = int(text[digits:digits + 4], 16)
            kind = (ODD_ONE if one else ODD_MANY) if odd else (EVEN_ONE if one else EVEN_MANY)
            found.append((match.end(1) - 1, digits + 4, unit, kind))
        elif one and (unit := _parsed(text[digits:digits + 4])) is not None:
            found.append((match.end(1) - 1, min(digits + 4, len(text)), unit, ODD_PARSED if odd else EVEN_PARSED))
    return found


def _decoded(text, escapes, taken):
    pieces, kept = [], 0
    for start, end, unit, kind in escapes:
        if kind & taken and start >= kept:
            pieces += [text[kept:start], chr(unit)]
            kept = end
    return "".join(pieces) + text[kept:]


def _check(text, answer):
    if answer:
        text = _strip_fences(text)
    text, kinds = _scan(text)
    if answer and _CYPHER_PREFIX.match(text):
        text, kinds = text[6:], kinds[6:]
    return text, kinds, _check_and_upper_case(text, kinds)


def _check_readings(text, answer):
    """Check each distinct reading of the escapes in `text`."""
    escapes = _escapes(text)
    found = 0
    for escape in escapes:
        found |= escape[3]
    checked = []
    for reading in _READINGS:
        taken = reading & found
        if taken and taken not in checked:
            checked.append(taken)
            _check(_decoded(text, escapes, taken), answer)


def clean_cypher_query(query):
    if not isinstance(query, str):
        try:
            _WHITESPACE.sub(" ", query)
        except TypeError as error:
            raise RetrievalTypeError(INVALID_QUERY_MESSAGE) from error
    _, _, text = _check(query, True)
    cleaned = _FIX_FORMATTING.sub(r'\1\2: "\3"\4', text).strip()
    _check_readings(query, True)
    _check_readings(cleaned, False)  # cleaning may leave an escape last: "\\u53 " trimmed
    return cleaned
