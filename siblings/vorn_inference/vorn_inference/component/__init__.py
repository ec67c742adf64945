"""Model-backed component bases."""

from vorn_inference.component.dm_component import DMComponent
from vorn_inference.component.em_component import EMComponent
from vorn_inference.component.lm_component import LMComponent, LMComponentSlot
from vorn_inference.component.uses_lm import UsesLM

__all__ = ["DMComponent", "EMComponent", "LMComponent", "LMComponentSlot", "UsesLM"]
