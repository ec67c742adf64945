"""Base strategy: pick a provider error class by HTTP status and build it."""

from typing import Any

from vorn_inference.exceptions.exceptions import BaseInvokerError, InvokerRuntimeError

ErrorFactory = type[BaseInvokerError]


class BaseExtractionStrategy:
    status_code_mapping: dict[int, ErrorFactory] = {}
    default_error_factory: ErrorFactory = InvokerRuntimeError
    provider: str = "provider"

    def _extract_status_code(self, error: BaseException) -> int | None:
        status = getattr(error, "status", None)
        if isinstance(status, int) and not isinstance(status, bool):
            return status
        return None

    def _extract_debug_info(self, error: BaseException, status: int | None) -> dict[str, Any]:
        # Only the class name of the raw error: its text or repr may hold request headers.
        return {"status_code": status, "error_type": type(error).__name__, "provider": self.provider}

    def parse(self, error: BaseException, class_name: str) -> BaseInvokerError:
        status = self._extract_status_code(error)
        factory = self.status_code_mapping.get(status, self.default_error_factory)
        debug_info = self._extract_debug_info(error, status)
        return self._build_error(factory, error, class_name, debug_info)

    def _build_error(
        self,
        error_factory: ErrorFactory,
        error: BaseException,
        class_name: str,
        debug_info: dict[str, Any],
    ) -> BaseInvokerError:
        return error_factory(
            message=f"{self.provider} request failed with status {debug_info['status_code']}",
            class_name=class_name,
            debug_info=debug_info,
            error=error,
        )
