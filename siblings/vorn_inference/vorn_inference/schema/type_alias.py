"""Type names for model inputs and outputs (plain unions, usable in annotations and at run time)."""

from vorn_inference.schema.attachment import Attachment

# A tuple is one content made of several parts; a list is never one content.
EMContent = str | Attachment | tuple[str | Attachment, ...]
Vector = list[float]
DMContent = str | Attachment
