"""Error base of the vorn libraries."""

from pydantic import BaseModel, ConfigDict

ABSTRACT_ERROR_MESSAGE = "{name} is abstract and cannot be raised"
MISSING_PACKAGE_MESSAGE = "Package '{package}' is required but not installed. "
MISSING_PACKAGE_EXTRA_HINT = "Install the '{extras}' extra and retry."
MISSING_PACKAGE_PLAIN_HINT = "Install it and retry."


class DebugInfo(BaseModel):
    """Structured detail attached to an error; further keys are kept."""

    model_config = ConfigDict(extra="allow")

    class_name: str | None = None
    error_type: str | None = None
    original_message: str | None = None


class BaseError(Exception):
    """Coded error with a message that falls back to the class's `default_message`.

    A subclass declared with the class keyword `abstract=True` is a family base and cannot be built.
    """

    code = "VORN-CORE-ERROR"
    default_message = "An unexpected error occurred."

    def __init_subclass__(cls, abstract: bool = False, **kwargs) -> None:
        super().__init_subclass__(**kwargs)
        # Stored per class so that concrete subclasses of an abstract base are not abstract themselves.
        cls.__vorn_abstract__ = bool(abstract)

    def __init__(self, message: str | None = None, debug_info: DebugInfo | None = None) -> None:
        cls = type(self)
        if cls.__dict__.get("__vorn_abstract__", False):
            raise TypeError(ABSTRACT_ERROR_MESSAGE.format(name=cls.__name__))
        self.message = message if message is not None else cls.default_message
        self.debug_info = debug_info
        super().__init__(self.message)

    def __str__(self) -> str:
        return str(self.message)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(code={self.code!r}, message={self.message!r})"


class MissingOptionalPackageError(BaseError, ImportError):
    """An optional third-party package that a component needs is not installed."""

    code = "VORN-CORE-MISSING-PACKAGE"
    default_message = "A required optional package is not installed."

    def __init__(self, package: str, extras: str | None = None) -> None:
        hint = MISSING_PACKAGE_EXTRA_HINT.format(extras=extras) if extras else MISSING_PACKAGE_PLAIN_HINT
        super().__init__(MISSING_PACKAGE_MESSAGE.format(package=package) + hint)
        self.package = package
        self.extras = extras
