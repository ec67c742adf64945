"""Decision-model invokers and their factory."""

from typing import Any

from vorn_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorn_inference.schema.lm_output import ModelId


def build_dm_invoker(
    *, model_id: ModelId | str, credentials: Any = None, config: dict[str, Any] | None = None
) -> BaseDMInvoker:
    from vorn_inference import registry

    return registry.build_dm_invoker(model_id, credentials, config)


__all__ = ["BaseDMInvoker", "build_dm_invoker"]
