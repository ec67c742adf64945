"""The older SQL store base: one statement in, one table out."""

from __future__ import annotations

from typing import TYPE_CHECKING

from vorn_datastore.data_store.exceptions import NotSupportedException

if TYPE_CHECKING:
    # Annotation only: this module must load where pandas is not installed.
    import pandas as pd


class BaseSQLDataStore:
    """Runs one SQL statement, without bind parameters, and answers a table."""

    async def query(self, query: str) -> pd.DataFrame:
        raise NotSupportedException("SQL query", type(self))
