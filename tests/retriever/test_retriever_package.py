"""The vorn_retrieval.retriever subpackage: its names, and what loading it (or a module below it) loads."""

import enum
import json
import subprocess
import sys
import warnings
from types import SimpleNamespace
from unittest import mock

import pytest
import scripted_stores
from module_globals import Global, table_tests
from sql_stores import RecordingSQLiteStore
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import and_, any_, eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker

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
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever import basic_sql_retriever_v2, pii_aware_utils
from vorn_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever
from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever
from vorn_retrieval.retriever.hierarchical_retriever import (
    HierarchicalRetriever,
    HierarchicalRetrieverConfig,
    LevelConfig,
)
from vorn_retrieval.retriever.multimodal_vector_retriever import MultimodalVectorRetriever
from vorn_retrieval.retriever.parent_document_retriever import ParentDocumentRetriever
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


def ensemble_of_two():
    try:
        EnsembleRetriever([object(), object()])
    except RetrievalValueError:
        return "refused"
    return "built"


def ensemble_weights():
    return EnsembleRetriever([object(), object()], weights=[1, 1]).weights


def pii_weights(weights):
    try:
        return pii_aware_utils.validate_weights(weights)
    except RetrievalValueError:
        return "refused"


def three_levels():
    levels = [
        LevelConfig(name=f"l{i}", retriever=None, top_k=1, filter_key="id", constrain_by="previous")
        for i in range(3)
    ]
    return HierarchicalRetrieverConfig(levels=levels)


def third_level_constraint():
    config = three_levels()
    kept = {"l0": [Chunk(id="a")], "l1": [Chunk(id="b")]}
    return HierarchicalRetriever(config)._determine_constraint_ids(config.levels[2], 2, kept)


def hierarchical_of(config):
    try:
        return HierarchicalRetriever(config).config
    except RetrievalTypeError:
        return "refused"


def hierarchical_order():
    chunks = [Chunk(id="a", score=0.1), Chunk(id="b", score=0.9)]
    ordered = HierarchicalRetriever(three_levels())._stable_sort_and_limit(chunks, 5)
    return [chunk.id for chunk in ordered]


def multimodal_over_a_text_store():
    try:
        MultimodalVectorRetriever(InMemoryDataStore(HashEMInvoker(4)))
    except RetrievalValueError as refused:
        return str(refused)
    return "built"


def parent_retriever():
    store = InMemoryDataStore(HashEMInvoker(4))
    return ParentDocumentRetriever(store, store)


def parent_result_ids():
    result = parent_retriever()._build_result_chunks([Chunk(id="a"), Chunk(id="b")], [None, None], {})
    return [chunk.id for chunk in result]


async def statements_run(retriever_class):
    store = RecordingSQLiteStore()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        retriever = retriever_class(store)
    try:
        await retriever.retrieve("SELECT id FROM chunks")
    except RetrievalValueError:
        pass
    return len(store.runs)


LIGHT_RAG_CONTEXT = (
    f"-----Entities(KG)-----\n{json.dumps([{'id': 1, 'entity': 'Lamp'}])}\n"
    f"-----Relationships(KG)-----\n{json.dumps([{'id': 2, 'entity1': 'Lamp', 'entity2': 'Desk'}])}\n"
    "-----Document Chunks(DC)-----\n[]\n"
)


def light_rag_records(step):
    answer = getattr(LightRAGRetriever(None), step)(LIGHT_RAG_CONTEXT)
    return [type(record).__name__ for record in answer] if isinstance(answer, list) else type(answer).__name__


NOT_MULTIMODAL = "The data store is not multimodal. Use a multimodal data store and retry."
HIERARCHICAL = "vorn_retrieval.retriever.hierarchical_retriever"
MULTIMODAL = "vorn_retrieval.retriever.multimodal_vector_retriever"
PARENT = "vorn_retrieval.retriever.parent_document_retriever"
PII_UTILS = "vorn_retrieval.retriever.pii_aware_utils"
LIGHT_RAG = "vorn_retrieval.retriever.graph_retriever.light_rag_retriever"
GLOBALS = [
    Global(ensemble_retriever_v2.__name__, "MIN_RETRIEVERS", 3, ensemble_of_two, "refused", "built"),
    Global(ensemble_retriever_v2.__name__, "sum", lambda weights: 4, ensemble_weights, [0.25, 0.25], [0.5, 0.5]),
    Global(
        HIERARCHICAL,
        "ConstraintMode",
        enum.StrEnum("Swapped", {"PREVIOUS": "all", "ALL": "previous"}),
        third_level_constraint,
        ["a", "b"],
        ["b"],
    ),
    Global(HIERARCHICAL, "HierarchicalRetrieverConfig", object, lambda: hierarchical_of("plain"), "plain", "refused"),
    Global(HIERARCHICAL, "sorted", lambda chunks, key: list(chunks), hierarchical_order, ["a", "b"], ["b", "a"]),
    Global(MULTIMODAL, "NOT_MULTIMODAL_ERROR", "patched", multimodal_over_a_text_store, "patched", NOT_MULTIMODAL),
    Global(
        MULTIMODAL,
        "MultimodalVectorRetriever",
        SimpleNamespace(_validate_store=lambda data_store: None),
        multimodal_over_a_text_store,
        "built",
        NOT_MULTIMODAL,
    ),
    Global(
        PARENT,
        "DEFAULT_BLANK_ID_STR_SET",
        {"none"},
        lambda: parent_retriever().blank_id_str_set,
        {"none"},
        {"", " ", "-"},
    ),
    Global(
        PARENT,
        "zip",
        lambda children, parent_ids, strict: zip(children[::-1], parent_ids),
        parent_result_ids,
        ["b", "a"],
        ["a", "b"],
    ),
    Global(PII_UTILS, "WEIGHTS_LEN", 3, lambda: pii_weights([0.5, 0.5]), "refused", [0.5, 0.5]),
    Global(PII_UTILS, "sum", lambda weights: 4, lambda: pii_weights([1, 1]), [0.25, 0.25], [0.5, 0.5]),
    Global(
        basic_sql_retriever_v2.__name__,
        "range",
        lambda stop: range(0),
        lambda: statements_run(basic_sql_retriever_v2.BasicSQLRetriever),
        0,
        1,
    ),
    Global(
        basic_sql_retriever.__name__,
        "range",
        lambda stop: range(0),
        lambda: statements_run(basic_sql_retriever.BasicSQLRetriever),
        0,
        1,
    ),
    # A reading step answers any failure, a missing record class too, with an empty list and a warning.
    Global(
        LIGHT_RAG,
        "LightRAGNode",
        SimpleNamespace,
        lambda: light_rag_records("_convert_to_nodes"),
        ["SimpleNamespace"],
        ["LightRAGNode"],
        deleted=[],
    ),
    Global(
        LIGHT_RAG,
        "LightRAGEdge",
        SimpleNamespace,
        lambda: light_rag_records("_convert_to_edges"),
        ["SimpleNamespace"],
        ["LightRAGEdge"],
        deleted=[],
    ),
    Global(
        LIGHT_RAG,
        "LightRAGRetrievalResult",
        SimpleNamespace,
        lambda: light_rag_records("_postprocess_result"),
        "SimpleNamespace",
        "LightRAGRetrievalResult",
    ),
]


(
    test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back,
    test_a_deleted_module_global_is_a_name_error_at_the_next_call,
) = table_tests(GLOBALS)


def test_a_builtin_the_module_does_not_bind_is_read_from_the_builtins_at_each_call():
    chunks = [Chunk(id="a", score=0.1), Chunk(id="b", score=0.9)]
    retriever = HierarchicalRetriever(three_levels())
    with mock.patch("builtins.sorted", wraps=sorted) as spy:
        retriever._stable_sort_and_limit(chunks, 5)
    assert [call.args for call in spy.call_args_list] == [(chunks,)]
    assert "sorted" not in vars(hierarchical_retriever)
