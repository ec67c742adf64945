from collections.abc import Mapping
from typing import Any

def flatten_str_dict(data: Mapping[str, Any]) -> list[str]: ...
