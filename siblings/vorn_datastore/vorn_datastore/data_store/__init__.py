"""Data store bases, capabilities and the in-memory store."""
