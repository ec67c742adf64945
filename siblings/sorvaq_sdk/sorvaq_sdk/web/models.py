"""Request records of the web search operations; each is sent as its JSON form."""

from typing import Any

from pydantic import BaseModel


class GetWebSearchResultsRequest(BaseModel):
    query: str
    result_type: str = "description"
    size: int = 5
    site: str | list[str] | None = None
    engine: str | None = None


class GetWebSearchUrlsRequest(BaseModel):
    query: str
    size: int = 5
    site: str | list[str] | None = None
    engine: str | None = None


class GetWebSearchMapRequest(BaseModel):
    base_url: str
    size: int = 20
    include_subdomains: bool = False
    query: str | None = None


class GetWebPageRequest(BaseModel):
    source: str
    return_html: bool = False
    json_schema: dict[str, Any] | None = None


class GetWebPageSnippetsRequest(BaseModel):
    query: str
    source: str
    size: int = 3
    snippet_style: str = "paragraph"
    json_schema: dict[str, Any] | None = None


class GetWebPageKeypointsRequest(BaseModel):
    query: str
    source: str
    size: int = 3
    json_schema: dict[str, Any] | None = None
