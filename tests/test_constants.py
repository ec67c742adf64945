import typing

from vorn_retrieval import constants


def test_values_in_declaration_order():
    names = [name for name in vars(constants) if not name.startswith("_")]
    assert names == [
        "Literal",
        "DEFAULT_RETRIEVAL_PARAMS",
        "DUPES_METADATA",
        "MERGED_IDS_METADATA",
        "PARAM_QUERY",
        "PARAM_QUERY_FILTER",
        "PARAM_TOP_K",
        "PARAM_THRESHOLD",
        "PARAM_FILTERS",
        "PARAM_OPTIONS",
        "SorvaqResultType",
        "SorvaqSnippetStyle",
        "SORVAQ_DEFAULT_TOP_K",
        "SORVAQ_DEFAULT_SNIPPET_COUNT",
        "SORVAQ_DEFAULT_KEYPOINT_COUNT",
        "SORVAQ_DEFAULT_MAP_SIZE",
    ]
    assert constants.DEFAULT_RETRIEVAL_PARAMS == {}
    assert (constants.DUPES_METADATA, constants.MERGED_IDS_METADATA) == ("dupes", "merged_ids")
    assert (
        constants.PARAM_QUERY,
        constants.PARAM_QUERY_FILTER,
        constants.PARAM_TOP_K,
        constants.PARAM_THRESHOLD,
        constants.PARAM_FILTERS,
        constants.PARAM_OPTIONS,
    ) == ("query", "query_filter", "top_k", "threshold", "filters", "options")
    assert (
        constants.SORVAQ_DEFAULT_TOP_K,
        constants.SORVAQ_DEFAULT_SNIPPET_COUNT,
        constants.SORVAQ_DEFAULT_KEYPOINT_COUNT,
        constants.SORVAQ_DEFAULT_MAP_SIZE,
    ) == (5, 3, 3, 20)
    assert not hasattr(constants, "__all__")


def test_web_search_vocabulary_is_literal():
    assert typing.get_origin(constants.SorvaqResultType) is typing.Literal
    assert typing.get_args(constants.SorvaqResultType) == ("description", "keypoints", "snippets", "summary")
    assert typing.get_args(constants.SorvaqSnippetStyle) == ("paragraph", "sentence")
