"""Records and type names shared by the inference components."""

from vorn_inference.schema.attachment import Attachment, AttachmentType
from vorn_inference.schema.decision import (
    BooleanAnswer,
    ChoiceAnswer,
    DMAnswer,
    DMOutput,
    DMQuestion,
    DMQuestionType,
    ScoreAnswer,
)
from vorn_inference.schema.lm_output import LMOutput, Message, ModelId
from vorn_inference.schema.type_alias import DMContent, EMContent, Vector

__all__ = [
    "Attachment",
    "AttachmentType",
    "BooleanAnswer",
    "ChoiceAnswer",
    "DMAnswer",
    "DMContent",
    "DMOutput",
    "DMQuestion",
    "DMQuestionType",
    "EMContent",
    "LMOutput",
    "Message",
    "ModelId",
    "ScoreAnswer",
    "Vector",
]
