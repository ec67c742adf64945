import logging
import re

REMOVE_BACKTICKS_PATTERN: re.Pattern[str]
NORMALIZE_WHITESPACE_PATTERN: re.Pattern[str]
REMOVE_CYPHER_PREFIX_PATTERN: re.Pattern[str]
CYPHER_KEYWORDS_PATTERN: re.Pattern[str]
FIX_FORMATTING_PATTERN: re.Pattern[str]
logger: logging.Logger

def clean_cypher_query(query: str) -> str: ...
