import pytest
from sqlglot.errors import ParseError, TokenError

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.utils.sql_utils import format_sql_query, validate_query

STATEMENT = "SELECT id FROM users WHERE age > 30;"


@pytest.mark.parametrize(
    "text, expected",
    [
        (f"```sql\n{STATEMENT}\n```", STATEMENT),
        (f"  \t{STATEMENT}\n ", STATEMENT),
        (STATEMENT, STATEMENT),
        (f"\u2003```sql\n{STATEMENT}\n```\u3000", STATEMENT),  # Unicode white space counts
        (f"```SQL\n{STATEMENT}\n```", f"```SQL\n{STATEMENT}"),
        (f"```\n{STATEMENT}\n```", f"```\n{STATEMENT}"),
        (f"```sql\n{STATEMENT}\n```\nThis returns adults.", f"{STATEMENT}\n```\nThis returns adults."),
        (f"```sqlite\n{STATEMENT}\n```", f"ite\n{STATEMENT}"),
        ("```sql```sql\nSELECT 1\n``````", "```sql\nSELECT 1\n```"),  # each fence goes once
        ("```sql", ""),
        ("```", ""),
        ("", ""),
    ],
)
def test_format_sql_query(text, expected):
    assert format_sql_query(text) == expected


@pytest.mark.parametrize("value", [None, 42, ["SELECT 1"]])
def test_format_sql_query_on_non_text_fails_like_strip(value):
    with pytest.raises(AttributeError, match="strip"):
        format_sql_query(value)


def test_validate_query_passes_what_parses():
    assert validate_query(STATEMENT) is None
    assert validate_query(query="SELECT TOP 1 a FROM b", dialect="tsql") is None


@pytest.mark.parametrize(
    "query, dialect",
    [("SELEC id FROM", "postgres"), ("SELECT TOP 1 a FROM b", None), ("SELECT `a` FROM b", None), (" SELECT 1 + ", "mysql")],
)
def test_validate_query_wraps_syntax_errors_with_the_query_verbatim(query, dialect):
    with pytest.raises(RetrievalValueError) as raised:
        validate_query(query) if dialect is None else validate_query(query, dialect)
    assert raised.value.message == f"Invalid SQL query generated: {query}. Fix the SQL syntax and retry."
    assert isinstance(raised.value.__cause__, ParseError)
    assert raised.value.__suppress_context__


@pytest.mark.parametrize(
    "query, dialect, error",
    [("SELECT 'unterminated", "postgres", TokenError), ("SELECT 1", "no_such_dialect", ValueError)],
)
def test_validate_query_passes_other_parser_failures_unchanged(query, dialect, error):
    with pytest.raises(error) as raised:
        validate_query(query, dialect)
    assert not isinstance(raised.value, RetrievalValueError)
