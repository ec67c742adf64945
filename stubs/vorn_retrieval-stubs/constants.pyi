from typing import Any, Final, Literal, TypeAlias

DEFAULT_RETRIEVAL_PARAMS: Final[dict[str, Any]]
DUPES_METADATA: Final = "dupes"
MERGED_IDS_METADATA: Final = "merged_ids"
PARAM_QUERY: Final = "query"
PARAM_QUERY_FILTER: Final = "query_filter"
PARAM_TOP_K: Final = "top_k"
PARAM_THRESHOLD: Final = "threshold"
PARAM_FILTERS: Final = "filters"
PARAM_OPTIONS: Final = "options"
SorvaqResultType: TypeAlias = Literal["description", "keypoints", "snippets", "summary"]
SorvaqSnippetStyle: TypeAlias = Literal["paragraph", "sentence"]
SORVAQ_DEFAULT_TOP_K: Final = 5
SORVAQ_DEFAULT_SNIPPET_COUNT: Final = 3
SORVAQ_DEFAULT_KEYPOINT_COUNT: Final = 3
SORVAQ_DEFAULT_MAP_SIZE: Final = 20
