"""Strategies that turn a provider's raw error into a typed provider error."""
