"""Each module binds what it imports, beside what it defines, as the Python module it stands for would.

The table lists, per module, every name the module imports and where it comes from: "package.module" is
that module object, "package.module:name" an object taken from it. Patching a name where it is used
(`mock.patch("vorn_retrieval.x.y.Name")`) is how applications test code built on the library.
"""
import importlib
import inspect
import types
from unittest import mock

import pytest
from isolated import run_python

from vorn_retrieval.exceptions import RetrievalValueError

BINDINGS = {
    "vorn_retrieval": {
        "BaseRetrievalError": "vorn_retrieval.exceptions:BaseRetrievalError",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
        "RetrievalRuntimeError": "vorn_retrieval.exceptions:RetrievalRuntimeError",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.chunk_processor": {
        "ChunkMetadataMerger": "vorn_retrieval.chunk_processor.chunk_metadata_merger:ChunkMetadataMerger",
        "DedupeChunkProcessor": "vorn_retrieval.chunk_processor.dedupe_chunk_processor:DedupeChunkProcessor",
        "concatenate": "vorn_retrieval.chunk_processor.mergers:concatenate",
        "merge_overlapping_strings": "vorn_retrieval.chunk_processor.mergers:merge_overlapping_strings",
        "pick_first": "vorn_retrieval.chunk_processor.mergers:pick_first",
        "pick_last": "vorn_retrieval.chunk_processor.mergers:pick_last",
        "MergingChunkProcessor": "vorn_retrieval.chunk_processor.merging_chunk_processor:MergingChunkProcessor",
    },
    "vorn_retrieval.chunk_processor.chunk_metadata_merger": {
        "DefaultChunkMetadata": "vorn_core.constants:DefaultChunkMetadata",
        "pick_first": "vorn_retrieval.chunk_processor.mergers:pick_first",
        "pick_last": "vorn_retrieval.chunk_processor.mergers:pick_last",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.chunk_processor.chunk_processor": {
        "Component": "vorn_core.schema:Component",
        "ABC": "abc:ABC",
        "main": "vorn_core.schema:main",
        "abstractmethod": "abc:abstractmethod",
        "Chunk": "vorn_core.schema:Chunk",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
    },
    "vorn_retrieval.chunk_processor.dedupe_chunk_processor": {
        "BaseChunkProcessor": "vorn_retrieval.chunk_processor.chunk_processor:BaseChunkProcessor",
        "DUPES_METADATA": "vorn_retrieval.constants:DUPES_METADATA",
        "Chunk": "vorn_core.schema:Chunk",
    },
    "vorn_retrieval.chunk_processor.mergers": {},
    "vorn_retrieval.chunk_processor.merging_chunk_processor": {
        "BaseChunkProcessor": "vorn_retrieval.chunk_processor.chunk_processor:BaseChunkProcessor",
        "DefaultChunkMetadata": "vorn_core.constants:DefaultChunkMetadata",
        "concatenate": "vorn_retrieval.chunk_processor.mergers:concatenate",
        "merge_overlapping_strings": "vorn_retrieval.chunk_processor.mergers:merge_overlapping_strings",
        "ChunkMetadataMerger": "vorn_retrieval.chunk_processor.chunk_metadata_merger:ChunkMetadataMerger",
        "Chunk": "vorn_core.schema:Chunk",
        "MERGED_IDS_METADATA": "vorn_retrieval.constants:MERGED_IDS_METADATA",
        "deque": "collections:deque",
        "DUPES_METADATA": "vorn_retrieval.constants:DUPES_METADATA",
    },
    "vorn_retrieval.constants": {
        "Literal": "typing:Literal",
    },
    "vorn_retrieval.exceptions": {
        "BaseError": "vorn_core.exceptions:BaseError",
    },
    "vorn_retrieval.filter_extractor": {
        "LMFilterExtractor": "vorn_retrieval.filter_extractor.lm_filter_extractor:LMFilterExtractor",
        "RuleBasedFilterExtractor": "vorn_retrieval.filter_extractor.rule_based_filter_extractor:RuleBasedFilterExtractor",
        "ExtractorRule": "vorn_retrieval.filter_extractor.schema:ExtractorRule",
        "FieldDescriptor": "vorn_retrieval.filter_extractor.schema:FieldDescriptor",
        "FieldExtractionRule": "vorn_retrieval.filter_extractor.schema:FieldExtractionRule",
        "FieldKey": "vorn_retrieval.filter_extractor.schema:FieldKey",
        "FilterExtractionResult": "vorn_retrieval.filter_extractor.schema:FilterExtractionResult",
        "MetadataCatalog": "vorn_retrieval.filter_extractor.schema:MetadataCatalog",
        "RuleBasedFilterConfig": "vorn_retrieval.filter_extractor.schema:RuleBasedFilterConfig",
    },
    "vorn_retrieval.filter_extractor.filter_extractor": {
        "ABC": "abc:ABC",
        "abstractmethod": "abc:abstractmethod",
        "Component": "vorn_core.schema:Component",
        "main": "vorn_core.schema:main",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
    },
    "vorn_retrieval.filter_extractor.lm_filter_extractor": {
        "Any": "typing:Any",
        "Literal": "typing:Literal",
        "Union": "typing:Union",
        "NoneType": "types:NoneType",
        "create_model": "pydantic:create_model",
        "LMComponent": "vorn_inference.component:LMComponent",
        "FilterClause": "vorn_datastore.core.filters.schema:FilterClause",
        "QueryFilter": "vorn_datastore.core.filters.schema:QueryFilter",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseFilterExtractor": "vorn_retrieval.filter_extractor.filter_extractor:BaseFilterExtractor",
        "FilterExtractionResult": "vorn_retrieval.filter_extractor.schema:FilterExtractionResult",
        "FieldInfo": "pydantic.fields:FieldInfo",
        "get_args": "typing:get_args",
        "get_origin": "typing:get_origin",
        "ARRAY_FILTER_OPERATORS": "vorn_datastore.core.filters.schema:ARRAY_FILTER_OPERATORS",
    },
    "vorn_retrieval.filter_extractor.rule_based_filter_extractor": {
        "re": "re",
        "TypeAdapter": "pydantic:TypeAdapter",
        "ARRAY_FILTER_OPERATORS": "vorn_datastore.core.filters.schema:ARRAY_FILTER_OPERATORS",
        "FilterClause": "vorn_datastore.core.filters.schema:FilterClause",
        "FilterCondition": "vorn_datastore.core.filters.schema:FilterCondition",
        "QueryFilter": "vorn_datastore.core.filters.schema:QueryFilter",
        "QueryOptions": "vorn_datastore.core.filters.schema:QueryOptions",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseFilterExtractor": "vorn_retrieval.filter_extractor.filter_extractor:BaseFilterExtractor",
        "FilterExtractionResult": "vorn_retrieval.filter_extractor.schema:FilterExtractionResult",
        "get_args": "typing:get_args",
        "get_origin": "typing:get_origin",
    },
    "vorn_retrieval.filter_extractor.schema": {
        "date": "datetime:date",
        "datetime": "datetime:datetime",
        "re": "re",
        "NoneType": "types:NoneType",
        "UnionType": "types:UnionType",
        "Annotated": "typing:Annotated",
        "Any": "typing:Any",
        "Callable": "typing:Callable",
        "Literal": "typing:Literal",
        "Union": "typing:Union",
        "get_args": "typing:get_args",
        "get_origin": "typing:get_origin",
        "BaseModel": "pydantic:BaseModel",
        "ConfigDict": "pydantic:ConfigDict",
        "Field": "pydantic:Field",
        "create_model": "pydantic:create_model",
        "field_serializer": "pydantic:field_serializer",
        "field_validator": "pydantic:field_validator",
        "FilterOperator": "vorn_datastore.core.filters.schema:FilterOperator",
        "QueryFilter": "vorn_datastore.core.filters.schema:QueryFilter",
        "QueryOptions": "vorn_datastore.core.filters.schema:QueryOptions",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "partial": "functools:partial",
    },
    "vorn_retrieval.query_transformer": {
        "ManyToOneQueryTransformer": "vorn_retrieval.query_transformer.many_to_one_query_transformer:ManyToOneQueryTransformer",
        "NoOpQueryTransformer": "vorn_retrieval.query_transformer.no_op_query_transformer:NoOpQueryTransformer",
        "OneToManyQueryTransformer": "vorn_retrieval.query_transformer.one_to_many_query_transformer:OneToManyQueryTransformer",
        "OneToOneQueryTransformer": "vorn_retrieval.query_transformer.one_to_one_query_transformer:OneToOneQueryTransformer",
    },
    "vorn_retrieval.query_transformer.many_to_one_query_transformer": {
        "Callable": "typing:Callable",
        "LMComponent": "vorn_inference.component:LMComponent",
        "BaseLMInvoker": "vorn_inference.lm_invoker.lm_invoker:BaseLMInvoker",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseQueryTransformer": "vorn_retrieval.query_transformer.query_transformer:BaseQueryTransformer",
        "ErrorHandling": "vorn_retrieval.query_transformer.query_transformer:ErrorHandling",
        "Queries": "vorn_retrieval.query_transformer.query_transformer:Queries",
        "Mapping": "collections.abc:Mapping",
    },
    "vorn_retrieval.query_transformer.no_op_query_transformer": {
        "BaseQueryTransformer": "vorn_retrieval.query_transformer.query_transformer:BaseQueryTransformer",
        "ErrorHandling": "vorn_retrieval.query_transformer.query_transformer:ErrorHandling",
        "Queries": "vorn_retrieval.query_transformer.query_transformer:Queries",
        "Mapping": "collections.abc:Mapping",
    },
    "vorn_retrieval.query_transformer.one_to_many_query_transformer": {
        "asyncio": "asyncio",
        "Callable": "typing:Callable",
        "LMComponent": "vorn_inference.component.lm_component:LMComponent",
        "BaseLMInvoker": "vorn_inference.lm_invoker.lm_invoker:BaseLMInvoker",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseQueryTransformer": "vorn_retrieval.query_transformer.query_transformer:BaseQueryTransformer",
        "ErrorHandling": "vorn_retrieval.query_transformer.query_transformer:ErrorHandling",
        "Queries": "vorn_retrieval.query_transformer.query_transformer:Queries",
        "Mapping": "collections.abc:Mapping",
    },
    "vorn_retrieval.query_transformer.one_to_one_query_transformer": {
        "asyncio": "asyncio",
        "Callable": "typing:Callable",
        "LMComponent": "vorn_inference.component.lm_component:LMComponent",
        "BaseLMInvoker": "vorn_inference.lm_invoker.lm_invoker:BaseLMInvoker",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseQueryTransformer": "vorn_retrieval.query_transformer.query_transformer:BaseQueryTransformer",
        "ErrorHandling": "vorn_retrieval.query_transformer.query_transformer:ErrorHandling",
        "Queries": "vorn_retrieval.query_transformer.query_transformer:Queries",
        "Mapping": "collections.abc:Mapping",
    },
    "vorn_retrieval.query_transformer.query_transformer": {
        "ABC": "abc:ABC",
        "abstractmethod": "abc:abstractmethod",
        "StrEnum": "enum:StrEnum",
        "BaseModel": "pydantic:BaseModel",
        "Component": "vorn_core.schema:Component",
        "main": "vorn_core.schema:main",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "flatten_str_dict": "vorn_retrieval.utils.dict_utils:flatten_str_dict",
        "Mapping": "collections.abc:Mapping",
        "partial": "functools:partial",
    },
    "vorn_retrieval.query_transformer.text_to_sql_query_transformer": {
        "main": "vorn_core.schema:main",
        "LMComponent": "vorn_inference.component.lm_component:LMComponent",
        "LMComponentSlot": "vorn_inference.component.lm_component:LMComponentSlot",
        "BaseLMInvoker": "vorn_inference.lm_invoker.lm_invoker:BaseLMInvoker",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "OneToOneQueryTransformer": "vorn_retrieval.query_transformer:OneToOneQueryTransformer",
        "BaseQueryTransformer": "vorn_retrieval.query_transformer.query_transformer:BaseQueryTransformer",
        "ErrorHandling": "vorn_retrieval.query_transformer.query_transformer:ErrorHandling",
        "Queries": "vorn_retrieval.query_transformer.query_transformer:Queries",
        "format_sql_query": "vorn_retrieval.utils.sql_utils:format_sql_query",
        "validate_query": "vorn_retrieval.utils.sql_utils:validate_query",
        "Mapping": "collections.abc:Mapping",
        "sqlglot": "sqlglot",
        "pglast": "pglast",
    },
    "vorn_retrieval.reranker": {
        "JinaAPIError": "vorn_retrieval.reranker._legacy_jina_errors:JinaAPIError",
        "JinaClientError": "vorn_retrieval.reranker._legacy_jina_errors:JinaClientError",
        "JinaServerError": "vorn_retrieval.reranker._legacy_jina_errors:JinaServerError",
        "CohereBedrockReranker": "vorn_retrieval.reranker.cohere_bedrock_reranker:CohereBedrockReranker",
        "DMReranker": "vorn_retrieval.reranker.dm_reranker:DMReranker",
        "FlagEmbeddingReranker": "vorn_retrieval.reranker.flag_embedding_reranker:FlagEmbeddingReranker",
        "JinaReranker": "vorn_retrieval.reranker.jina_reranker:JinaReranker",
        "SimilarityBasedReranker": "vorn_retrieval.reranker.similarity_based_reranker:SimilarityBasedReranker",
        "SimilarityReranker": "vorn_retrieval.reranker.similarity_reranker:SimilarityReranker",
        "TEIReranker": "vorn_retrieval.reranker.tei_reranker:TEIReranker",
    },
    "vorn_retrieval.reranker._legacy_jina_errors": {},
    "vorn_retrieval.reranker.cohere_bedrock_reranker": {
        "os": "os",
        "Any": "typing:Any",
        "Chunk": "vorn_core.schema:Chunk",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "check_optional_packages": "vorn_core.utils.imports:check_optional_packages",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseReranker": "vorn_retrieval.reranker.reranker:BaseReranker",
    },
    "vorn_retrieval.reranker.dm_reranker": {
        "Chunk": "vorn_core.schema:Chunk",
        "ContextConfig": "vorn_core.schema:ContextConfig",
        "DMComponent": "vorn_inference.component:DMComponent",
        "BaseDMInvoker": "vorn_inference.dm_invoker.dm_invoker:BaseDMInvoker",
        "DMAnswer": "vorn_inference.schema:DMAnswer",
        "DMContent": "vorn_inference.schema:DMContent",
        "DMQuestion": "vorn_inference.schema:DMQuestion",
        "DMQuestionType": "vorn_inference.schema:DMQuestionType",
        "ModelId": "vorn_inference.schema:ModelId",
        "ScoreAnswer": "vorn_inference.schema:ScoreAnswer",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseReranker": "vorn_retrieval.reranker.reranker:BaseReranker",
        "deepcopy": "copy:deepcopy",
        "Sequence": "collections.abc:Sequence",
    },
    "vorn_retrieval.reranker.flag_embedding_reranker": {
        "Chunk": "vorn_core.schema:Chunk",
        "check_optional_packages": "vorn_core.utils.imports:check_optional_packages",
        "BaseReranker": "vorn_retrieval.reranker.reranker:BaseReranker",
    },
    "vorn_retrieval.reranker.jina_error_extractor": {
        "HTTPStatus": "http:HTTPStatus",
        "Any": "typing:Any",
        "aiohttp": "aiohttp",
        "BaseInvokerError": "vorn_inference.exceptions.exceptions:BaseInvokerError",
        "InvokerRuntimeError": "vorn_inference.exceptions.exceptions:InvokerRuntimeError",
        "ErrorFactory": "vorn_inference.exceptions.extractor_strategy.extractor_strategy:ErrorFactory",
        "HTTP_SERVER_ERROR_MAX": "vorn_inference.exceptions.extractor_strategy.jina_strategy:HTTP_SERVER_ERROR_MAX",
        "HTTP_SERVER_ERROR_MIN": "vorn_inference.exceptions.extractor_strategy.jina_strategy:HTTP_SERVER_ERROR_MIN",
        "JinaExtractionStrategy": "vorn_inference.exceptions.extractor_strategy.jina_strategy:JinaExtractionStrategy",
        "JinaAPIError": "vorn_retrieval.reranker._legacy_jina_errors:JinaAPIError",
        "JinaClientError": "vorn_retrieval.reranker._legacy_jina_errors:JinaClientError",
        "JinaServerError": "vorn_retrieval.reranker._legacy_jina_errors:JinaServerError",
    },
    "vorn_retrieval.reranker.jina_reranker": {
        "os": "os",
        "HTTPStatus": "http:HTTPStatus",
        "aiohttp": "aiohttp",
        "Chunk": "vorn_core.schema:Chunk",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "RetryConfig": "vorn_core.utils:RetryConfig",
        "retry": "vorn_core.utils:retry",
        "RetrievalRuntimeError": "vorn_retrieval.exceptions:RetrievalRuntimeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "_legacy_jina_errors": "vorn_retrieval.reranker._legacy_jina_errors",
        "JinaAPIError": "vorn_retrieval.reranker._legacy_jina_errors:JinaAPIError",
        "JinaClientError": "vorn_retrieval.reranker._legacy_jina_errors:JinaClientError",
        "JinaServerError": "vorn_retrieval.reranker._legacy_jina_errors:JinaServerError",
        "JinaErrorTranslator": "vorn_retrieval.reranker.jina_error_extractor:JinaErrorTranslator",
        "BaseReranker": "vorn_retrieval.reranker.reranker:BaseReranker",
        "asyncio": "asyncio",
    },
    "vorn_retrieval.reranker.reranker": {
        "ABC": "abc:ABC",
        "abstractmethod": "abc:abstractmethod",
        "Any": "typing:Any",
        "Chunk": "vorn_core.schema:Chunk",
        "Component": "vorn_core.schema:Component",
        "main": "vorn_core.schema:main",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.reranker.similarity_based_reranker": {
        "build_em_invoker": "vorn_inference.em_invoker:build_em_invoker",
        "BaseEMInvoker": "vorn_inference.em_invoker.em_invoker:BaseEMInvoker",
        "ModelId": "vorn_inference.schema:ModelId",
        "Vector": "vorn_inference.schema:Vector",
        "cosine_distance": "scipy.spatial.distance:cosine",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "SimilarityReranker": "vorn_retrieval.reranker.similarity_reranker:SimilarityReranker",
    },
    "vorn_retrieval.reranker.similarity_reranker": {
        "Chunk": "vorn_core.schema:Chunk",
        "EMComponent": "vorn_inference.component:EMComponent",
        "BaseEMInvoker": "vorn_inference.em_invoker.em_invoker:BaseEMInvoker",
        "EMContent": "vorn_inference.schema:EMContent",
        "Vector": "vorn_inference.schema:Vector",
        "RetrievalRuntimeError": "vorn_retrieval.exceptions:RetrievalRuntimeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseReranker": "vorn_retrieval.reranker.reranker:BaseReranker",
        "Lock": "asyncio:Lock",
    },
    "vorn_retrieval.reranker.tei_reranker": {
        "HTTPStatus": "http:HTTPStatus",
        "aiohttp": "aiohttp",
        "Chunk": "vorn_core.schema:Chunk",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "RetrievalRuntimeError": "vorn_retrieval.exceptions:RetrievalRuntimeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "BaseReranker": "vorn_retrieval.reranker.reranker:BaseReranker",
        "asyncio": "asyncio",
    },
    "vorn_retrieval.retrieval_parameter_extractor": {
        "LMBasedRetrievalParameterExtractor": "vorn_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor:LMBasedRetrievalParameterExtractor",
    },
    "vorn_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor": {
        "BaseRetrievalParameterExtractor": "vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor:BaseRetrievalParameterExtractor",
        "UsesLM": "vorn_inference.component:UsesLM",
    },
    "vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor": {
        "ABC": "abc:ABC",
        "abstractmethod": "abc:abstractmethod",
        "validate": "jsonschema:validate",
        "BaseModel": "pydantic:BaseModel",
        "Component": "vorn_core.schema:Component",
        "main": "vorn_core.schema:main",
        "DebugInfo": "vorn_core.exceptions:DebugInfo",
        "BaseRetrievalError": "vorn_retrieval.exceptions:BaseRetrievalError",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
        "RetrievalRuntimeError": "vorn_retrieval.exceptions:RetrievalRuntimeError",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.retrieval_parameter_extractor.validator": {},
    "vorn_retrieval.retrieval_parameter_extractor.validator.default_json_rules": {
        "Any": "typing:Any",
        "Final": "typing:Final",
    },
    "vorn_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules": {
        "StrEnum": "enum:StrEnum",
        "BaseModel": "pydantic:BaseModel",
        "Field": "pydantic:Field",
        "Any": "typing:Any",
    },
    "vorn_retrieval.retriever": {
        "EnsembleRetriever": "vorn_retrieval.retriever.ensemble_retriever_v2:EnsembleRetriever",
        "FulltextRetriever": "vorn_retrieval.retriever.fulltext_retriever:FulltextRetriever",
        "LightRAGRetriever": "vorn_retrieval.retriever.graph_retriever:LightRAGRetriever",
        "LlamaIndexGraphRAGRetriever": "vorn_retrieval.retriever.graph_retriever:LlamaIndexGraphRAGRetriever",
        "HierarchicalRetriever": "vorn_retrieval.retriever.hierarchical_retriever:HierarchicalRetriever",
        "HybridRetriever": "vorn_retrieval.retriever.hybrid_retriever:HybridRetriever",
        "MultimodalVectorRetriever": "vorn_retrieval.retriever.multimodal_vector_retriever:MultimodalVectorRetriever",
        "ParentDocumentRetriever": "vorn_retrieval.retriever.parent_document_retriever:ParentDocumentRetriever",
        "PIIAwareRetriever": "vorn_retrieval.retriever.pii_aware_retriever:PIIAwareRetriever",
        "SorvaqWebRetriever": "vorn_retrieval.retriever.sorvaq_retriever:SorvaqWebRetriever",
        "BasicSQLRetriever": "vorn_retrieval.retriever.sql_retriever:BasicSQLRetriever",
        "VectorRetriever": "vorn_retrieval.retriever.vector_retriever_v2:VectorRetriever",
    },
    "vorn_retrieval.retriever.basic_sql_retriever_v2": {
        "BaseSQLRetriever": "vorn_retrieval.retriever.sql_retriever_v2:BaseSQLRetriever",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "format_sql_query": "vorn_retrieval.utils.sql_utils:format_sql_query",
        "BaseDataStore": "vorn_datastore.data_store.base:BaseDataStore",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "sqlglot": "sqlglot",
        "pglast": "pglast",
    },
    "vorn_retrieval.retriever.datastore_chunk_retriever": {
        "BaseRetriever": "vorn_retrieval.retriever.retriever:BaseRetriever",
        "Chunk": "vorn_core.schema:Chunk",
        "BaseDataStore": "vorn_datastore.data_store.base:BaseDataStore",
        "QueryOptions": "vorn_datastore.core.filters.schema:QueryOptions",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
    },
    "vorn_retrieval.retriever.ensemble_retriever_v2": {
        "math": "math",
        "DEFAULT_TOP_K": "vorn_datastore.constants:DEFAULT_TOP_K",
        "PARAM_TOP_K": "vorn_retrieval.constants:PARAM_TOP_K",
        "PARAM_THRESHOLD": "vorn_retrieval.constants:PARAM_THRESHOLD",
        "PARAM_QUERY_FILTER": "vorn_retrieval.constants:PARAM_QUERY_FILTER",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "BaseRetriever": "vorn_retrieval.retriever.retriever:BaseRetriever",
        "Fuseable": "vorn_retrieval.utils:Fuseable",
        "FuseableT": "vorn_retrieval.utils:FuseableT",
        "passthrough_fusion": "vorn_retrieval.utils:passthrough_fusion",
        "resolve_fusion_fn": "vorn_retrieval.utils:resolve_fusion_fn",
        "asyncio": "asyncio",
    },
    "vorn_retrieval.retriever.fulltext_retriever": {
        "DatastoreChunkRetriever": "vorn_retrieval.retriever.datastore_chunk_retriever:DatastoreChunkRetriever",
        "PARAM_QUERY": "vorn_retrieval.constants:PARAM_QUERY",
        "PARAM_FILTERS": "vorn_retrieval.constants:PARAM_FILTERS",
        "PARAM_OPTIONS": "vorn_retrieval.constants:PARAM_OPTIONS",
        "CapabilityType": "vorn_datastore.data_store.base:CapabilityType",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.retriever.graph_retriever": {
        "GraphitiGraphRAGRetriever": "vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever:GraphitiGraphRAGRetriever",
        "LightRAGRetriever": "vorn_retrieval.retriever.graph_retriever.light_rag_retriever:LightRAGRetriever",
        "LlamaIndexGraphRAGRetriever": "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever:LlamaIndexGraphRAGRetriever",
    },
    "vorn_retrieval.retriever.graph_retriever.constants": {
        "StrEnum": "enum:StrEnum",
    },
    "vorn_retrieval.retriever.graph_retriever.graph_rag_retriever": {
        "Component": "vorn_core.schema:Component",
        "ABC": "abc:ABC",
        "EventEmitter": "vorn_core.event:EventEmitter",
        "Chunk": "vorn_core.schema:Chunk",
        "main": "vorn_core.schema:main",
        "abstractmethod": "abc:abstractmethod",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
    },
    "vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever": {
        "EventEmitter": "vorn_core.event:EventEmitter",
        "Chunk": "vorn_core.schema:Chunk",
        "check_optional_packages": "vorn_core.utils.imports:check_optional_packages",
        "GraphitiGraphRAGDataStore": "vorn_datastore.graph_data_store.graphiti_graph_rag_data_store:GraphitiGraphRAGDataStore",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "GraphitiRetrieverConfig": "vorn_retrieval.retriever.graph_retriever.constants:GraphitiRetrieverConfig",
        "GraphitiRetrieverSeparators": "vorn_retrieval.retriever.graph_retriever.constants:GraphitiRetrieverSeparators",
        "ReturnType": "vorn_retrieval.retriever.graph_retriever.constants:ReturnType",
        "BaseGraphRAGRetriever": "vorn_retrieval.retriever.graph_retriever.graph_rag_retriever:BaseGraphRAGRetriever",
    },
    "vorn_retrieval.retriever.graph_retriever.light_rag_retriever": {
        "json_repair": "json_repair",
        "EventEmitter": "vorn_core.event:EventEmitter",
        "Chunk": "vorn_core.schema:Chunk",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "check_optional_packages": "vorn_core.utils.imports:check_optional_packages",
        "BaseLightRAGDataStore": "vorn_datastore.graph_data_store.light_rag_data_store:BaseLightRAGDataStore",
        "BaseModel": "pydantic:BaseModel",
        "LightRAGRetrievalSection": "vorn_retrieval.retriever.graph_retriever.constants:LightRAGRetrievalSection",
        "ReturnType": "vorn_retrieval.retriever.graph_retriever.constants:ReturnType",
        "BaseGraphRAGRetriever": "vorn_retrieval.retriever.graph_retriever.graph_rag_retriever:BaseGraphRAGRetriever",
    },
    "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever": {
        "EventEmitter": "vorn_core.event:EventEmitter",
        "Chunk": "vorn_core.schema:Chunk",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "check_optional_packages": "vorn_core.utils.imports:check_optional_packages",
        "LlamaIndexGraphRAGDataStore": "vorn_datastore.graph_data_store.llama_index_graph_rag_data_store:LlamaIndexGraphRAGDataStore",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "ReturnType": "vorn_retrieval.retriever.graph_retriever.constants:ReturnType",
        "BaseGraphRAGRetriever": "vorn_retrieval.retriever.graph_retriever.graph_rag_retriever:BaseGraphRAGRetriever",
        "clean_cypher_query": "vorn_retrieval.retriever.graph_retriever.util:clean_cypher_query",
    },
    "vorn_retrieval.retriever.graph_retriever.util": {
        "logging": "logging",
        "re": "re",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.retriever.hierarchical_retriever": {
        "Union": "typing:Union",
        "Literal": "typing:Literal",
        "StrEnum": "enum:StrEnum",
        "BaseModel": "pydantic:BaseModel",
        "ConfigDict": "pydantic:ConfigDict",
        "Field": "pydantic:Field",
        "SkipValidation": "pydantic:SkipValidation",
        "field_validator": "pydantic:field_validator",
        "model_validator": "pydantic:model_validator",
        "Chunk": "vorn_core.schema:Chunk",
        "in_": "vorn_datastore.core.filters:in_",
        "QueryFilter": "vorn_datastore.core.filters.schema:QueryFilter",
        "FilterCondition": "vorn_datastore.core.filters.schema:FilterCondition",
        "PARAM_TOP_K": "vorn_retrieval.constants:PARAM_TOP_K",
        "PARAM_THRESHOLD": "vorn_retrieval.constants:PARAM_THRESHOLD",
        "PARAM_QUERY_FILTER": "vorn_retrieval.constants:PARAM_QUERY_FILTER",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "BaseRetriever": "vorn_retrieval.retriever.retriever:BaseRetriever",
    },
    "vorn_retrieval.retriever.hybrid_retriever": {
        "DatastoreChunkRetriever": "vorn_retrieval.retriever.datastore_chunk_retriever:DatastoreChunkRetriever",
        "CapabilityType": "vorn_datastore.data_store.base:CapabilityType",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.retriever.multimodal_vector_retriever": {
        "CapabilityType": "vorn_datastore.data_store.base:CapabilityType",
        "EMContent": "vorn_inference.schema.type_alias:EMContent",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "VectorRetriever": "vorn_retrieval.retriever.vector_retriever_v2:VectorRetriever",
    },
    "vorn_retrieval.retriever.parent_document_retriever": {
        "BaseDataStore": "vorn_datastore.data_store.base:BaseDataStore",
        "CapabilityType": "vorn_datastore.data_store.base:CapabilityType",
        "in_": "vorn_datastore.core.filters:in_",
        "QueryOptions": "vorn_datastore.core.filters.schema:QueryOptions",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "VectorRetriever": "vorn_retrieval.retriever.vector_retriever_v2:VectorRetriever",
    },
    "vorn_retrieval.retriever.pii_aware_retriever": {
        "CapabilityType": "vorn_datastore.data_store.base:CapabilityType",
        "F": "vorn_datastore.core.filters.filter",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "DatastoreChunkRetriever": "vorn_retrieval.retriever.datastore_chunk_retriever:DatastoreChunkRetriever",
        "DEFAULT_WEIGHTS": "vorn_retrieval.retriever.pii_aware_utils:DEFAULT_WEIGHTS",
        "METADATA_ENTITIES_FIELD": "vorn_retrieval.retriever.pii_aware_utils:METADATA_ENTITIES_FIELD",
        "validate_weights": "vorn_retrieval.retriever.pii_aware_utils:validate_weights",
        "validate_retrieval_params": "vorn_retrieval.retriever.pii_aware_utils:validate_retrieval_params",
        "create_entity_filter": "vorn_retrieval.retriever.pii_aware_utils:create_entity_filter",
        "PII_DEFAULT_TOP_K": "vorn_retrieval.retriever.pii_aware_utils:DEFAULT_TOP_K",
        "BasePIIResolver": "vorn_retrieval.retriever.pii_resolver.base:BasePIIResolver",
        "weighted_reciprocal_rank": "vorn_retrieval.utils:weighted_reciprocal_rank",
        "asyncio": "asyncio",
        "ceil": "math:ceil",
        "TypeVar": "typing:TypeVar",
    },
    "vorn_retrieval.retriever.pii_aware_utils": {
        "F": "vorn_datastore.core.filters.filter",
        "FilterClause": "vorn_datastore.core.filters.schema:FilterClause",
        "NotSupportedException": "vorn_datastore.data_store.exceptions:NotSupportedException",
        "LoggerManager": "vorn_core.logging:LoggerManager",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "isclose": "math:isclose",
        "isfinite": "math:isfinite",
    },
    "vorn_retrieval.retriever.pii_resolver": {
        "AnonymizationResult": "vorn_retrieval.retriever.pii_resolver.base:AnonymizationResult",
        "MetadataPIIResolver": "vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver:MetadataPIIResolver",
    },
    "vorn_retrieval.retriever.pii_resolver.base": {
        "ABC": "abc:ABC",
        "abstractmethod": "abc:abstractmethod",
        "dataclass": "dataclasses:dataclass",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
    },
    "vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver": {
        "re": "re",
        "Chunk": "vorn_core.schema:Chunk",
        "AnonymizationResult": "vorn_retrieval.retriever.pii_resolver.base:AnonymizationResult",
        "BasePIIResolver": "vorn_retrieval.retriever.pii_resolver.base:BasePIIResolver",
    },
    "vorn_retrieval.retriever.retriever": {
        "TypeVar": "typing:TypeVar",
        "Generic": "typing:Generic",
        "Component": "vorn_core.schema:Component",
        "main": "vorn_core.schema:main",
        "abstractmethod": "abc:abstractmethod",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
        "asyncio": "asyncio",
    },
    "vorn_retrieval.retriever.sorvaq_retriever": {
        "WebSearchClient": "sorvaq_sdk.web.client:WebSearchClient",
        "GetWebSearchResultsRequest": "sorvaq_sdk.web.models:GetWebSearchResultsRequest",
        "GetWebSearchUrlsRequest": "sorvaq_sdk.web.models:GetWebSearchUrlsRequest",
        "GetWebSearchMapRequest": "sorvaq_sdk.web.models:GetWebSearchMapRequest",
        "GetWebPageRequest": "sorvaq_sdk.web.models:GetWebPageRequest",
        "GetWebPageSnippetsRequest": "sorvaq_sdk.web.models:GetWebPageSnippetsRequest",
        "GetWebPageKeypointsRequest": "sorvaq_sdk.web.models:GetWebPageKeypointsRequest",
        "Chunk": "vorn_core.schema:Chunk",
        "BaseRetriever": "vorn_retrieval.retriever.retriever:BaseRetriever",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "SORVAQ_DEFAULT_TOP_K": "vorn_retrieval.constants:SORVAQ_DEFAULT_TOP_K",
        "SORVAQ_DEFAULT_SNIPPET_COUNT": "vorn_retrieval.constants:SORVAQ_DEFAULT_SNIPPET_COUNT",
        "SORVAQ_DEFAULT_KEYPOINT_COUNT": "vorn_retrieval.constants:SORVAQ_DEFAULT_KEYPOINT_COUNT",
        "SORVAQ_DEFAULT_MAP_SIZE": "vorn_retrieval.constants:SORVAQ_DEFAULT_MAP_SIZE",
        "SorvaqResultType": "vorn_retrieval.constants:SorvaqResultType",
        "SorvaqSnippetStyle": "vorn_retrieval.constants:SorvaqSnippetStyle",
        "asyncio": "asyncio",
        "os": "os",
        "ip_address": "ipaddress:ip_address",
        "urlsplit": "urllib.parse:urlsplit",
    },
    "vorn_retrieval.retriever.sql_retriever": {
        "BasicSQLRetriever": "vorn_retrieval.retriever.sql_retriever.basic_sql_retriever:BasicSQLRetriever",
    },
    "vorn_retrieval.retriever.sql_retriever.basic_sql_retriever": {
        "format_sql_query": "vorn_retrieval.utils.sql_utils:format_sql_query",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "deprecated": "vorn_core.utils.imports:deprecated",
        "BaseSQLRetriever": "vorn_retrieval.retriever.sql_retriever.sql_retriever:BaseSQLRetriever",
        "LoggerManager": "vorn_core.utils:LoggerManager",
        "BaseSQLDataStore": "vorn_datastore.sql_data_store.sql_data_store:BaseSQLDataStore",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "sqlglot": "sqlglot",
        "pglast": "pglast",
    },
    "vorn_retrieval.retriever.sql_retriever.sql_retriever": {
        "deprecated": "vorn_core.utils.imports:deprecated",
        "Component": "vorn_core.schema:Component",
        "ABC": "abc:ABC",
        "BaseSQLDataStore": "vorn_datastore.sql_data_store.sql_data_store:BaseSQLDataStore",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "main": "vorn_core.schema:main",
        "abstractmethod": "abc:abstractmethod",
        "EventEmitter": "vorn_core.event:EventEmitter",
        "pd": "pandas",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
    },
    "vorn_retrieval.retriever.sql_retriever_v2": {
        "pd": "pandas",
        "BaseRetriever": "vorn_retrieval.retriever.retriever:BaseRetriever",
        "ABC": "abc:ABC",
        "BaseDataStore": "vorn_datastore.data_store.base:BaseDataStore",
        "LMRequestProcessor": "vorn_inference.request_processor:LMRequestProcessor",
        "overload": "typing:overload",
        "main": "vorn_core.schema:main",
        "abstractmethod": "abc:abstractmethod",
        "FilterClause": "vorn_datastore.core.filters.schema:FilterClause",
        "QueryFilter": "vorn_datastore.core.filters.schema:QueryFilter",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalNotImplementedError": "vorn_retrieval.exceptions:RetrievalNotImplementedError",
    },
    "vorn_retrieval.retriever.vector_retriever": {},
    "vorn_retrieval.retriever.vector_retriever.compatibility": {
        "InMemoryVectorDataStore": "vorn_datastore.vector_data_store.in_memory_vector_data_store:InMemoryVectorDataStore",
    },
    "vorn_retrieval.retriever.vector_retriever_v2": {
        "DatastoreChunkRetriever": "vorn_retrieval.retriever.datastore_chunk_retriever:DatastoreChunkRetriever",
        "CapabilityType": "vorn_datastore.data_store.base:CapabilityType",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
    "vorn_retrieval.schema": {
        "get_image_metadata": "vorn_retrieval.schema.media_utils:get_image_metadata",
        "get_media_metadata": "vorn_retrieval.schema.media_utils:get_media_metadata",
    },
    "vorn_retrieval.schema.media_utils": {
        "LoggerManager": "vorn_core.logging:LoggerManager",
        "Chunk": "vorn_core.schema:Chunk",
        "Media": "vorn_core.schema.multimodal:Media",
        "MediaType": "vorn_core.schema.multimodal:MediaType",
    },
    "vorn_retrieval.utils": {
        "FUSION_REGISTRY": "vorn_retrieval.utils.fusion:FUSION_REGISTRY",
        "FusionCallable": "vorn_retrieval.utils.fusion:FusionCallable",
        "concat_fusion": "vorn_retrieval.utils.fusion:concat_fusion",
        "passthrough_fusion": "vorn_retrieval.utils.fusion:passthrough_fusion",
        "resolve_fusion_fn": "vorn_retrieval.utils.fusion:resolve_fusion_fn",
        "rrf_fusion": "vorn_retrieval.utils.fusion:rrf_fusion",
        "Fuseable": "vorn_retrieval.utils.rank_fusion:Fuseable",
        "FuseableT": "vorn_retrieval.utils.rank_fusion:FuseableT",
        "weighted_reciprocal_rank": "vorn_retrieval.utils.rank_fusion:weighted_reciprocal_rank",
        "format_sql_query": "vorn_retrieval.utils.sql_utils:format_sql_query",
        "validate_query": "vorn_retrieval.utils.sql_utils:validate_query",
    },
    "vorn_retrieval.utils.dict_utils": {},
    "vorn_retrieval.utils.fusion": {
        "FuseableT": "vorn_retrieval.utils.rank_fusion:FuseableT",
        "weighted_reciprocal_rank": "vorn_retrieval.utils.rank_fusion:weighted_reciprocal_rank",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "RetrievalTypeError": "vorn_retrieval.exceptions:RetrievalTypeError",
        "Callable": "typing:Callable",
    },
    "vorn_retrieval.utils.rank_fusion": {
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
        "TypeVar": "typing:TypeVar",
        "Hashable": "collections.abc:Hashable",
        "Protocol": "typing:Protocol",
        "runtime_checkable": "typing:runtime_checkable",
    },
    "vorn_retrieval.utils.sql_utils": {
        "parse_one": "sqlglot:parse_one",
        "ParseError": "sqlglot.errors:ParseError",
        "RetrievalValueError": "vorn_retrieval.exceptions:RetrievalValueError",
    },
}


def resolve(origin):
    module_name, _, name = origin.partition(":")
    module = importlib.import_module(module_name)
    return getattr(module, name) if name else module


@pytest.mark.parametrize("module_name", list(BINDINGS))
def test_each_import_is_bound_to_its_origin(module_name):
    module = importlib.import_module(module_name)
    wrong = {
        name: origin
        for name, origin in BINDINGS[module_name].items()
        if name not in vars(module) or vars(module)[name] is not resolve(origin)
    }
    assert not wrong


def defined_here(module, value):
    if isinstance(value, types.ModuleType):  # a submodule the import system binds in its package
        return value.__name__.startswith(module.__name__ + ".")
    return getattr(value, "__module__", module.__name__) == module.__name__


@pytest.mark.parametrize("module_name", list(BINDINGS))
def test_nothing_else_comes_from_elsewhere(module_name):
    module = importlib.import_module(module_name)
    foreign = [
        name
        for name, value in vars(module).items()
        if not name.startswith("__")
        and (inspect.isclass(value) or inspect.isroutine(value) or isinstance(value, types.ModuleType))
        and not defined_here(module, value)
        and name not in BINDINGS[module_name]
    ]
    assert not foreign


def test_a_deleted_name_is_looked_up_in_the_builtins_then_missing(monkeypatch):
    import builtins

    from vorn_retrieval.utils import sql_utils

    monkeypatch.delattr(sql_utils, "ParseError")
    with pytest.raises(NameError, match="^name 'ParseError' is not defined$") as missing:
        sql_utils.validate_query("SELECT FROM WHERE")
    assert missing.value.name == "ParseError"
    monkeypatch.setattr(builtins, "ParseError", Exception, raising=False)
    with pytest.raises(RetrievalValueError):
        sql_utils.validate_query("SELECT FROM WHERE")


def test_a_module_loaded_while_no_watcher_is_free_reads_its_names_at_every_use():
    # CPython has a few dict watchers per interpreter. A module loaded while all are taken has an unwatched
    # namespace; a watcher taken later for another module must not make its reads cached.
    run = run_python(
        """
        import ctypes
        Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object)
        callback = Callback(lambda *event: 0)
        ctypes.pythonapi.PyDict_AddWatcher.argtypes = [Callback]
        taken = []
        while True:
            try:
                taken.append(ctypes.pythonapi.PyDict_AddWatcher(callback))
            except RuntimeError:
                break
        import vorn_retrieval.utils.sql_utils as sql_utils
        ctypes.pythonapi.PyDict_ClearWatcher(taken.pop())
        import vorn_retrieval.constants  # takes the free watcher for its own namespace
        for turn in range(3):
            sql_utils.parse_one = lambda query, dialect, turn=turn: print(turn)
            sql_utils.validate_query("SELECT 1")
        """
    )
    assert (run.returncode, run.stdout) == (0, "0\n1\n2\n"), run.stderr


def call_quietly(call):
    try:
        call()
    except Exception:
        pass


MEDIA_CHUNK = types.SimpleNamespace(get_media_metadata=lambda media_type: [])

# Globals a module defines and reads where it uses them, as its Python twin's functions read their globals: the
# module, the name, and a call that uses it.
OWN_GLOBALS = [
    ("vorn_retrieval.retriever.graph_retriever.util", "logger", lambda module: module.clean_cypher_query(1)),
    (
        "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever",
        "logger",
        lambda module: module.LlamaIndexGraphRAGRetriever._check_and_warn_deprecated_param(
            None, "llm", object(), object(), "lm_invoker", "lm_invoker=..."
        ),
    ),
    ("vorn_retrieval.schema.media_utils", "_logger", lambda module: module.get_image_metadata(MEDIA_CHUNK)),
    ("vorn_retrieval.utils.fusion", "FUSION_REGISTRY", lambda module: module.resolve_fusion_fn("rrf")),
    (
        "vorn_retrieval.reranker.jina_error_extractor",
        "JinaCompatExtractionStrategy",
        lambda module: module.JinaErrorTranslator(),
    ),
]


@pytest.mark.parametrize(("module_name", "name", "use"), OWN_GLOBALS, ids=[f"{m}.{n}" for m, n, _ in OWN_GLOBALS])
def test_a_patched_global_of_the_module_serves_the_next_call(module_name, name, use):
    module = importlib.import_module(module_name)
    with mock.patch(f"{module_name}.{name}") as patched:
        call_quietly(lambda: use(module))
    assert patched.mock_calls
    with mock.patch.dict(vars(module)):
        del vars(module)[name]
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
            use(module)
