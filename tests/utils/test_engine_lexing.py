"""The engines' lexical view of an SQL text that the statement check holds a statement to: which code points
PostgreSQL, MySQL and SQLite read as code, comment, literal or quoted name, how many statements they find, and
whether the text ends inside a literal or name. Tables per engine, then seeded comparisons with PostgreSQL's own
lexer (pglast) and SQLite's own statement splitter."""

import random
import re
import sqlite3

import pytest
from pglast import parser as postgres_parser
from pglast.parser import ParseError as PostgresError

from vorn_retrieval_testing.sql_statement import code_words, scan

# One character per code point: ' ' space, 'c' code, '-' comment, 's' literal, 'n' quoted name.
# (text, regions, statements, ends inside a literal or name)
POSTGRES = [
    # `--` runs to the end of the line (\n or \r), also right after an operator.
    ("SELECT 1+--c\n2", "cccccc cc--- c", 1, False),
    ("-- a\rb", "---- c", 1, False),
    # Block comments nest.
    ("/* /* */ x */ SELECT 1", "------------- cccccc c", 1, False),
    ("SELECT 2*/*c*/3", "cccccc cc-----c", 1, False),
    # Standard strings double their quote; a backslash is plain text.
    ("SELECT 'it''s\\' x", "cccccc ssssssss c", 1, False),
    # E'' strings escape with backslashes; the prefixes belong to the literal or name they open.
    ("E'\\'' e'\\\\' x", "sssss sssss c", 1, False),
    ("B'1' X'f' N'n' U&'u' u&\"v\"", "ssss ssss ssss sssss nnnnn", 1, False),
    ("abcE'x'", "ccccsss", 1, False),  # no prefix inside a name
    ('"a""b" c', "nnnnnn c", 1, False),
    # Dollar quotes, with and without a tag; nothing inside them counts.
    ("$$a'b$$ $q$x$$y;$q$", "sssssss sssssssssss", 1, False),
    ("$a$x$a$ $b$ -- $b$", "sssssss ssssssssss", 1, False),
    # Not where `$` continues a name, and `$1` is a parameter; after a number a dollar quote may start.
    ("a$b$ c", "cccc c", 1, False),
    ("$1 $$x$$ 1$$y$$", "cc sssss csssss", 1, False),
    ("$1e'\\'' x", "ccsssss c", 1, False),
    # Before 15 a number ends at its last digit, so that a prefix glued to it opens a literal of its kind.
    ("1e'\\'' 0b'1'", "csssss cssss", 1, False),
    # Separators in code only; pieces of only comments are no statement.
    ("SELECT 1; SELECT 2", "cccccc cc cccccc c", 2, False),
    ("SELECT 'a;b'; -- c;\n/* d; */ ;;", "cccccc sssssc ----- -------- cc", 1, False),
    (";;", "cc", 0, False),
    # Offsets are code points: one, two and four bytes each.
    ("SELECT 'é' -- ü\nü", "cccccc sss ---- c", 1, False),
    ("'𝄞' \"\u4e2d\" 𝄞", "sss nnn c", 1, False),
    ("\u00a0x", "cc", 1, False),  # a no-break space is a name character
    # What is left open runs to the end, and is flagged.
    ("SELECT 'abc", "cccccc ssss", 1, True),
    ("SELECT E'ab\\'", "cccccc ssssss", 1, True),
    ("SELECT $q$ab$q", "cccccc sssssss", 1, True),
    ('SELECT "ab', "cccccc nnn", 1, True),
    ("SELECT 1 /* a /* b */", "cccccc c ------------", 1, True),
    # A string constant continues after white space holding a newline (line comments may stand in it), by the
    # rules of its own kind: after E'...' a backslash still escapes.
    ("E'a'\n'\\'' x", "sssssssss c", 1, False),
    ("E'a' -- c\r\n '\\'' x", "ssssssssssssssss c", 1, False),
    ("'a'\n'\\' x", "sssssss c", 1, False),
    ("'a' '\\' x", "sss sss c", 1, False),  # no newline: two constants
    ("$$a$$\n'b'", "sssss sss", 1, False),  # dollar quotes do not continue
    ('"a"\n\'b\'', "nnn sss", 1, False),
]

MYSQL = [
    # `#` runs to the end of the line; `--` only when white space or a control character (or the end) follows.
    ("SELECT 1 # x\n2", "cccccc c --- c", 1, False),
    ("SELECT 1 --x", "cccccc c ccc", 1, False),
    ("SELECT 1 -- x", "cccccc c ----", 1, False),
    ("1 --\t", "c ---", 1, False),
    ("1 --\x01x", "c ----", 1, False),
    ("1 --", "c --", 1, False),
    ("1 -- a\rb\nc", "c ------ c", 1, False),
    # Block comments do not nest; executable comments are code, hints are comments.
    ("/* /* */ x */", "-------- c cc", 1, False),
    ("/*! x */ y", "ccc c cc c", 1, False),
    ("/*!50000 x */", "cccccccc c cc", 1, False),
    ("/*M! x */", "cccc c cc", 1, False),
    ("SELECT /*+ BKA(t) */ 1", "cccccc ------------- c", 1, False),
    # Both quotes make strings, with backslash escapes and doubled quotes.
    ("'a\\'b' \"c\\\"d\" 'e''f'", "ssssss ssssss ssssss", 1, False),
    ("'a\\\\' x", "sssss c", 1, False),
    ("`a``b` c", "nnnnnn c", 1, False),
    ("N'a' x'0f' b'1' _utf8'z'", "ssss sssss ssss cccccsss", 1, False),
    # `$` and digits are name characters, even first.
    ("$$x$$ 1e5 $a", "ccccc ccc cc", 1, False),
    # A number with an exponent or a decimal point ends at its last digit, a prefix glued to it opening a literal;
    # digits and a name character otherwise make one name.
    ("1e0x'41' 1x'4'", "cccsssss ccsss", 1, False),
    ("SELECT 1; # c;\n", "cccccc cc ---- ", 1, False),
    ("SELECT '\\''; DELETE", "cccccc ssssc cccccc", 2, False),
    ("SELECT 'é\\'", "cccccc ssss", 1, True),
    ("SELECT `a", "cccccc nn", 1, True),
]

SQLITE = [
    # `--` runs to \n only; block comments do not nest, and one left open is a comment to the end.
    ("SELECT 1 --x\ry\nz", "cccccc c ----- c", 1, False),
    ("/* /* */ x", "-------- c", 1, False),
    ("x /* open", "c -------", 1, False),  # a comment to the end: SQLite runs what stands before it
    # Strings double their quote; a backslash is plain text.
    ("'a\\' 'b''c'", "ssss ssssss", 1, False),
    # Double quotes, backticks and brackets quote names; a bracket name ends at the first `]`.
    ('"a""b" `c``d` [e]]', "nnnnnn nnnnnn nnnc", 1, False),
    ("[a;b] x", "nnnnn c", 1, False),
    # Blobs end at the next quote.
    ("X'0a' x'z''", "sssss sssss", 1, True),
    # Parameters are one code token; a Tcl-style `(...)` runs to `)` or white space, quotes and all.
    ("$a(';x) :b @c #d ?1", "ccccccc cc cc cc cc", 1, False),
    ("$a(' x)", "cccc cc", 1, False),
    ("a$b$ x", "cccc c", 1, False),
    ("1\v2", "ccc", 1, False),  # an illegal character, not white space
    ("0x1x'41' 1x'4'", "cccsssss ccsss", 1, False),  # a hex number ends after its digits
    ("SELECT '; DELETE' ; DELETE", "cccccc ssssssssss c cccccc", 2, False),
    ("SELECT 'x", "cccccc ss", 1, True),
    ("SELECT [x", "cccccc nn", 1, True),
]


@pytest.mark.parametrize(
    "engine, text, regions, statements, unterminated",
    [("postgres", *row) for row in POSTGRES] + [("mysql", *row) for row in MYSQL] + [("sqlite", *row) for row in SQLITE],
)
def test_each_engine_reads_as_its_documentation_says(engine, text, regions, statements, unterminated):
    assert len(regions) == len(text)  # the table itself
    assert scan(text, engine) == (regions, statements, unterminated)


# Where each engine ends a number that a name character follows, as PostgreSQL before 15 (15 and later reject such
# a text), MariaDB and SQLite read it: (text, PostgreSQL's words, MySQL's, SQLite's).
NUMBER_WORDS = [
    # An exponent's digits end a number to MySQL (a name otherwise: 1INTO, 1ex); any digit does to PostgreSQL.
    ("1e0INTO", ("1e0", "INTO"), ("1e0", "INTO"), ("1e0INTO",)),
    ("1E5e", ("1E5", "e"), ("1E5", "e"), ("1E5e",)),
    ("1e1_0", ("1e1", "_0"), ("1e1", "_0"), ("1e1_0",)),
    ("1INTO", ("1", "INTO"), ("1INTO",), ("1INTO",)),
    ("1ex", ("1", "ex"), ("1ex",), ("1ex",)),
    ("12e", ("12", "e"), ("12e",), ("12e",)),
    ("1_000x", ("1", "_000x"), ("1_000x",), ("1_000x",)),
    # A sign with no digit after it leaves the `e` to a name.
    ("1e+x", ("1", "e", "x"), ("1e", "x"), ("1e", "x")),
    # A decimal ends at its digits (and exponent) to both.
    (".5INTO", ("5", "INTO"), ("5", "INTO"), ("5INTO",)),
    ("1.INTO", ("1", "INTO"), ("1", "INTO"), ("1", "INTO")),
    ("1.5e-3x", ("1", "5e", "3", "x"), ("1", "5e", "3", "x"), ("1", "5e", "3x")),
    # MySQL's 0x and 0b (lower-case only) are numbers where no name character follows, a name otherwise; SQLite's
    # hex number (either case) ends after its digits; PostgreSQL before 16 reads 0 and a name.
    ("0x1INTO", ("0", "x1INTO"), ("0x1INTO",), ("0x1", "INTO")),
    ("0X1g", ("0", "X1g"), ("0X1g",), ("0X1", "g")),
    ("0xfFROM", ("0", "xfFROM"), ("0xfFROM",), ("0xfF", "ROM")),
    ("0x1F", ("0", "x1F"), ("0x1F",), ("0x1F",)),
    ("0b1 0b1x", ("0", "b1", "0", "b1x"), ("0b1", "0b1x"), ("0b1", "0b1x")),
    ("0x1_0INTO", ("0", "x1_0INTO"), ("0x1_0INTO",), ("0x1", "_0", "INTO")),  # `_` ends it before SQLite 3.46
    # MySQL's `\N` (NULL) ends where a number does.
    ("\\NINTO", ("NINTO",), ("N", "INTO"), ("NINTO",)),
    # `$` continues a MySQL name, and starts a dollar quote or parameter to PostgreSQL.
    ("1e0$", ("1e0$",), ("1e0", "$"), ("1e0$",)),
    # Plain numbers.
    ("1e3 1.5e-3 .5 2.5E+1 10.", ("1e3", "1", "5e", "3", "5", "2", "5E", "1", "10"),
     ("1e3", "1", "5e", "3", "5", "2", "5E", "1", "10"), ("1e3", "1", "5e", "3", "5", "2", "5E", "1", "10")),
]


@pytest.mark.parametrize("text, postgres, mysql, sqlite", NUMBER_WORDS)
def test_each_engine_ends_a_number_where_it_does(text, postgres, mysql, sqlite):
    assert code_words(text, "postgres") == code_words(text, "postgres", backslash_escapes=True) == postgres
    for ansi_quotes in (False, True):
        for backslash_escapes in (False, True):
            assert code_words(text, "mysql", ansi_quotes=ansi_quotes, backslash_escapes=backslash_escapes) == mysql
    assert code_words(text, "sqlite") == sqlite


def test_sqlite_ends_a_number_where_sqlite_does():
    # SQLite names a result column by its alias: where it runs `SELECT <number><word>` as a number and an alias, the
    # last word the reading finds is that alias, as it is where SQLite finds a syntax error at that word. Where
    # SQLite reads one token to the end (an unrecognized one, or a longer number), the reading's last word starts
    # there or after a `.` or sign inside it, never after a name character.
    numbers = ["1", "12", "1.5", ".5", "1e5", "1E+5", "1.5e-3", "0x1", "0XfF", "0x1F", "0x", "0b1", "1_0"]
    glued = ["x", "e", "E5", "INTO", "FROM", "_a", "$", "a1", "g"]
    for number in numbers:
        for word in glued:
            text = f"SELECT {number}{word}"
            words = code_words(text, "sqlite")
            token = None
            try:
                last = sqlite3.connect(":memory:").execute(text).description[0][0]
                token = text[7:] if last == number + word else None
            except sqlite3.OperationalError as error:
                unrecognized = re.search(r'unrecognized token: "(.*)"', str(error))
                last, token = word, unrecognized and unrecognized.group(1)
            if token is None:
                assert words[-1] == last, (text, words)
            else:
                start = len(text) - len(words[-1])
                assert start == len(text) - len(token) or text[start - 1] in ".+-", (text, words)


# Server settings that move where literals end: (engine, settings, text, regions, statements, unterminated).
SETTINGS = [
    # MySQL's ANSI_QUOTES: "..." is a name with doubled quotes and no escapes; '...' keeps its backslashes.
    ("mysql", {"ansi_quotes": True}, '"a\\" ; x', "nnnn c c", 2, False),
    ("mysql", {"ansi_quotes": True}, "'a\\'' \"b\"\"c\"", "sssss nnnnnn", 1, False),
    # MySQL's NO_BACKSLASH_ESCAPES: a backslash is plain text in both kinds of string and after a prefix.
    ("mysql", {"backslash_escapes": False}, "'a\\' ; \"b\\\" x", "ssss c ssss c", 2, False),
    ("mysql", {"backslash_escapes": False}, "N'a\\' x", "sssss c", 1, False),
    # PostgreSQL with standard_conforming_strings off: '...' and N'...' escape as E'...' does; bit and hex strings
    # and names never do.
    ("postgres", {"backslash_escapes": True}, "'a\\'' ; x", "sssss c c", 2, False),
    ("postgres", {"backslash_escapes": True}, "N'a\\'b' B'1\\' \"c\\\"", "sssssss sssss nnnn", 1, False),
    ("postgres", {"backslash_escapes": True}, "SELECT 'a\\'", "cccccc ssss", 1, True),
    # A bit string ends at a doubled quote, where a plain string, which escapes, starts.
    ("postgres", {"backslash_escapes": True}, "B'0''\\' '", "sssssssss", 1, False),
]


@pytest.mark.parametrize("engine, settings, text, regions, statements, unterminated", SETTINGS)
def test_server_settings_move_where_literals_end(engine, settings, text, regions, statements, unterminated):
    assert len(regions) == len(text)  # the table itself
    assert scan(text, engine, **settings) == (regions, statements, unterminated)
    # Out of the box the engine reads the text otherwise.
    assert scan(text, engine) != (regions, statements, unterminated)


# Pieces that meet every rule of the scanners, combined at random.
PIECES = [
    "SELECT", "x", "é", "1", "e", "E", "N", "B", "X", "U&", "a$", "$", "$$", "$q$", "$1", "'", "''", '"', '""',
    "`", "[", "]", "\\", ";", "--", "-", "#", "/*", "*/", "*", "+", " ", "\n", "\r", "\t", ":", "@", "?", ",",
]


def random_texts(pieces, count, seed):
    rng = random.Random(seed)
    return ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 14))) for _ in range(count)]


def postgres_regions(text):
    """The regions of PostgreSQL's own lexer, or None where it refuses the text."""
    try:
        tokens = postgres_parser.scan(text)
    except PostgresError:
        return None
    regions = [" "] * len(text)
    for token in tokens:
        if token.name in ("SQL_COMMENT", "C_COMMENT"):
            region = "-"
        elif token.name in ("SCONST", "USCONST", "BCONST", "XCONST", "NCHAR"):  # N'' is the keyword NCHAR, then a string
            region = "s"
        elif token.name in ("IDENT", "UIDENT") and text[token.start] in "\"Uu" and text[token.end] == '"':
            region = "n"
        else:
            region = "c"
        regions[token.start : token.end + 1] = region * (token.end + 1 - token.start)
    return "".join(regions)


def test_postgres_reads_as_postgresql_itself():
    compared = 0
    for text in random_texts(PIECES, 4000, seed=7):
        expected = postgres_regions(text)
        regions, _, unterminated = scan(text, "postgres")
        if expected is None:
            continue  # refused by PostgreSQL (open literal or comment, junk after a number, ...)
        compared += 1
        assert (regions, unterminated) == (expected, False), text
    assert compared > 1000


def test_sqlite_finds_the_end_of_a_statement_where_sqlite_does():
    # sqlite3_complete (SQLite's own splitter) tells whether a text ends with a finished statement; its rules are
    # the tokenizer's for quotes, brackets and comments, without parameters, and it wants comments closed.
    pieces = [p for p in PIECES if p not in ("/*", "*/")] + ["/* x */", "/*;*/", "/**/", "X'", "\v"]
    for text in random_texts(pieces, 4000, seed=11):
        regions, _, unterminated = scan(text, "sqlite")
        content = [i for i, region in enumerate(regions) if region not in " -"]
        ends_with_separator = bool(content) and text[content[-1]] == ";" and regions[content[-1]] == "c"
        assert sqlite3.complete_statement(text) == (ends_with_separator and not unterminated), text


@pytest.mark.parametrize("engine", ["postgres", "mysql", "sqlite"])
@pytest.mark.parametrize("ending", ["\n", "\r", "\f", "\v", "\x85", "\u2028"])
def test_only_a_line_feed_ends_a_line_comment_and_a_carriage_return_only_in_postgresql(engine, ending):
    # As PostgreSQL 15, MariaDB and SQLite run `SELECT 1 -- x<ending>; DELETE FROM chunks`: only \n deletes on all
    # three, \r on PostgreSQL alone, the others nowhere.
    ends = ending == "\n" or (ending == "\r" and engine == "postgres")
    for opener in ["--", "#"] if engine == "mysql" else ["--"]:
        regions, statements, _ = scan(f"SELECT 1 {opener} x{ending}; DELETE", engine)
        assert statements == (2 if ends else 1), (opener, regions)
