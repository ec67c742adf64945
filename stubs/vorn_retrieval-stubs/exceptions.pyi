from typing import ClassVar

from vorn_core.exceptions import BaseError

class BaseRetrievalError(BaseError): ...

class RetrievalNotImplementedError(BaseRetrievalError, NotImplementedError):
    code: ClassVar[str]
    default_message: ClassVar[str]

class RetrievalRuntimeError(BaseRetrievalError, RuntimeError):
    code: ClassVar[str]
    default_message: ClassVar[str]

class RetrievalTypeError(BaseRetrievalError, TypeError):
    code: ClassVar[str]
    default_message: ClassVar[str]

class RetrievalValueError(BaseRetrievalError, ValueError):
    code: ClassVar[str]
    default_message: ClassVar[str]
