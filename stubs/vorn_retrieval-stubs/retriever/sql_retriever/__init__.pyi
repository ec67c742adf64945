from vorn_retrieval.retriever.sql_retriever.basic_sql_retriever import BasicSQLRetriever as BasicSQLRetriever

__all__ = ["BasicSQLRetriever"]
