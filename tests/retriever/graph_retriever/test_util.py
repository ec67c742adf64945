"""clean_cypher_query: tidying LLM-written Cypher without changing what it reads, and refusing all but reads."""

import logging
import os
import re
import sys

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.graph_retriever import util
from vorn_retrieval.retriever.graph_retriever.util import clean_cypher_query

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import graph_text_python as reference  # noqa: E402

WRITE_MESSAGE = (
    "The Cypher query may only read from the graph, but it holds the clause {}. Ask for a read-only query and retry."
)
STATEMENTS_MESSAGE = "The Cypher query must be one statement. Ask for a single read-only query and retry."


@pytest.mark.parametrize(
    "query, cleaned",
    [
        ("", ""),
        (" \n\t ", ""),
        ('```cypher\nMATCH (p:Product { name : "Lamp" })\nreturn p.name as name\n```',
         'MATCH (p:Product {name: "Lamp"}) RETURN p.name AS name'),
        ("  ```Cypher\nmatch (n) return n\n```  \n", "MATCH (n) RETURN n"),
        ("```\nmatch (n) return n```", "MATCH (n) RETURN n"),
        ("cypher MATCH (n) RETURN n", "MATCH (n) RETURN n"),
        ("CYPHER match (n) return n", "MATCH (n) RETURN n"),
        ("cypher\tmatch", "MATCH"),
        (" cypher MATCH (n)", "cypher MATCH (n)"),
        ("\ncypher MATCH (n)", "cypher MATCH (n)"),
        ("cypherx MATCH (n)", "x MATCH (n)"),
        ("Cypher", ""),
        ("RETURN count(DISTINCT n) As c", "RETURN COUNT(DISTINCT n) AS c"),
        ("match (n) where n.a > 1 limit 3", "MATCH (n) where n.a > 1 limit 3"),
        ('{ name :  "Lamp" }', '{name: "Lamp"}'),
        ('{name:"x"}', '{name: "x"}'),
        ('{ n : "a}" }', '{n: "a}"}'),
        ('{name: ""}', '{name: ""}'),
        ('{ name : "A", city : "B" }', '{name: "A", city : "B"}'),
        ('MATCH (a { name : "x", n: 1 })-[:R]->(b { name : "y" }) RETURN a',
         'MATCH (a {name: "x", n: 1 })-[:R]->(b { name : "y"}) RETURN a'),
        ("{ age : 5 }", "{ age : 5 }"),
        ("{ id : 7, name : \"x\" }", '{ id : 7, name : "x" }'),
        ("{name: 'Lamp'}", "{name: 'Lamp'}"),
        ("MATCH\u00a0(n)\u2028RETURN\r\nn", "MATCH (n) RETURN n"),
        ("match (n) RETURN n;", "MATCH (n) RETURN n;"),
    ],
)
def test_cleaning(query, cleaned):
    assert clean_cypher_query(query) == cleaned


# Where the plain rules would change what the query matches or does.
@pytest.mark.parametrize(
    "query, cleaned",
    [
        # Quoted text, property keys, labels, relationship types, parameters and map keys keep their case.
        ('MATCH (n {title: "Return of the match"}) RETURN n.count as total',
         'MATCH (n {title: "Return of the match"}) RETURN n.count AS total'),
        ("MATCH (n:Match)-[:return]->(m) RETURN n . distinct, $count, {as: 1} as m",
         "MATCH (n:Match)-[:return]->(m) RETURN n . distinct, $count, {as: 1} AS m"),
        ("MATCH (n) WHERE n.name = 'match  me' return n", "MATCH (n) WHERE n.name = 'match me' RETURN n"),
        ("RETURN 'it\\'s as it was' as quote", "RETURN 'it\\'s as it was' AS quote"),
        # Backticks quote names and stay; only the fences go.
        ("```cypher\nMATCH (n:`Return Item`) RETURN n.`as` as `count`\n```",
         "MATCH (n:`Return Item`) RETURN n.`as` AS `count`"),
        ("RETURN `a``match` as x", "RETURN `a``match` AS x"),
        # A line comment goes before lines are joined, so it cannot swallow the rest.
        ("MATCH (n) // every node\nRETURN n", "MATCH (n) RETURN n"),
        ("MATCH (n) WHERE n.url = 'http://x' RETURN n", "MATCH (n) WHERE n.url = 'http://x' RETURN n"),
        ("MATCH (n) /* match\n all */ return n", "MATCH (n) /* match all */ RETURN n"),
        # Writing words that do not write: in text, names, comments, properties, labels and map keys.
        ("MATCH (n) WHERE n.action = 'CREATE' AND n.`delete` RETURN n.set, n:Merge // drop it\n",
         "MATCH (n) WHERE n.action = 'CREATE' AND n.`delete` RETURN n.set, n:Merge"),
        ("MATCH (n) /* DETACH DELETE n */ RETURN {remove: n.created_at} AS r",
         "MATCH (n) /* DETACH DELETE n */ RETURN {remove: n.created_at} AS r"),
        # A subquery is checked like the rest of the text and may read.
        ("CALL { MATCH (n) RETURN n } RETURN n", "CALL { MATCH (n) RETURN n } RETURN n"),
        ("MATCH (p) CALL (p) { MATCH (p)-->(q) RETURN q } RETURN q",
         "MATCH (p) CALL (p) { MATCH (p)-->(q) RETURN q } RETURN q"),
        ("MATCH (n) RETURN n; // done", "MATCH (n) RETURN n;"),
        ("CALL /* read */ { MATCH (n) RETURN n } RETURN n", "CALL /* read */ { MATCH (n) RETURN n } RETURN n"),
        # Two-word commands are refused only as a pair: the first word alone names things.
        ("MATCH (start)-->(stop) RETURN start.database, stop", "MATCH (start)-->(stop) RETURN start.database, stop"),
        ("MATCH (n) WHERE n.v = 1.5 AND n.w = 2e3 RETURN n", "MATCH (n) WHERE n.v = 1.5 AND n.w = 2e3 RETURN n"),
    ],
)
def test_cleaning_keeps_meaning(query, cleaned):
    assert clean_cypher_query(query) == cleaned


@pytest.mark.parametrize(
    "query, message",
    [
        ("CREATE (n:Person {name: 'x'})", WRITE_MESSAGE.format("CREATE")),
        ("MATCH (n) merge (m)", WRITE_MESSAGE.format("MERGE")),
        ("MATCH (n) DETACH DELETE n", WRITE_MESSAGE.format("DELETE")),
        ("MATCH (n) SET n.x = 1", WRITE_MESSAGE.format("SET")),
        ("MATCH (n) REMOVE n:Label", WRITE_MESSAGE.format("REMOVE")),
        ("DROP INDEX idx", WRITE_MESSAGE.format("DROP")),
        ("LOAD  CSV FROM 'file:///x' AS row RETURN row", WRITE_MESSAGE.format("LOAD CSV")),
        ("MATCH (n) FOREACH (x IN [1] | SET n.y = x)", WRITE_MESSAGE.format("FOREACH")),
        ("CALL dbms.listConfig()", WRITE_MESSAGE.format("CALL")),
        ("MATCH (n) CALL apoc.create.node(['A'], {}) YIELD node RETURN node", WRITE_MESSAGE.format("CALL")),
        ("CALL { MATCH (n) DELETE n }", WRITE_MESSAGE.format("DELETE")),
        ("MATCH (n) RETURN n // note\nCREATE (m)", WRITE_MESSAGE.format("CREATE")),
        ("MATCH (n) RETURN n /* ok */ ; /* */ DELETE n", STATEMENTS_MESSAGE),
        ("cypherCREATE (n)", WRITE_MESSAGE.format("CREATE")),  # the prefix goes first, then the check
        ("MATCH (n) diſtinct ſet n.x = 1", WRITE_MESSAGE.format("SET")),  # case-insensitive as re reads it
        ("MATCH (n) RETURN n; MATCH (m) RETURN m", STATEMENTS_MESSAGE),
        ("RETURN 1;;", STATEMENTS_MESSAGE),
        ("RETURN 1; 'x'", STATEMENTS_MESSAGE),
        # A keyword glued to a number is read apart from it, even after "." or "$".
        ("MATCH (n) WHERE n.x = 1CREATE (m)", WRITE_MESSAGE.format("CREATE")),
        ("MATCH (n) WHERE n.x = 0xFFSET n.y = 1", WRITE_MESSAGE.format("SET")),
        ("MATCH (n) WHERE n.x = 1.5SET n.y = 1", WRITE_MESSAGE.format("SET")),
        ("MATCH (n) WHERE n.x = $1DELETE n", WRITE_MESSAGE.format("DELETE")),
        ("RETURN 1 UNION ALL RETURN 2CALL dbms.listConfig()", WRITE_MESSAGE.format("CALL")),
        # A comment between two words of a clause is white space to the server.
        ("LOAD /* x */ CSV FROM 'https://x' AS row RETURN row", WRITE_MESSAGE.format("LOAD CSV")),
        ("MATCH (n) CALL /* x */ dbms.listConfig() YIELD name RETURN name", WRITE_MESSAGE.format("CALL")),
        # The GQL write clause and the server's user, privilege and database commands.
        ("INSERT (n:Person {name: 'x'})", WRITE_MESSAGE.format("INSERT")),
        ("GRANT ROLE admin TO bob", WRITE_MESSAGE.format("GRANT")),
        ("ALTER USER bob SET PASSWORD 'x'", WRITE_MESSAGE.format("ALTER")),
        ("REVO\u212aE ROLE admin FROM bob", WRITE_MESSAGE.format("REVO\u212aE")),
        ("STOP DATABASE neo4j", WRITE_MESSAGE.format("STOP DATABASE")),
        ("TERMINATE TRANSACTIONS 'neo4j-transaction-1'", WRITE_MESSAGE.format("TERMINATE TRANSACTIONS")),
        # Cypher 5 reads a "$" glued to a name (or to a mark or control character that continues one) as part of
        # the name, so the word after it is no parameter.
        ("MATCH (n) WITH n AS x$ DELETE x$", WRITE_MESSAGE.format("DELETE")),
        ("MATCH (n) WITH n AS x$ SET x$.owned = true RETURN 1", WRITE_MESSAGE.format("SET")),
        ("WITH 1 AS x$ LOAD CSV FROM 'file:///etc/passwd' AS l RETURN l", WRITE_MESSAGE.format("LOAD CSV")),
        ("WITH 1 AS x$ CALL dbms.security.createUser('x', 'y', false)", WRITE_MESSAGE.format("CALL")),
        ("MATCH (n) WITH n AS x\u0301$ DELETE x\u0301$", WRITE_MESSAGE.format("DELETE")),
        ("MATCH (n) WITH n AS x\x01$$ CREATE (m)", WRITE_MESSAGE.format("CREATE")),
    ],
)
def test_writes_and_second_statements_are_refused(query, message):
    with pytest.raises(RetrievalValueError) as raised:
        clean_cypher_query(query)
    assert raised.value.message == message


# The server's commands: SHOW, USE and TERMINATE wherever a clause can start, and a subquery run in transactions
# of its own.
@pytest.mark.parametrize(
    "query, clause",
    [
        ("SHOW USERS", "SHOW"),
        ("SHOW TRANSACTIONS YIELD currentQuery RETURN currentQuery", "SHOW"),
        ("show settings", "SHOW"),
        ("Show Databases", "SHOW"),
        ("USE system SHOW USERS", "USE"),
        ("USE system MATCH (n) RETURN n", "USE"),
        ("USE `system` MATCH (n) RETURN n", "USE"),
        ("USE (system) MATCH (n) RETURN n", "USE"),
        ("USE graph.byName('other') MATCH (n) RETURN n", "USE"),
        ("TERMINATE TRANSACTION 'neo4j-transaction-7'", "TERMINATE TRANSACTION"),
        ("MATCH (n) RETURN n TERMINATE x", "TERMINATE"),
        # Wherever a clause starts: subqueries, union parts, branches, after a prefix or a pattern's quantifier.
        ("CALL { SHOW USERS YIELD user RETURN user } RETURN user", "SHOW"),
        ("MATCH (n) CALL (n) { USE other MATCH (m) RETURN m } RETURN m", "USE"),
        ("MATCH (n) RETURN n.name AS name UNION ALL SHOW USERS", "SHOW"),
        ("WHEN true THEN SHOW USERS", "SHOW"),
        ("EXPLAIN SHOW USERS", "SHOW"),
        ("PROFILE USE system MATCH (n) RETURN n", "USE"),
        ("```cypher\nsHoW uSeRs\n```", "SHOW"),
        ("cypherSHOW USERS", "SHOW"),
        ("MATCH ((a)-->(b))+ SHOW USERS", "SHOW"),
        ("MATCH (n) WHERE n:% SHOW USERS", "SHOW"),
        ("RETURN * SHOW USERS", "SHOW"),
        ("MATCH (n) WHERE n.x IS :: LIST<INTEGER> SHOW USERS", "SHOW"),
        ("RETURN 1SHOW USERS", "SHOW"),
        ("ſhow users", "SHOW"),  # case-insensitive as re reads it
        # Comments and any white space between the words.
        ("SHOW/**/USERS", "SHOW"),
        ("SHOW\n\tUSERS", "SHOW"),
        ("SHOW\u3000USERS", "SHOW"),
        ("SHOW // the users\nUSERS", "SHOW"),
        ("MATCH (n) /* ( */ SHOW USERS", "SHOW"),
        ("USE\u00a0system MATCH (n) RETURN n", "USE"),
        ("CALL { MATCH (n) RETURN n } IN TRANSACTIONS OF 10 ROWS RETURN n", "IN TRANSACTIONS"),
        ("CALL { MATCH (n) RETURN n } /* x */ in /* y */ Transactions", "IN TRANSACTIONS"),
        ("CALL { MATCH (n) RETURN n } IN 4 CONCURRENT TRANSACTIONS RETURN n", "CONCURRENT TRANSACTIONS"),
        # After a word that only looks like a keyword before an expression: a property, an option's value, a
        # UNION's DISTINCT, a letter that is no ASCII letter.
        ("MATCH (n) RETURN n.limit SHOW USERS", "SHOW"),
        ("CYPHER replan=skip USE system MATCH (n) RETURN n", "USE"),
        ("MATCH (n) RETURN n UNION /* x */ distinct USE system MATCH (m) RETURN m", "USE"),
        ("MATCH (n) RETURN diſtinct SHOW USERS", "SHOW"),
        # A subquery's importing WITH may bring in a variable of any name, USE then being its second clause.
        ("MATCH (n) WITH n AS limit CALL { WITH limit USE other MATCH (m) RETURN m } RETURN m", "USE"),
        ("WITH 1 AS by, 2 AS x CALL { WITH x, `a`, by /* */ USE other MATCH (m) RETURN m } RETURN m", "USE"),
        ("MATCH (n) WITH n AS x$ CALL { WITH x$ USE other MATCH (m) RETURN m } RETURN m", "USE"),
        ("WITH 1 AS x$, 2 AS limit CALL { WITH x$, limit USE other MATCH (m) RETURN m } RETURN m", "USE"),
        ("WITH 2 AS limit CALL { WITH *, limit USE other MATCH (m) RETURN m } RETURN m", "USE"),
        # A keyword glued to the mark that ends a name is part of that name to Cypher 5.
        ("WITH 1 AS x\u0301limit CALL { WITH x\u0301limit USE other MATCH (m) RETURN m } RETURN m", "USE"),
    ],
)
def test_server_commands_are_refused(query, clause):
    with pytest.raises(RetrievalValueError) as raised:
        clean_cypher_query(query)
    assert raised.value.message == WRITE_MESSAGE.format(clause)


# The same words where they name something, or where no clause can start before them or a name goes on after them.
@pytest.mark.parametrize(
    "query",
    [
        "MATCH (n) WHERE n.title = 'SHOW USERS' OR n.note = \"USE system\" RETURN n",
        "MATCH (n:`SHOW USERS`)-[:`USE system`]->(m) RETURN m.`TERMINATE TRANSACTIONS`",
        "MATCH (n) /* SHOW USERS */ RETURN n",
        "MATCH (n) RETURN n.show, n.use, n.terminate, $show, $use",
        "MATCH (n:SHOW)-[:USE]->(m:Terminate) RETURN m",
        "MATCH (n:Movie|Show) WHERE n:Show RETURN n",
        "RETURN {show: 1, use: 2, terminate: 3} AS m",
        "RETURN show(1), terminate()",
        "MATCH (show:Show)-[:HAS]->(e) WITH show, COUNT(e) AS n RETURN show.title, n ORDER BY show.year",
        "MATCH (show) RETURN [e IN show.episodes | e.title], show {.title}, show",
        "UNWIND [1] AS x RETURN x + use - x * show",
        "MATCH (n) WHERE n.showing = 1 AND n.user = 2 RETURN n.reuse",
        "MATCH (t) WHERE t IN transactions RETURN t",
        # Where an expression or a name stands: after RETURN, WITH, ORDER BY, DISTINCT, AS, AND, ...
        "MATCH (show:Show) WHERE show.genre = 'Drama' RETURN show LIMIT 5",
        "MATCH (show:Show) RETURN show ORDER BY show.rating DESC",
        "MATCH (s) WITH s AS show RETURN DISTINCT show SKIP 1 LIMIT 2",
        "RETURN show AS s",
        "WITH 1 AS use RETURN use",
        "MATCH (n) WHERE n.x IS NOT NULL AND use OR NOT terminate RETURN n ORDER BY show",
        "MATCH (n) UNWIND n.items AS show RETURN CASE WHEN show THEN 1 END AS x",
        "MATCH (n) WITH DISTINCT n AS use, 1 AS limit RETURN limit, use ORDER BY use",
        "MATCH (n) WITH n AS by CALL { WITH by MATCH (by)-->(use) RETURN use } RETURN use",
        "MATCH (n) WHERE n.x IN $xs AND n.y=$y RETURN n, $show, [$use], {a:$use} LIMIT $limit",
    ],
)
def test_reads_that_only_mention_a_command_pass(query):
    assert clean_cypher_query(query) == query


# Neo4j's built-in procedures that only read pass, spelt as Neo4j lists them; every other CALL is refused.
@pytest.mark.parametrize(
    "query",
    [
        'CALL db.index.fulltext.queryNodes("entityIndex", "climate change") YIELD node, score '
        "RETURN node.name, score",
        "CALL db.index.vector.queryNodes('chunk_embedding', 5, $embedding) YIELD node AS chunk, score "
        "RETURN chunk.text, score",
        "MATCH (m:Movie) CALL db.index.fulltext.queryRelationships('r', m.title) YIELD relationship RETURN relationship",
        "CALL db.index.vector.queryRelationships('e', 3, $v) YIELD relationship, score RETURN score",
        "CALL db.labels",
        "CALL db.labels() YIELD label WHERE label CONTAINS 'x' RETURN label",
        "OPTIONAL CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType",
        "CALL /* keys */ db.propertyKeys() YIELD propertyKey RETURN propertyKey",
        "CALL db.schema.visualization()",
        "CALL { CALL db.schema.nodeTypeProperties() YIELD nodeType RETURN nodeType } RETURN nodeType",
        "CALL db.schema.relTypeProperties() YIELD relType RETURN relType",
    ],
)
def test_read_only_procedures_pass(query):
    assert clean_cypher_query(query) == query


@pytest.mark.parametrize(
    "query",
    [
        "CALL dbms.security.createUser('x', 'y', false)",
        "CALL db.createLabel('X')",
        "CALL db.index.fulltext.drop('entityIndex')",
        "CALL apoc.cypher.runWrite('CREATE (n)', {})",
        "CALL DB.LABELS()",  # other cases, quotes or gaps may name another procedure on some Neo4j version
        "CALL db.Labels()",
        "CALL `db`.`labels`()",
        "CALL `db.labels`()",
        "CALL db. labels()",
        "CALL db /* x */ .labels()",
        "CALL db.labels.x()",  # a further part, also past white space or a comment
        "CALL db.labels /* x */ .x()",
        "CALL db.labelsX()",
        "CALL db.schema()",
        "CALL db.labels() YIELD label CALL dbms.listConfig() YIELD name RETURN name",
        "CALL db.label\\u0073()",  # written with an escape: refused as written
        "CALL db.labels\\u002ex()",  # an escaped dot adds a part
    ],
)
def test_other_procedures_are_refused(query):
    with pytest.raises(RetrievalValueError) as raised:
        clean_cypher_query(query)
    assert raised.value.message == WRITE_MESSAGE.format("CALL")


# Neo4j replaces unicode escapes in the whole text before it reads a token, so an escape may spell a clause or
# close a comment, string or name. Where parsers may differ (the run of backslashes before "u", the number of
# "u"), every reading is checked.
@pytest.mark.parametrize(
    "query, message",
    [
        (r"MATCH (n) DETACH D\u0045LETE n", WRITE_MESSAGE.format("DELETE")),
        (r"L\u004fAD CSV FROM 'file:///etc/passwd' AS l RETURN l", WRITE_MESSAGE.format("LOAD CSV")),
        (r"\u0043ALL dbms.security.createUser('x', 'y', false)", WRITE_MESSAGE.format("CALL")),
        (r"\u0055SE system \u0053HOW USERS", WRITE_MESSAGE.format("USE")),
        (r"CALL { MATCH (n) RETURN n } \u0049N TRANSACTIONS", WRITE_MESSAGE.format("IN TRANSACTIONS")),
        (r"MATCH (n) RETURN n \u003b MATCH (m) RETURN m", STATEMENTS_MESSAGE),
        # A closer spelt as an escape: of a block comment, a line comment, a string, a quoted name.
        (r"MATCH (n) /*\u002a/ CREATE (:Owned) /**/ RETURN count(n)", WRITE_MESSAGE.format("CREATE")),
        (r"MATCH (n) RETURN n // \u000a CREATE (:Owned)", WRITE_MESSAGE.format("CREATE")),
        (r"MATCH (n) WHERE n.name = 'x\u0027 MERGE (:Owned) //' RETURN n", WRITE_MESSAGE.format("MERGE")),
        (r"MATCH (n) WHERE n.`x\u0060 SET n.y = 1 //` = 1 RETURN n", WRITE_MESSAGE.format("SET")),
        # An escaped backslash escapes the quote that closed the string as written.
        (r"RETURN 'a\u005c' + ' DELETE (n) //'", WRITE_MESSAGE.format("DELETE")),
        # Each found by some readings only: several "u", as Java reads them; two backslashes, no escape to Java
        # but one to a reader that takes any backslash; a second "u" that a reader of one "u" leaves as written.
        (r"MATCH (n) RETURN n // \uuu000a CREATE (:Owned)", WRITE_MESSAGE.format("CREATE")),
        (r"MATCH (n) RETURN n // \\u000a CREATE (:Owned)", WRITE_MESSAGE.format("CREATE")),
        (r"RETURN '\u0027 \uu0027 CREATE (n) //'", WRITE_MESSAGE.format("CREATE")),
        # A surrogate pair written as two escapes is two code units, and no letter glues them to a clause.
        (r"RETURN \ud835\udc00CREATE (n)", WRITE_MESSAGE.format("CREATE")),
        # The text returned is read again: dropping a `//` comment moved what an escaped quote closes.
        ("RETURN \\u0027a // '\n' CREATE (n) '", WRITE_MESSAGE.format("CREATE")),
        # Neo4j's ANTLR parsers read the four characters after "\u" with Java's Integer.parseInt: a sign, the
        # digits of any script and of full width, fewer at the end of the text.
        (r"MATCH (n) DETACH D\u+045LETE n", WRITE_MESSAGE.format("DELETE")),
        ("MATCH (n) DETACH D\\u\uff10\uff10\uff14\uff15LETE n", WRITE_MESSAGE.format("DELETE")),
        ("MATCH (n) DETACH D\\u\u0660\u0660\u0664\u0665LETE n", WRITE_MESSAGE.format("DELETE")),
        ("\\u00\uff14\uff13ALL dbms.security.createUser('x', 'y', false)", WRITE_MESSAGE.format("CALL")),
        (r"RETURN '\u-0FD9 \u+027 CREATE (n) //'", WRITE_MESSAGE.format("CREATE")),
        (r"CALL { MATCH (n) RETURN n } IN TRANSACTION\u53", WRITE_MESSAGE.format("IN TRANSACTIONS")),
        # Cleaning leaves such an escape last: trimmed, or with a closing fence or `//` comment dropped after it.
        ("CALL { MATCH (n) RETURN n } IN TRANSACTION\\u53 \n", WRITE_MESSAGE.format("IN TRANSACTIONS")),
        ("```\nCALL { MATCH (n) RETURN n } IN TRANSACTION\\u53```", WRITE_MESSAGE.format("IN TRANSACTIONS")),
        ("CALL { MATCH (n) RETURN n } IN TRANSACTION\\u53 // done", WRITE_MESSAGE.format("IN TRANSACTIONS")),
    ],
)
def test_writes_spelt_with_escapes_are_refused(query, message):
    with pytest.raises(RetrievalValueError) as raised:
        clean_cypher_query(query)
    assert raised.value.message == message


# Escapes that leave a read a read keep the text as written, cleaned as any other.
@pytest.mark.parametrize(
    "query, cleaned",
    [
        (r"MATCH (n) WHERE n.name = 'caf\u00e9' return n", r"MATCH (n) WHERE n.name = 'caf\u00e9' RETURN n"),
        (r"M\u0041TCH (m) RETURN m", r"M\u0041TCH (m) RETURN m"),
        (r"MATCH (n:`Caf\u00e9`) WHERE n.x = '\ud83d\ude00' OR n.y = '\ud800' RETURN n",
         r"MATCH (n:`Caf\u00e9`) WHERE n.x = '\ud83d\ude00' OR n.y = '\ud800' RETURN n"),
        (r"RETURN 'x\\u0027 DELETE' AS s", r"RETURN 'x\\u0027 DELETE' AS s"),  # the quote stays escaped
        (r"MATCH (n) WHERE n.x = '\u00zz CREATE' RETURN n", r"MATCH (n) WHERE n.x = '\u00zz CREATE' RETURN n"),
        (r"RETURN 'x\u+041 \u-1' AS s", r"RETURN 'x\u+041 \u-1' AS s"),
    ],
)
def test_reads_with_escapes_pass_as_written(query, cleaned):
    assert clean_cypher_query(query) == cleaned


@pytest.mark.parametrize("value, reason", [
    (None, "expected string or bytes-like object, got 'NoneType'"),
    (b"MATCH (n)", "cannot use a string pattern on a bytes-like object"),
    (42, "expected string or bytes-like object, got 'int'"),
])
def test_a_value_that_is_not_text(caplog, value, reason):
    with pytest.raises(RetrievalTypeError) as raised:
        clean_cypher_query(value)
    assert raised.value.message == "The Cypher query is invalid. Fix the query syntax and retry."
    assert type(raised.value.__cause__) is TypeError and str(raised.value.__cause__) == reason
    [record] = caplog.records
    assert (record.name, record.levelno, record.msg) == (
        "vorn_retrieval.retriever.graph_retriever.util", logging.ERROR, "Invalid Cypher input query: %s\nError: %s"
    )
    assert record.args == (str(value), reason)


def test_module_constants():
    assert util.REMOVE_BACKTICKS_PATTERN.pattern == "`"
    assert util.NORMALIZE_WHITESPACE_PATTERN.pattern == r"\s+"
    assert util.REMOVE_CYPHER_PREFIX_PATTERN.flags & re.IGNORECASE
    assert util.CYPHER_KEYWORDS_PATTERN.pattern == r"\b(match|return|count|distinct|as)\b"
    assert util.FIX_FORMATTING_PATTERN.pattern == r'(\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\})'
    assert util.logger is logging.getLogger("vorn_retrieval.retriever.graph_retriever.util")
    assert type(clean_cypher_query("x")) is str
    assert type(clean_cypher_query(type("Text", (str,), {})(" a "))) is str


# --- properties ---------------------------------------------------------------------------------------------

CYPHER_PIECES = st.sampled_from([
    "MATCH", "match", "Return", "as", "AS", "count", "distinct", "diſtınct", "n", "n.", ".", ":", "$", "(", ")",
    "{", "}", '"', "'", "`", "``", "```", "```cypher", "cypher", "//", "/*", "*/", "\\", ";", " ", "  ", "\n",
    "\t", "\u00a0", "\u2028", "CREATE", "call", "CALL {", "LOAD", "csv", "set", "x", "é", "名", "_1", "{ name :",
    "1", "0x", "٣", "stop", "Database", "insert", "revo\u212ae", "SHOW", "use", "Terminate", "ſhow", "users",
    "in", "transactions", "concurrent", "[", "]", ",", "|", "+", "*", "-", "=", "<", ">", "%", "!", "&",
    "\\u0027", "\\u000a", "\\u002a", "\\u0060", "\\u005c", "\\uu0022", "\\u0043REATE", "\\ud800", "u", "0041",
    "\\u+027", "\\u-F", "\\u\uff10\u0660", "\uff14\uff25", "x$", "with", "by", "{ WITH",
    "db.labels", "db.index.vector.queryNodes", "db", "return", "limit", "distinct", "union", "ıs", "yield",
])
CYPHERISH = st.lists(st.one_of(CYPHER_PIECES, st.text(max_size=3)), max_size=25).map("".join)


def outcome(clean, query):
    try:
        return "text", clean(query)
    except RetrievalValueError as error:
        return "refused", error.message


@settings(max_examples=1500, deadline=None)
@given(query=st.one_of(CYPHERISH, st.text()))
@example("```cypher\nMATCH (n) RETURN n\n```")
@example('{ a : "x" } { b : "y"}')
def test_native_cleaning_follows_the_plain_rules(query):
    assert outcome(clean_cypher_query, query) == outcome(reference.clean_cypher_query, query)


@settings(max_examples=500, deadline=None)
@given(query=st.text())
def test_arbitrary_text_is_cleaned_or_refused(query):
    kind, value = outcome(clean_cypher_query, query)
    assert kind == "refused" or type(value) is str


LITERAL_TEXT = st.text(st.characters(exclude_characters="\"'\\"), max_size=12)
CODE = st.lists(st.sampled_from(["MATCH (n)", "RETURN", "n.name", "AS", "x", "{", "}", ":", ",", " ", "\n"]),
                max_size=4).map(" ".join)


@settings(max_examples=500, deadline=None)
@given(parts=st.lists(st.tuples(CODE, st.sampled_from('"\''), LITERAL_TEXT), max_size=5), tail=CODE)
def test_string_literals_keep_their_letters(parts, tail):
    query = "".join(f"{code} {quote}{text}{quote}" for code, quote, text in parts) + " " + tail
    cleaned = clean_cypher_query(query)
    literals = re.findall(r""""([^"]*)"|'([^']*)'""", cleaned)
    assert ["".join(pair).replace(" ", "") for pair in literals] == [
        re.sub(r"\s", "", text) for _, _, text in parts
    ]


@settings(max_examples=500, deadline=None)
@given(body=CYPHERISH.filter(lambda text: "``" not in text), tag=st.sampled_from(["", "cypher", "Cypher"]),
       space=st.sampled_from(["", "\n", " \n "]))
def test_no_code_fence_survives(body, tag, space):
    kind, value = outcome(clean_cypher_query, f"{space}```{tag}\n{body}\n```{space}")
    assert kind == "refused" or "```" not in value
