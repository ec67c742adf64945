"""Language-model invokers and their factory."""

from typing import Any

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema.lm_output import ModelId


def build_lm_invoker(
    model_id: ModelId | str,
    credentials: Any = None,
    config: dict[str, Any] | None = None,
    *,
    system_template: str | None = None,
    user_template: str | None = None,
) -> BaseLMInvoker:
    from vorn_inference import registry

    return registry.build_lm_invoker(
        model_id, credentials, config, system_template=system_template, user_template=user_template
    )


__all__ = ["BaseLMInvoker", "build_lm_invoker"]
