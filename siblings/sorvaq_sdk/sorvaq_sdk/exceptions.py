"""Errors of the web search client.

They carry the HTTP status and a short excerpt of the response body only: never a request, its headers
or the transport's own error objects, which would hold the bearer token.
"""

MAX_BODY_EXCERPT = 500


class SorvaqError(Exception):
    pass


class _ServiceAnswerError(SorvaqError):
    def __init__(self, status: int, body: str = "") -> None:
        self.status = status
        self.body = body[:MAX_BODY_EXCERPT]
        self.message = f"Sorvaq service answered with status {status}: {self.body}"
        super().__init__(self.message)


class SorvaqAPIError(_ServiceAnswerError):
    """The service answered with a non-2xx status, or with a body that is not a JSON object."""


class SorvaqAuthError(_ServiceAnswerError):
    """The service refused the token (status 401 or 403)."""


class SorvaqConnectionError(SorvaqError):
    """The service could not be reached, or did not answer in time."""
