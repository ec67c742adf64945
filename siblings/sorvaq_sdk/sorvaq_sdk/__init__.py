"""Client of the Sorvaq web search service."""
