"""Language-model component: one invoker with fallbacks, or named slots each with their own."""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from pydantic import BaseModel
from vorn_core.schema import Component

from vorn_inference.lm_invoker import build_lm_invoker
from vorn_inference.lm_invoker.lm_invoker import first_present, invoke_with_fallbacks
from vorn_inference.schema.lm_output import LMOutput

DEFAULT_SLOT = "default"


@dataclass
class LMComponentSlot:
    prompt_vars: set[str]
    default_system_template: str | None = None
    default_user_template: str | None = None


class LMComponent(Component):
    prompt_vars: frozenset[str] = frozenset()
    default_system_template: str | None = None
    default_user_template: str | None = None
    # Two-model components set a mapping of slot name to LMComponentSlot on the instance before this
    # initialiser runs; the initialiser reads it and never overwrites it.
    lm_slots: Mapping[str, LMComponentSlot] | None = None

    def __init__(self, lm_invoker: Any, fallback_lms: Any = None) -> None:
        slots = getattr(self, "lm_slots", None)
        if slots is None:
            self.lm_invoker = lm_invoker
            self.fallback_lms = fallback_lms if fallback_lms is not None else []
            return
        missing = [name for name in slots if not isinstance(lm_invoker, Mapping) or name not in lm_invoker]
        if missing:
            raise ValueError(f"lm_invoker must map every slot to an invoker; missing: {', '.join(missing)}.")
        self.lm_invoker = lm_invoker
        self.fallback_lms = fallback_lms if fallback_lms is not None else {name: [] for name in slots}

    async def _invoke_lm(self, /, *, slot: str | None = None, **prompt_vars: Any) -> LMOutput:
        slots = getattr(self, "lm_slots", None)
        if slots is None:
            if slot is not None:
                raise ValueError(f"Slot {slot!r} was requested, but this component has no slots.")
            return await invoke_with_fallbacks(
                self.lm_invoker,
                self.fallback_lms or [],
                prompt_vars,
                system_template=self.default_system_template,
                user_template=self.default_user_template,
            )
        name = DEFAULT_SLOT if slot is None else slot
        if name not in slots:
            raise ValueError(f"Unknown slot {name!r}; the slots are {', '.join(map(repr, slots))}.")
        spec = slots[name]
        fallbacks = (self.fallback_lms or {}).get(name) or []
        return await invoke_with_fallbacks(
            self.lm_invoker[name],
            fallbacks,
            prompt_vars,
            system_template=first_present(spec.default_system_template, self.default_system_template),
            user_template=first_present(spec.default_user_template, self.default_user_template),
        )

    def _parse_structured_output(self, output: LMOutput) -> dict[str, Any] | BaseModel | None:
        structured = getattr(output, "structured_output", None)
        return structured if isinstance(structured, (Mapping, BaseModel)) else None

    @classmethod
    def from_config(
        cls,
        model_id: Any,
        config: dict[str, Any] | None = None,
        system_template: str | None = None,
        user_template: str | None = None,
        **kwargs: Any,
    ) -> "LMComponent":
        invoker = build_lm_invoker(
            model_id,
            config=config,
            system_template=first_present(system_template, cls.default_system_template),
            user_template=first_present(user_template, cls.default_user_template),
        )
        return cls(lm_invoker=invoker, **kwargs)
