"""An SQL data store over the standard library's sqlite3."""

from __future__ import annotations

import sqlite3
from collections.abc import Mapping, Sequence
from typing import Any

import pandas as pd

from vorn_datastore.data_store.base import BaseDataStore
from vorn_datastore.data_store.exceptions import DatastoreRuntimeError, DatastoreValueError
from vorn_datastore.sql_data_store.sql_data_store import BaseSQLDataStore

NEGATIVE_MAX_ROWS_MESSAGE = "max_rows must be 0 or greater, got {max_rows}."

# Failures of the statement itself; everything else from the driver is a runtime failure.
_STATEMENT_ERRORS = (
    sqlite3.ProgrammingError,
    sqlite3.OperationalError,
    sqlite3.IntegrityError,
    sqlite3.DataError,
)


class SQLiteDataStore(BaseDataStore, BaseSQLDataStore):
    """One sqlite3 connection; values always travel as bound parameters, never in the SQL text.

    Statements run synchronously inside the coroutine: sqlite3 connections are not shared
    across threads here.
    """

    def __init__(self, database: str = ":memory:", *, read_only: bool = False) -> None:
        super().__init__()
        self.read_only = read_only
        self._connection = sqlite3.connect(database)
        if read_only:
            self._connection.execute("PRAGMA query_only = ON")

    async def query(
        self,
        query: str,
        params: Mapping[str, Any] | Sequence[Any] | None = None,
        max_rows: int | None = None,
    ) -> pd.DataFrame:
        """Run one statement; a mapping binds `:name` parameters, a sequence binds `?`."""
        if max_rows is not None and max_rows < 0:
            raise DatastoreValueError(NEGATIVE_MAX_ROWS_MESSAGE.format(max_rows=max_rows))
        try:
            cursor = self._connection.execute(query, params or ())
            try:
                if cursor.description is None:
                    self._connection.commit()
                    return pd.DataFrame()
                columns = [column[0] for column in cursor.description]
                if max_rows is None:
                    rows = cursor.fetchall()
                elif max_rows == 0:
                    # fetchmany(0) would fetch every row.
                    rows = []
                else:
                    rows = cursor.fetchmany(max_rows)
            finally:
                cursor.close()
        except _STATEMENT_ERRORS as error:
            raise DatastoreValueError(str(error)) from error
        except sqlite3.Error as error:
            raise DatastoreRuntimeError(str(error)) from error
        return pd.DataFrame(rows, columns=columns)

    def executescript(self, script: str) -> None:
        """Run a trusted setup script (for tests and examples), then commit."""
        self._connection.executescript(script)
        self._connection.commit()

    def close(self) -> None:
        self._connection.close()
