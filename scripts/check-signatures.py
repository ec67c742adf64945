#!/usr/bin/env python3
"""Checks that every C++ function bound from a signature text names its parameters as the text does.

The bridge binds Python arguments to C++ parameters by position; when a function is made it checks their count
and where `*args` and `**kwargs` stand, but it cannot see C++ names. This build step reads the sources instead:

- a signature text is written `constexpr const char *<name>_signature = "(...)";` (any other way to write a
  `*_signature` constant is refused, since it would not be read) and stands right above the function it
  describes: a definition, or `constexpr auto <name> = <function>;` for a body defined elsewhere;
- that function's parameters carry the text's names in the text's order (`*args` as `args`, `**kwargs` as
  `kwargs`, a trailing underscore allowed for a name C++ reserves; a parameter left unnamed is never read), with no
  C++ default value;
- every function handed to the bridge (`def_function`, `make_function`, a class builder's `.method`) is handed by
  its name with such a constant, and is the function the constant describes. A text handed any other way (a
  literal, a variable, a lambda, an address) is refused, and so is a maker reached other than by a call (a macro
  standing for it, its address); except where the bridge forwards its own `signature` and `body`, and on a line
  that says "unchecked signature" (the bridge's tests of its own check).

Prints both lists for every function that differs and exits 1, so a reordered or renamed parameter fails the
build. Usage: check-signatures.py <source folder or file>...
"""
import re
import sys
from pathlib import Path

# The text is literals, or the text of a constant written above it in the same file.
SIGNATURE = re.compile(
    r'constexpr\s+const\s+char\s*\*\s*(?:const\s+)?(\w+_signature)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+|\w+_signature)\s*;'
)
# Anything that gives a `*_signature` name a value: each must be a SIGNATURE.
SIGNATURE_DEFINED = re.compile(r"\b(\w+_signature)\s*(?:\[[^\]]*\]\s*)?(?:=(?!=)|\{)")
# The first function defined after a signature text: a name, its parameter list, then its body.
DEFINITION = re.compile(r'(\w+)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# `constexpr auto <name> = <function>;`: a body defined elsewhere (a template instantiated for this module).
ALIAS = re.compile(r'\s*constexpr\s+auto\s+(\w+)\s*=\s*([\w:]+(?:<[^;]*>)?)\s*;')
# A signature text handed on, and the function handed right after it.
HANDED = re.compile(r'\b(\w+_signature)\s*,\s*([\w:]+(?:<[^,()]*>)?)')
# The bridge's calls that take a signature text, and the positions of the text and of the function.
MAKERS = {"def_function": (2, 3), "make_function": (3, 4), "method": (1, 2)}
MAKER_CALL = re.compile(r"(?:(\.)\s*(method)|(?<![\w.])((?:\w+::)*)(def_function|make_function))\s*\(")
MAKER_NAME = re.compile(r"(?<![\w.])(?:\w+::)*(def_function|make_function)\b|&\s*(?:\w+::)*ClassBuilder::(method)\b")
NOT_A_TYPE = {"return", "co_return", "co_await", "else", "case", "throw"}
KEYWORDS_LEFT_OUT = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "VORN_MODULE"}
HANDED_NAME = re.compile(r"(?:\w+::)*(\w+)(?:<[^<>]*>)?")
CONSTANT_NAME = re.compile(r"(?:\w+::)*(\w+_signature)")
UNCHECKED = "unchecked signature"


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


def balanced(text: str, start: int) -> int:
    """The position just past the parenthesis that closes the one before `start`, quotes skipped; -1 if none."""
    depth, quote, i = 1, None, start
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return -1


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


def has_defaults(parameters: str) -> bool:
    return any("=" in part for part in split_top_level(parameters))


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


def line_of(text: str, position: int) -> int:
    return text.count("\n", 0, position) + 1


def mismatch(where: str, name: str, signature: str, parameters: str) -> str:
    shown = ", ".join(c or "<unnamed>" for c in cpp_names(parameters))
    return (
        f"{where}: {name} has the signature {signature} but the C++ parameters ({shown}): a C++ parameter must "
        "carry the name of the Python parameter it receives, in the same order"
    )


def describe(path: Path, text: str, shared: dict[str, list[str]]) -> tuple[dict[str, str], list[str]]:
    """The function each signature text of a file describes, and what is wrong with the texts and their functions."""
    problems = []
    described: dict[str, str] = {}  # signature constant -> the function it stands above
    texts: dict[str, str] = {}  # signature constant -> its text
    written = set()
    local = definitions(text)
    signatures: dict[str, str] = {}
    for found in SIGNATURE.finditer(text):
        constant = found.group(1)
        written.add(found.start(1))
        where = f"{path}:{line_of(text, found.start())}"
        if found.group(2).startswith('"'):
            signature = "".join(LITERAL.findall(found.group(2)))
        elif found.group(2) in signatures:
            signature = signatures[found.group(2)]
        else:
            problems.append(f"{where}: {constant} is the text of {found.group(2)}, which no text above it defines")
            continue
        signatures[constant] = signature
        following = text[found.end() :]
        alias = ALIAS.match(following)
        definition = None if alias else DEFINITION.search(following)
        if alias:
            # Every body the name may stand for must match: the same name in two places is no way out.
            name, target = alias.group(1), unqualified(alias.group(2))
            candidates = local.get(target) or shared.get(target) or []
        elif definition and not re.search(r"[;{}]", following[: definition.start()]):
            name, candidates = definition.group(1), [definition.group(2)]
        else:
            name, candidates = None, []
        if name is None or name in KEYWORDS_LEFT_OUT or not candidates:
            problems.append(f"{where}: {constant} does not stand right above the function it describes")
            continue
        if name.isupper():
            problems.append(f"{where}: {constant} stands above a macro, whose parameters cannot be read here")
            continue
        described[constant], texts[constant] = name, signature
        expected = python_names(signature)
        for parameters in candidates:
            if has_defaults(parameters):
                problems.append(f"{where}: {name} gives a C++ default value to a parameter the bridge always passes")
            elif not same_names(expected, cpp_names(parameters)):
                problems.append(mismatch(where, name, signature, parameters))
    for found in SIGNATURE_DEFINED.finditer(text):
        if found.start(1) not in written:
            problems.append(
                f"{path}:{line_of(text, found.start())}: {found.group(1)} is not written as "
                f'`constexpr const char *{found.group(1)} = "(...)";`, so its function cannot be checked'
            )
    # A function handed by a name that two definitions in the file carry (overloads, or one in another namespace)
    # may be either: both must match.
    for constant, name in described.items():
        for parameters in local.get(name, []):
            if not has_defaults(parameters) and not same_names(python_names(texts[constant]), cpp_names(parameters)):
                problems.append(mismatch(f"{path}", name, texts[constant], parameters) + " (a second definition)")
    return described, problems


def maker_calls(text: str):
    """(start, end, maker, arguments) of each call of the bridge that takes a signature text."""
    for found in MAKER_CALL.finditer(text):
        maker = found.group(2) or found.group(4)
        if not found.group(1) and not found.group(3):
            before = re.search(r"([\w&*>]+)\s*$", text[: found.start()])
            if before and before.group(1) not in NOT_A_TYPE:
                continue  # a declaration or definition of the maker itself
        end = balanced(text, found.end())
        arguments = split_top_level(text[found.end() : end - 1]) if end > 0 else []
        yield found.start(), end, maker, arguments


def check_handed(path: Path, text: str, source_lines: list[str], described: dict[str, str],
                 elsewhere: dict[str, list[str]]) -> list[str]:
    problems = []
    in_bridge = path.parent.name == "host"

    def owner(constant: str) -> list[str]:
        return [described[constant]] if constant in described else elsewhere.get(constant, [])

    for start, end, maker, arguments in maker_calls(text):
        line = line_of(text, start)
        where = f"{path}:{line}"
        text_at, function_at = MAKERS[maker]
        if len(arguments) <= function_at:
            problems.append(f"{where}: the arguments of {maker} cannot be read here")
            continue
        constant, function = arguments[text_at], arguments[function_at]
        if in_bridge and (constant, function) == ("signature", "body"):
            continue  # the bridge forwarding what its caller handed it
        call_lines = source_lines[line - 1 : line_of(text, end)]
        if any(UNCHECKED in call_line for call_line in call_lines):
            continue
        named_constant = CONSTANT_NAME.fullmatch(constant)
        named_function = HANDED_NAME.fullmatch(function)
        if not named_constant:
            problems.append(f"{where}: {maker} is handed the signature {constant}, not a `*_signature` constant")
            continue
        if not named_function:
            problems.append(f"{where}: {maker} is handed {function}, not a function by its name")
            continue
        owners = owner(named_constant.group(1))
        if not owners:
            problems.append(f"{where}: {named_constant.group(1)} describes no function")
        elif any(named_function.group(1) != name for name in owners):
            problems.append(
                f"{where}: {named_function.group(1)} is handed over with {named_constant.group(1)}, which "
                f"describes {' and '.join(sorted(set(owners)))}"
            )
    # A maker reached any other way than by a call (a macro standing for it, its address) hides what it is handed.
    for found in MAKER_NAME.finditer(text):
        after, before = text[found.end() :].lstrip(), text[: found.start()]
        where, maker = f"{path}:{line_of(text, found.start())}", found.group(1) or found.group(2)
        if re.search(r"#\s*define\b[^\n]*$", before):
            problems.append(f"{where}: a macro stands for {maker}")
        elif not after.startswith("(") and not re.search(r"\busing\s+(?:\w+::)*$", before):
            problems.append(f"{where}: {maker} is taken as a value, not called")
    for handed in HANDED.finditer(text):
        constant, function = handed.group(1), unqualified(handed.group(2))
        if constant in described and function != described[constant]:
            where = f"{path}:{line_of(text, handed.start())}"
            problems.append(f"{where}: {function} is handed over with {constant}, which describes {described[constant]}")
    return sorted(set(problems), key=problems.index)


def sources(paths: list[str]) -> list[Path]:
    found = []
    for name in paths:
        path = Path(name)
        found += sorted(p for p in path.rglob("*") if p.suffix in (".cpp", ".hpp")) if path.is_dir() else [path]
    return found


def main(paths: list[str]) -> int:
    files = sources(paths)
    texts = {path: strip_comments(path.read_text()) for path in files}
    shared: dict[str, list[str]] = {}  # what a `constexpr auto` may name: bodies defined in other files
    for text in texts.values():
        for name, lists in definitions(text).items():
            shared.setdefault(name, []).extend(lists)
    problems = []
    described_by_file = {}
    for path, text in texts.items():
        described_by_file[path], found = describe(path, text, shared)
        problems += found
    for path, text in texts.items():
        # A constant described in another file (a family's header) names the function described there.
        elsewhere: dict[str, list[str]] = {}
        for other, described in described_by_file.items():
            if other != path:
                for constant, name in described.items():
                    elsewhere.setdefault(constant, []).append(name)
        problems += check_handed(path, text, path.read_text().splitlines(), described_by_file[path], elsewhere)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
