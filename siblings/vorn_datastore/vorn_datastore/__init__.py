"""Data stores for retrieval: in-memory search, SQL over SQLite, graph stores."""
