"""Decision-model questions and answers."""

from dataclasses import dataclass, field
from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field


class DMQuestionType(StrEnum):
    SCORE = "score"
    CHOICE = "choice"
    BOOLEAN = "boolean"


class DMQuestion(BaseModel):
    # Deliberately unvalidated: callers check questions themselves, and their tests build invalid ones.
    type: Any
    instructions: Any
    criteria: Any = Field(default_factory=list)

    @classmethod
    def score(cls, *, instructions: Any, criteria: Any) -> "DMQuestion":
        return cls(type=DMQuestionType.SCORE, instructions=instructions, criteria=criteria)

    @classmethod
    def choice(cls, *, instructions: Any, criteria: Any) -> "DMQuestion":
        return cls(type=DMQuestionType.CHOICE, instructions=instructions, criteria=criteria)

    @classmethod
    def boolean(cls, *, instructions: Any) -> "DMQuestion":
        return cls(type=DMQuestionType.BOOLEAN, instructions=instructions)


class DMAnswer(BaseModel):
    reasoning: str | None = None


class ScoreAnswer(DMAnswer):
    # int | float keeps an int an int, so messages show "5" rather than "5.0".
    score: int | float


class ChoiceAnswer(DMAnswer):
    choice: str


class BooleanAnswer(DMAnswer):
    value: bool


@dataclass
class DMOutput:
    answers: dict[str, DMAnswer | None] = field(default_factory=dict)
