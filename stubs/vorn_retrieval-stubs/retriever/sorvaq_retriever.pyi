import asyncio
from typing import Any, Self, overload

from sorvaq_sdk.web.client import WebSearchClient
from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_retrieval.constants import (
    SORVAQ_DEFAULT_KEYPOINT_COUNT,
    SORVAQ_DEFAULT_MAP_SIZE,
    SORVAQ_DEFAULT_SNIPPET_COUNT,
    SORVAQ_DEFAULT_TOP_K,
    SorvaqResultType,
    SorvaqSnippetStyle,
)
from vorn_retrieval.retriever.retriever import BaseRetriever

class SorvaqWebRetriever(BaseRetriever[list[Chunk]]):
    base_url: str
    client: WebSearchClient
    _authenticated: bool
    _auth_lock: asyncio.Lock
    def __init__(self, base_url: str | None = None, token: str | None = None) -> None: ...
    @classmethod
    async def create(cls, base_url: str | None = None, token: str | None = None) -> Self: ...
    async def _ensure_authenticated(self) -> None: ...
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: SorvaqResultType = "snippets",
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: SorvaqResultType = "snippets",
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    @overload
    async def retrieve(
        self,
        query: None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: SorvaqResultType = "snippets",
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: SorvaqResultType = "snippets",
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    def _convert_to_chunks(self, result: dict[str, Any] | None, query: str) -> list[Chunk]: ...
    def _create_chunk_from_item(self, item: dict[str, Any], idx: int, query: str) -> Chunk: ...
    def _build_chunk_metadata(
        self, item: dict[str, Any], item_metadata: dict[str, Any], query: str, idx: int, source: Any
    ) -> dict[str, Any]: ...
    async def search_urls(
        self, query: str, top_k: int = 5, site: str | list[str] | None = None, engine: str | None = None
    ) -> list[str]: ...
    async def map_website(
        self, base_url: str, top_k: int = 20, include_subdomains: bool = False, query: str | None = None
    ) -> list[str]: ...
    async def fetch_page(
        self, source: str, return_html: bool = False, json_schema: dict[str, Any] | None = None
    ) -> dict[str, Any]: ...
    async def get_page_snippets(
        self,
        query: str,
        source: str,
        top_k: int = 3,
        snippet_style: SorvaqSnippetStyle = "paragraph",
        json_schema: dict[str, Any] | None = None,
    ) -> list[Chunk]: ...
    async def get_page_keypoints(
        self, query: str, source: str, top_k: int = 3, json_schema: dict[str, Any] | None = None
    ) -> list[Chunk]: ...
