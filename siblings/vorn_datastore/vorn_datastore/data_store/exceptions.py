"""Errors raised by data stores."""

NOT_SUPPORTED_MESSAGE = "{feature} is not supported by {store}."


class NotSupportedException(Exception):
    """A store does not offer a feature. `args` are the feature and the store class."""

    def __init__(self, feature: str, store_class: type) -> None:
        super().__init__(feature, store_class)
        self.feature = feature
        self.store_class = store_class

    def __str__(self) -> str:
        return NOT_SUPPORTED_MESSAGE.format(feature=self.feature, store=self.store_class.__name__)


class NotRegisteredException(AttributeError):
    """A capability handle was read that the store has not registered."""


class DatastoreError(Exception):
    """Base of the errors a failing store operation raises."""


class DatastoreValueError(DatastoreError, ValueError):
    """The request cannot run as given (bad statement, bad filter, bad argument)."""


class DatastoreRuntimeError(DatastoreError, RuntimeError):
    """The store failed while running a valid request."""
