"""An SQLite store that records what it runs, a request processor that repairs statements from their errors, and
what the tests of both BasicSQLRetriever generations share."""

import logging
import re

import pytest
from vorn_datastore.sql_data_store.sqlite_data_store import SQLiteDataStore
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.scripted import ScriptedLMInvoker

SETUP = """
CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT);
INSERT INTO chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma');
"""


MISSING_PROCESSOR = (
    "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and retry."
)


@pytest.fixture
def debug_records(caplog):
    """The messages BasicSQLRetriever logs at debug level, as a function that reads them so far."""
    caplog.set_level(logging.DEBUG, logger="BasicSQLRetriever")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "BasicSQLRetriever"]


class RecordingSQLiteStore(SQLiteDataStore):
    """A fresh in-memory database holding `chunks`; `runs` lists (statement, params, max_rows) and `tables`
    the tables it answered, in order."""

    def __init__(self):
        super().__init__()
        self.executescript(SETUP)
        self.runs = []
        self.tables = []

    async def query(self, query, params=None, max_rows=None):
        self.runs.append((query, params, max_rows))
        table = await super().query(query, params=params, max_rows=max_rows)
        self.tables.append(table)
        return table

    def count(self):
        return self._connection.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]


def repairer(answer):
    """A real request processor whose model answers `answer(prompt_vars)`; the invoker records every call."""
    invoker = ScriptedLMInvoker(default=lambda prompt_vars: answer(prompt_vars))
    return LMRequestProcessor(invoker), invoker


def fix_table_name(prompt_vars):
    """Repairs the misspelt table name that SQLite names in its error text, inside a code fence."""
    if "no such table: chunk" not in prompt_vars["error_message"]:
        raise AssertionError(f"unexpected repair request: {prompt_vars}")
    return "```sql\n" + re.sub(r"\bchunk\b", "chunks", prompt_vars["query"]) + "\n```"
