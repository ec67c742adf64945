import pytest

import vorn_retrieval
from vorn_core.exceptions import BaseError, DebugInfo
from vorn_retrieval import exceptions
from vorn_retrieval.exceptions import (
    BaseRetrievalError,
    RetrievalNotImplementedError,
    RetrievalRuntimeError,
    RetrievalTypeError,
    RetrievalValueError,
)

FAMILY = [
    (
        RetrievalNotImplementedError,
        NotImplementedError,
        "VORN-RTVL-NOT-IMPLEMENTED",
        "The requested operation is not supported by this retrieval component. Use a supported operation or "
        "component.",
    ),
    (
        RetrievalRuntimeError,
        RuntimeError,
        "VORN-RTVL-RUNTIME",
        "The retrieval component failed to run. Please check the configuration or try again.",
    ),
    (
        RetrievalTypeError,
        TypeError,
        "VORN-RTVL-TYPE",
        "A value of an unexpected type was provided to the retrieval component. Check the argument types and try "
        "again.",
    ),
    (
        RetrievalValueError,
        ValueError,
        "VORN-RTVL-VALIDATION",
        "The retrieval input or configuration is invalid. Please check the provided values.",
    ),
]


@pytest.mark.parametrize("error, kind, code, default_message", FAMILY)
def test_coded_errors(error, kind, code, default_message):
    assert error.__bases__ == (BaseRetrievalError, kind)
    assert error.code == code and error.default_message == default_message
    # Exactly two class attributes of its own.
    own = {name for name in vars(error) if not name.startswith("__")}
    assert own == {"code", "default_message"}

    raised_bare = error()
    assert raised_bare.message == default_message and str(raised_bare) == default_message
    with_text = error("Something specific.")
    assert with_text.message == "Something specific." and with_text.code == code
    info = DebugInfo(class_name="Store", error_type="OSError", original_message="down")
    assert error("Wrapped.", debug_info=info).debug_info is info


def test_catching():
    with pytest.raises(BaseRetrievalError):
        raise RetrievalTypeError()
    with pytest.raises(TypeError):
        raise RetrievalTypeError()
    try:
        raise RetrievalTypeError()
    except RetrievalValueError:  # pragma: no cover - must not catch
        pytest.fail("a type error was caught as a value error")
    except TypeError:
        pass


def test_family_base_is_abstract_and_holds_nothing():
    assert BaseRetrievalError.__bases__ == (BaseError,)
    assert "code" not in vars(BaseRetrievalError) and "default_message" not in vars(BaseRetrievalError)
    with pytest.raises(TypeError):
        BaseRetrievalError()


def test_cause_is_carried_not_copied():
    cause = KeyError("k")
    try:
        raise RetrievalValueError("Bad.") from cause
    except RetrievalValueError as error:
        assert error.__cause__ is cause and error.message == "Bad."


def test_package_root():
    assert vorn_retrieval.__doc__ == "Manages the retrieval of relevant information."
    assert vorn_retrieval.__all__ == [
        "BaseRetrievalError",
        "RetrievalNotImplementedError",
        "RetrievalRuntimeError",
        "RetrievalTypeError",
        "RetrievalValueError",
    ]
    for name in vorn_retrieval.__all__:
        assert getattr(vorn_retrieval, name) is getattr(exceptions, name)
