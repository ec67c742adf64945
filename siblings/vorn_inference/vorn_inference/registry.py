"""Resolves model ids to invokers: "scripted/<name>" (registered, or a new scripted invoker) and
"hash/<dimension>" embeddings. No other provider exists in this build."""

import re
from collections.abc import Callable
from typing import Any

from vorn_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema.lm_output import ModelId

SCRIPTED_PROVIDER = "scripted"
HASH_PROVIDER = "hash"

Invoker = BaseLMInvoker | BaseEMInvoker | BaseDMInvoker

_models: dict[str, Invoker | Callable[[], Invoker]] = {}


def register_model(model_id: ModelId | str, invoker_or_factory: Invoker | Callable[[], Invoker]) -> None:
    """Make ``model_id`` resolve to this invoker (the very object, so a test can script it and read its
    calls) or to what this no-argument factory returns at each build."""
    model = ModelId.coerce(model_id)
    if model.provider != SCRIPTED_PROVIDER:
        raise ValueError(f"Only '{SCRIPTED_PROVIDER}/<name>' models can be registered, got '{model}'.")
    _models[str(model)] = invoker_or_factory


def _registered[T](model: ModelId, kind: type[T], label: str) -> T | None:
    entry = _models.get(str(model))
    if entry is None:
        return None
    invoker = entry if isinstance(entry, Invoker) else entry()
    if not isinstance(invoker, kind):
        raise ValueError(f"Model '{model}' is registered, but not as {label}.")
    return invoker


def _unknown_provider(model: ModelId, label: str, supported: str) -> ValueError:
    return ValueError(f"Unknown {label} provider '{model.provider}' in '{model}'. Supported: {supported}.")


def build_lm_invoker(
    model_id: ModelId | str,
    credentials: Any = None,
    config: dict[str, Any] | None = None,
    *,
    system_template: str | None = None,
    user_template: str | None = None,
) -> BaseLMInvoker:
    from vorn_inference.scripted import ScriptedLMInvoker

    model = ModelId.coerce(model_id)
    if model.provider != SCRIPTED_PROVIDER:
        raise _unknown_provider(model, "language-model", f"'{SCRIPTED_PROVIDER}'")
    settings = {
        "response_schema": (config or {}).get("response_schema"),
        "system_template": system_template,
        "user_template": user_template,
    }
    invoker = _registered(model, BaseLMInvoker, "a language model")
    if invoker is None:
        return ScriptedLMInvoker(model_id=model, credentials=credentials, **settings)
    # The component relies on its invoker carrying these settings, registered or not.
    for name, value in settings.items():
        if value is not None:
            setattr(invoker, name, value)
    return invoker


def build_em_invoker(model_id: ModelId | str, credentials: Any = None, config: dict[str, Any] | None = None) -> BaseEMInvoker:
    from vorn_inference.scripted import HashEMInvoker

    model = ModelId.coerce(model_id)
    if model.provider == HASH_PROVIDER:
        if not re.fullmatch(r"[0-9]+", model.name) or int(model.name) < 1:
            raise ValueError(f"'{model}' must name a positive dimension, as in 'hash/256'.")
        return HashEMInvoker(int(model.name), model_id=model, credentials=credentials)
    if model.provider == SCRIPTED_PROVIDER:
        invoker = _registered(model, BaseEMInvoker, "an embedding model")
        return invoker if invoker is not None else HashEMInvoker(model_id=model, credentials=credentials)
    raise _unknown_provider(model, "embedding", f"'{HASH_PROVIDER}', '{SCRIPTED_PROVIDER}'")


def build_dm_invoker(model_id: ModelId | str, credentials: Any = None, config: dict[str, Any] | None = None) -> BaseDMInvoker:
    from vorn_inference.scripted import ScriptedDMInvoker

    model = ModelId.coerce(model_id)
    if model.provider != SCRIPTED_PROVIDER:
        raise _unknown_provider(model, "decision-model", f"'{SCRIPTED_PROVIDER}'")
    invoker = _registered(model, BaseDMInvoker, "a decision model")
    return invoker if invoker is not None else ScriptedDMInvoker(model_id=model, credentials=credentials)
