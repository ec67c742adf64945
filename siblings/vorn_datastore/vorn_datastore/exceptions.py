"""Errors raised by data stores."""

from vorn_datastore.data_store.exceptions import (
    DatastoreError,
    DatastoreRuntimeError,
    DatastoreValueError,
    NotRegisteredException,
    NotSupportedException,
)

__all__ = [
    "DatastoreError",
    "DatastoreRuntimeError",
    "DatastoreValueError",
    "NotRegisteredException",
    "NotSupportedException",
]
