"""Web search: request records and the HTTP client."""
