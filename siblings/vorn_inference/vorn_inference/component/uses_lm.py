"""Marker base of components driven by a language-model request processor."""

from vorn_core.schema import Component


class UsesLM(Component):
    pass
