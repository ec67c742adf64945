"""Optional-package checks and the deprecation marker."""

import functools
import importlib.util
import sys
import warnings

from vorn_core.exceptions import MissingOptionalPackageError

DEPRECATION_MESSAGE = (
    "{qualname} is deprecated since version {deprecated_in} and will be removed in version {removed_in}. {details}"
)


def _is_installed(name: str) -> bool:
    if name in sys.modules:
        # `import name` hands back whatever is registered there (a test's fake included); None blocks it.
        return sys.modules[name] is not None
    try:
        # find_spec locates the package without running it.
        return importlib.util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


def check_optional_packages(*packages: str, extras: str | None = None) -> None:
    """Raise `MissingOptionalPackageError` for the first package that is not installed."""
    for package in packages:
        if not _is_installed(package):
            raise MissingOptionalPackageError(package, extras)


def deprecated(deprecated_in: str, removed_in: str, details: str):
    """Make a function emit a `DeprecationWarning` on every call before it runs."""

    def mark(fn):
        qualname = getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None) or repr(fn)
        message = DEPRECATION_MESSAGE.format(
            qualname=qualname, deprecated_in=deprecated_in, removed_in=removed_in, details=details
        )

        @functools.wraps(fn)
        def warn_then_call(*args, **kwargs):
            warnings.warn(message, DeprecationWarning, stacklevel=2)
            return fn(*args, **kwargs)

        warn_then_call.__deprecated__ = message
        return warn_then_call

    return mark
