"""The personal-data resolver contract: the abstract resolver, the anonymization result, the package's names."""

import dataclasses

import pytest

import vorn_retrieval.retriever.pii_resolver as package
from vorn_retrieval.exceptions import RetrievalNotImplementedError
from vorn_retrieval.retriever.pii_resolver.base import AnonymizationResult, BasePIIResolver
from vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver import MetadataPIIResolver

DEFAULT_MESSAGE = (
    "The requested operation is not supported by this retrieval component. Use a supported operation or component."
)


def test_the_package_exposes_the_resolver_and_the_result_only():
    assert package.__all__ == ["MetadataPIIResolver", "AnonymizationResult"]
    assert package.MetadataPIIResolver is MetadataPIIResolver
    assert package.AnonymizationResult is AnonymizationResult
    assert not hasattr(package, "BasePIIResolver")


def test_the_result_is_a_plain_mutable_record_compared_by_value():
    assert [field.name for field in dataclasses.fields(AnonymizationResult)] == ["anonymized_query", "pii_entities"]
    result = AnonymizationResult(anonymized_query="<P_1> called", pii_entities=["Ann"])
    assert result == AnonymizationResult("<P_1> called", ["Ann"])
    result.pii_entities = []
    assert result != AnonymizationResult("<P_1> called", ["Ann"])
    with pytest.raises(TypeError):
        AnonymizationResult(anonymized_query="q")


class QueryOnly(BasePIIResolver):
    async def process_query(self, query, pii_map, is_masked=False):
        return await super().process_query(query, pii_map, is_masked)


class ChunkOnly(BasePIIResolver):
    async def deanonymize_chunk(self, chunk):
        return await super().deanonymize_chunk(chunk)


class Both(QueryOnly, ChunkOnly):
    pass


@pytest.mark.parametrize("cls", [BasePIIResolver, QueryOnly, ChunkOnly])
def test_a_resolver_must_supply_both_operations(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


@pytest.mark.parametrize("call", [lambda r: r.process_query("q", {}), lambda r: r.deanonymize_chunk(None)])
async def test_the_base_bodies_raise_not_implemented_with_the_default_message(call):
    with pytest.raises(RetrievalNotImplementedError) as caught:
        await call(Both())
    assert caught.value.message == DEFAULT_MESSAGE
