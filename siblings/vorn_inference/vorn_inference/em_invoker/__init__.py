"""Embedding invokers and their factory."""

from typing import Any

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema.lm_output import ModelId


def build_em_invoker(
    *, model_id: ModelId | str, credentials: Any = None, config: dict[str, Any] | None = None
) -> BaseEMInvoker:
    from vorn_inference import registry

    return registry.build_em_invoker(model_id, credentials, config)


__all__ = ["BaseEMInvoker", "build_em_invoker"]
