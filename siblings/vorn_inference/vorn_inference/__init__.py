"""Model components, invokers and records, with scripted models and hash embeddings that run offline."""
