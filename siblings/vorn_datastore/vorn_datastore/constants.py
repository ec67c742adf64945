"""Store-wide defaults."""

# The result count of a search whose options give no limit.
DEFAULT_TOP_K = 20
