"""The older vector-store family, kept for filter translation."""
