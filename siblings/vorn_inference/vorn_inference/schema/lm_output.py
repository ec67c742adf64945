"""Language-model records: output, conversation message and model identifier."""

from typing import Any

from pydantic import BaseModel, model_validator


class LMOutput(BaseModel):
    text: str = ""
    texts: list[str] = []
    structured_output: Any = None

    @model_validator(mode="before")
    @classmethod
    def _keep_text_and_texts_consistent(cls, data: Any) -> Any:
        if not isinstance(data, dict):
            return data
        data = dict(data)
        text = data.get("text")
        texts = data.get("texts")
        # Each default fills only a field the caller left out; given values are kept as they are.
        if texts is None:
            data["texts"] = [text] if isinstance(text, str) and text else []
        elif text is None and texts:
            data["text"] = texts[0]
        return data


class Message(BaseModel):
    role: str
    content: str


class ModelId(BaseModel):
    provider: str
    name: str

    @classmethod
    def from_string(cls, text: str) -> "ModelId":
        provider, sep, name = text.partition("/")
        if not sep or not provider or not name:
            raise ValueError(f"Model id {text!r} is not of the form 'provider/name'.")
        return cls(provider=provider, name=name)

    @classmethod
    def coerce(cls, model_id: "ModelId | str") -> "ModelId":
        if isinstance(model_id, ModelId):
            return model_id
        if isinstance(model_id, str):
            return cls.from_string(model_id)
        raise TypeError(f"A model id must be a ModelId or a 'provider/name' text, got {type(model_id).__name__}.")

    def __str__(self) -> str:
        return f"{self.provider}/{self.name}"
