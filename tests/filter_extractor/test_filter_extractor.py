"""BaseFilterExtractor: the query check, what reaches the step, and the package's public names."""

import inspect

import pytest

import vorn_retrieval.filter_extractor as package
from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor

INVALID_QUERY = "The query is empty or not a string. Pass a non-empty string and retry."


class Recording(BaseFilterExtractor):
    def __init__(self):
        self.calls = []

    async def _extract(self, query, history=None):
        self.calls.append((query, history))
        return "anything at all"


@pytest.mark.parametrize("query", ["", "   ", "\n\t", "\u2003", None, 42, b"bytes", ["q"]])
async def test_bad_queries_never_reach_the_step(query):
    extractor = Recording()
    with pytest.raises(RetrievalValueError) as caught:
        await extractor.extract(query)
    assert str(caught.value) == INVALID_QUERY and extractor.calls == []


async def test_step_gets_the_untrimmed_query_and_the_same_history():
    extractor, history = Recording(), [object()]
    assert await extractor.extract("  two words ") == "anything at all"
    assert await extractor.extract(query="q", history=history) == "anything at all"
    assert extractor.calls[0] == ("  two words ", None)
    assert extractor.calls[1][1] is history


async def test_abstract_step():
    class Incomplete(BaseFilterExtractor):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Deferring(BaseFilterExtractor):
        async def _extract(self, query, history=None):
            return await super()._extract(query, history=history)

    with pytest.raises(RetrievalNotImplementedError) as caught:
        await Deferring().extract("q")
    assert str(caught.value) == "Subclasses must implement _extract(). Implement _extract() in the subclass and retry."
    assert inspect.iscoroutinefunction(BaseFilterExtractor.extract)
    assert getattr(BaseFilterExtractor.extract, "__vorn_main__", False)


def test_package_exposes_nine_names():
    assert package.__all__ == [
        "ExtractorRule",
        "FieldDescriptor",
        "FieldExtractionRule",
        "FieldKey",
        "FilterExtractionResult",
        "LMFilterExtractor",
        "MetadataCatalog",
        "RuleBasedFilterConfig",
        "RuleBasedFilterExtractor",
    ]
    assert all(hasattr(package, name) for name in package.__all__)
    assert not hasattr(package, "BaseFilterExtractor")
