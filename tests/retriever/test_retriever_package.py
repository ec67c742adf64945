"""The vorn_retrieval.retriever subpackage: its names, and what loading it (or a module below it) loads."""

import json
import subprocess
import sys
from types import SimpleNamespace
from unittest import mock

import pytest
import scripted_stores
from vorn_datastore.core.filters import and_, any_, eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType

import vorn_retrieval.retriever as package
from vorn_retrieval.retriever import (
    ensemble_retriever_v2,
    fulltext_retriever,
    hierarchical_retriever,
    hybrid_retriever,
    multimodal_vector_retriever,
    parent_document_retriever,
    pii_aware_retriever,
    sorvaq_retriever,
    vector_retriever_v2,
)
from vorn_retrieval.retriever import basic_sql_retriever_v2
from vorn_retrieval.retriever.pii_resolver import MetadataPIIResolver
from vorn_retrieval.retriever.sql_retriever import basic_sql_retriever


RECORD_IMPORTS = """
import json, sys
started = []

class Recorder:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("vorn_retrieval"):
            started.append(name)

sys.meta_path.insert(0, Recorder())
"""


def imports_started_by(statement):
    """The vorn_retrieval modules whose import `statement` starts in a fresh interpreter, in that order."""
    code = f"{RECORD_IMPORTS}\n{statement}\nprint(json.dumps(started))"
    return json.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)


def test_names_and_description():
    assert package.__doc__ == "Module for retriever classes."
    assert package.__all__ == [
        "BasicSQLRetriever",
        "EnsembleRetriever",
        "FulltextRetriever",
        "HierarchicalRetriever",
        "HybridRetriever",
        "LightRAGRetriever",
        "LlamaIndexGraphRAGRetriever",
        "MultimodalVectorRetriever",
        "ParentDocumentRetriever",
        "PIIAwareRetriever",
        "SorvaqWebRetriever",
        "VectorRetriever",
    ]
    assert package.EnsembleRetriever is ensemble_retriever_v2.EnsembleRetriever
    assert package.FulltextRetriever is fulltext_retriever.FulltextRetriever
    assert package.HierarchicalRetriever is hierarchical_retriever.HierarchicalRetriever
    assert package.HybridRetriever is hybrid_retriever.HybridRetriever
    assert package.MultimodalVectorRetriever is multimodal_vector_retriever.MultimodalVectorRetriever
    assert package.ParentDocumentRetriever is parent_document_retriever.ParentDocumentRetriever
    assert package.PIIAwareRetriever is pii_aware_retriever.PIIAwareRetriever
    assert package.SorvaqWebRetriever is sorvaq_retriever.SorvaqWebRetriever
    assert package.VectorRetriever is vector_retriever_v2.VectorRetriever
    # The deprecated SQL retriever, not the current one of the same name.
    assert package.BasicSQLRetriever is basic_sql_retriever.BasicSQLRetriever
    assert package.BasicSQLRetriever is not basic_sql_retriever_v2.BasicSQLRetriever
    assert not hasattr(package, "LevelConfig") and not hasattr(package, "HierarchicalRetrieverConfig")
    assert not hasattr(package, "BaseRetriever") and not hasattr(package, "DatastoreChunkRetriever")


def test_the_retriever_modules_load_in_the_order_of_their_names():
    loaded = imports_started_by("import vorn_retrieval.retriever")
    assert loaded == [
        "vorn_retrieval",
        "vorn_retrieval.exceptions",
        "vorn_retrieval.retriever",
        "vorn_retrieval.retriever.ensemble_retriever_v2",
        "vorn_retrieval.constants",
        "vorn_retrieval.retriever.retriever",
        "vorn_retrieval.utils",
        "vorn_retrieval.utils.fusion",
        "vorn_retrieval.utils.rank_fusion",
        "vorn_retrieval.utils.sql_utils",
        "vorn_retrieval.retriever.fulltext_retriever",
        "vorn_retrieval.retriever.datastore_chunk_retriever",
        "vorn_retrieval.retriever.graph_retriever",
        "vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever",
        "vorn_retrieval.retriever.graph_retriever.constants",
        "vorn_retrieval.retriever.graph_retriever.graph_rag_retriever",
        "vorn_retrieval.retriever.graph_retriever.light_rag_retriever",
        "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever",
        "vorn_retrieval.retriever.graph_retriever.util",
        "vorn_retrieval.retriever.hierarchical_retriever",
        "vorn_retrieval.retriever.hybrid_retriever",
        "vorn_retrieval.retriever.multimodal_vector_retriever",
        "vorn_retrieval.retriever.vector_retriever_v2",
        "vorn_retrieval.retriever.parent_document_retriever",
        "vorn_retrieval.retriever.pii_aware_retriever",
        "vorn_retrieval.retriever.pii_aware_utils",
        "vorn_retrieval.retriever.pii_resolver",
        "vorn_retrieval.retriever.pii_resolver.base",
        "vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver",
        "vorn_retrieval.retriever.sorvaq_retriever",
        "vorn_retrieval.retriever.sql_retriever",
        "vorn_retrieval.retriever.sql_retriever.basic_sql_retriever",
        "vorn_retrieval.retriever.sql_retriever.sql_retriever",
    ]


def test_importing_a_module_below_the_subpackage_loads_the_subpackage_first():
    loaded = imports_started_by("import vorn_retrieval.retriever.retriever")
    assert loaded.index("vorn_retrieval.retriever") < loaded.index("vorn_retrieval.retriever.ensemble_retriever_v2")
    assert loaded[-1] == "vorn_retrieval.retriever.sql_retriever.sql_retriever"
    assert "vorn_retrieval.retriever" not in imports_started_by("import vorn_retrieval")


FILTER, ENTITIES = eq("lang", "en"), any_("metadata.entities", ["Ann"])


async def options_the_store_receives():
    store = scripted_stores.scripted_store(CapabilityType.VECTOR)
    await vector_retriever_v2.VectorRetriever(store).retrieve("q", top_k=3)
    return store.vector.calls[0]["options"]


async def vector_retriever_over_a_fulltext_store():
    store = scripted_stores.scripted_store(CapabilityType.FULLTEXT)
    try:
        vector_retriever_v2.VectorRetriever(store)
    except ValueError:
        return "refused"
    return "built"


async def merged_entity_filter():
    retriever = pii_aware_retriever.PIIAwareRetriever(
        scripted_stores.scripted_store(CapabilityType.VECTOR), MetadataPIIResolver()
    )
    return retriever._merge_entity_filter(FILTER, ENTITIES)


@pytest.mark.parametrize(
    ("target", "replacement", "use", "patched", "original"),
    [
        (
            "vorn_retrieval.retriever.datastore_chunk_retriever.QueryOptions",
            lambda limit: ("options", limit),
            options_the_store_receives,
            ("options", 3),
            QueryOptions(limit=3),
        ),
        (
            "vorn_retrieval.retriever.vector_retriever_v2.CapabilityType",
            SimpleNamespace(VECTOR=CapabilityType.FULLTEXT),
            vector_retriever_over_a_fulltext_store,
            "built",
            "refused",
        ),
        (
            "vorn_retrieval.retriever.pii_aware_retriever.F",
            SimpleNamespace(and_=lambda *filters: ("and", filters)),
            merged_entity_filter,
            ("and", (FILTER, ENTITIES)),
            and_(FILTER, ENTITIES),
        ),
    ],
    ids=["QueryOptions", "CapabilityType", "F"],
)
async def test_a_patched_module_name_serves_the_next_call_and_the_original_comes_back(
    target, replacement, use, patched, original
):
    with mock.patch(target, replacement):
        assert await use() == patched
    assert await use() == original
