from vorn_retrieval.retriever.pii_resolver.base import AnonymizationResult as AnonymizationResult
from vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver import MetadataPIIResolver as MetadataPIIResolver

__all__ = ["MetadataPIIResolver", "AnonymizationResult"]
