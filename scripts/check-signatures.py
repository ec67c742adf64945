#!/usr/bin/env python3
"""Checks that every C++ function bound from a signature text names its parameters as the text does.

The bridge binds Python arguments to C++ parameters by position; when a function is made it checks their count
and where `*args` and `**kwargs` stand, but it cannot see C++ names. This build step reads the sources instead:

- a signature text (`constexpr const char *<name>_signature = "(...)";`) stands right above the function it
  describes: a definition, or `constexpr auto <name> = <function>;` for a body defined elsewhere;
- that function's parameters carry the text's names in the text's order (`*args` as `args`, `**kwargs` as
  `kwargs`, a trailing underscore allowed for a name C++ reserves; a parameter left unnamed is never read);
- wherever the text is handed to the bridge, the function handed beside it is the one it describes.

Prints both lists for every function that differs and exits 1, so a reordered or renamed parameter fails the
build. Usage: check-signatures.py <source folder or file>...
"""
import re
import sys
from pathlib import Path

SIGNATURE = re.compile(r'constexpr\s+const\s+char\s*\*\s*(?:const\s+)?(\w+_signature)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);')
# The first function defined after a signature text: a name, its parameter list, then its body.
DEFINITION = re.compile(r'(\w+)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# `constexpr auto <name> = <function>;`: a body defined elsewhere (a template instantiated for this module).
ALIAS = re.compile(r'\s*constexpr\s+auto\s+(\w+)\s*=\s*([\w:]+(?:<[^;]*>)?)\s*;')
# A signature text handed to the bridge, and the function handed right after it.
HANDED = re.compile(r'\b(\w+_signature)\s*,\s*([\w:]+(?:<[^,()]*>)?)')
KEYWORDS_LEFT_OUT = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "VORN_MODULE"}


def strip_comments(source: str) -> str:
    """Blanks out comments (keeping line numbers), leaving string literals alone."""
    out, i, n = [], 0, len(source)
    while i < n:
        c = source[i]
        if c in "\"'":  # a string or character literal, escapes included
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            out.append(source[i : j + 1])
            i = j + 1
        elif source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * source.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_top_level(text: str) -> list[str]:
    """Splits at commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, []
    i = 0
    while i < len(text):
        c = text[i]
        if quote:
            current.append(c)
            if c == "\\":
                current.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            current.append(c)
        elif c in "([{<":
            depth += 1
            current.append(c)
        elif c in ")]}>":
            depth -= 1
            current.append(c)
        elif c == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def python_names(signature: str) -> list[str]:
    inner = signature.strip()
    if not (inner.startswith("(") and inner.endswith(")")):
        raise ValueError(f"not a parameter list: {signature}")
    names = []
    for part in split_top_level(inner[1:-1]):
        if part in ("/", "*"):
            continue
        names.append(part.split("=", 1)[0].split(":", 1)[0].strip().lstrip("*"))
    return names


def cpp_names(parameters: str) -> list[str | None]:
    """The parameters' names in order; None for one left unnamed."""
    names = []
    for part in split_top_level(parameters):
        declaration = re.sub(r"\[\[[^\]]*\]\]", "", part.split("=", 1)[0]).strip()
        if not declaration or declaration == "void":
            continue
        tokens = re.findall(r"[A-Za-z_]\w*|::|<[^<>]*>|[&*]", declaration)
        # A lone type (`nb::handle`, `nb::handle &`, `std::vector<nb::object>`) leaves the parameter unnamed.
        named = len(tokens) >= 2 and re.fullmatch(r"[A-Za-z_]\w*", tokens[-1]) and tokens[-2] != "::"
        names.append(tokens[-1] if named and tokens[-1] not in ("const", "volatile") else None)
    return names


def same_names(expected: list[str], actual: list[str | None]) -> bool:
    return len(expected) == len(actual) and all(c is None or c in (p, p + "_") for p, c in zip(expected, actual))


def definitions(text: str) -> dict[str, list[str]]:
    """Parameter lists of the functions (and function templates) a text defines, by name."""
    found: dict[str, list[str]] = {}
    for match in DEFINITION.finditer(text):
        if match.group(1) not in KEYWORDS_LEFT_OUT:
            found.setdefault(match.group(1), []).append(match.group(2))
    return found


def unqualified(name: str) -> str:
    return re.sub(r"<.*>$", "", name).split("::")[-1]


def check_source(path: Path, source: str, shared: dict[str, list[str]]) -> list[str]:
    text = strip_comments(source)
    problems = []
    described: dict[str, str] = {}  # signature constant -> the function it stands above
    for found in SIGNATURE.finditer(text):
        constant = found.group(1)
        signature = "".join(LITERAL.findall(found.group(2)))
        where = f"{path}:{text.count(chr(10), 0, found.start()) + 1}"
        following = text[found.end():]
        alias = ALIAS.match(following)
        definition = None if alias else DEFINITION.search(following)
        if alias:
            name, target = alias.group(1), unqualified(alias.group(2))
            candidates = definitions(text).get(target) or shared.get(target) or []
        elif definition and not re.search(r";\s*$", following[: definition.start()].strip()[-1:] or ""):
            name, candidates = definition.group(1), [definition.group(2)]
        else:
            name, candidates = None, []
        if name is None or name in KEYWORDS_LEFT_OUT or not candidates:
            problems.append(f"{where}: {constant} does not stand right above the function it describes")
            continue
        described[constant] = name
        expected = python_names(signature)
        if not any(same_names(expected, cpp_names(parameters)) for parameters in candidates):
            shown = ", ".join(c or "<unnamed>" for c in cpp_names(candidates[0]))
            problems.append(
                f"{where}: {name} has the signature {signature} but the C++ parameters ({shown}): a C++ "
                "parameter must carry the name of the Python parameter it receives, in the same order"
            )
    for handed in HANDED.finditer(text):
        constant, function = handed.group(1), unqualified(handed.group(2))
        if constant in described and function != described[constant]:
            where = f"{path}:{text.count(chr(10), 0, handed.start()) + 1}"
            problems.append(f"{where}: {function} is handed over with {constant}, which describes {described[constant]}")
    return problems


def sources(paths: list[str]) -> list[Path]:
    found = []
    for name in paths:
        path = Path(name)
        found += sorted(p for p in path.rglob("*") if p.suffix in (".cpp", ".hpp")) if path.is_dir() else [path]
    return found


def main(paths: list[str]) -> int:
    files = sources(paths)
    texts = {path: path.read_text() for path in files}
    shared: dict[str, list[str]] = {}  # what a `constexpr auto` may name: bodies defined in other files
    for path, source in texts.items():
        for name, lists in definitions(strip_comments(source)).items():
            shared.setdefault(name, []).extend(lists)
    problems = []
    for path, source in texts.items():
        problems += check_source(path, source, shared)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
