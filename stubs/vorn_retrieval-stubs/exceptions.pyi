from vorn_core.exceptions import BaseError

class BaseRetrievalError(BaseError): ...

class RetrievalNotImplementedError(BaseRetrievalError, NotImplementedError):
    code: str
    default_message: str

class RetrievalRuntimeError(BaseRetrievalError, RuntimeError):
    code: str
    default_message: str

class RetrievalTypeError(BaseRetrievalError, TypeError):
    code: str
    default_message: str

class RetrievalValueError(BaseRetrievalError, ValueError):
    code: str
    default_message: str
