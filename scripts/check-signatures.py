#!/usr/bin/env python3
"""Checks that every C++ function bound from a signature text names its parameters as the text does.

The bridge binds Python arguments to C++ parameters by position; when a function is made it checks their count
and where `*args` and `**kwargs` stand, but it cannot see C++ names. This check reads the sources as the compiler
does (libclang, with each file's own flags from the build's compile_commands.json), so a name means what it means
to C++: qualified names, namespaces, overloads, aliases, macros and templates resolve as they do in the build.

- A maker is any function that takes a `vorn::host::Body` and a text parameter named `signature`
  (`def_function`, `make_function`, `ClassBuilder::method`, ...). Every call of a maker, however it is reached
  (a member call through a pointer or a smart pointer, a `using`, a macro), is checked; a maker used any other
  way (its address taken, handed on as a value) is refused, since its calls could not be seen.
- The signature argument must be a compile-time constant text: a string literal, or a constant variable whose
  initializer is one (followed through further constants, `#define`s, parentheses, braces, `std::string_view`).
- The body argument must resolve to one function: named (qualified or not), through `&`, a `static_cast` that
  picks an overload, a constant alias (`constexpr auto init = shared::build;`, `= &impl;`), a template
  specialization (its template is compared), or a lambda (its call operator is compared).
- Every declaration of that function in the project's sources (its definition, a declaration above it) carries
  the text's names in the text's order: `*args` as `args`, `**kwargs` as `kwargs`, a trailing underscore allowed
  for a name C++ reserves or the code uses otherwise; a parameter left unnamed (it cannot be read) matches any name. No C++ default values:
  the bridge always passes every argument.
- A maker may hand its own `signature` and body parameters to another maker (the bridge's forwarding): its own
  callers are checked. In the bridge's test extension (a folder named `vorn_retrieval_testing`), a call on a
  line that says "unchecked signature" is left to the bridge's own check, which those calls test.
- A file that does not compile fails the check: what it would bind cannot be known.

Prints both lists for every function that differs and exits 1, so a reordered or renamed parameter fails the
build. Usage:

    check-signatures.py -p <build dir> [--root <source dir>] [-j N] [file ...]
    check-signatures.py -p <build dir> --stamp <file> --depfile <file> <file>   (one file, as the build runs it)

Without files, every file of the compile database below the source root (default: this repository's `src`) is
checked, in parallel.
"""
from __future__ import annotations

import argparse
import ctypes
import functools
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

UNCHECKED = "unchecked signature"
TESTING_FOLDER = "vorn_retrieval_testing"
BRIDGE = Path(__file__).resolve().parent.parent / "src" / "host"
BODY_TYPE = "vorn::host::Body"
TEXT_TYPES = ("basic_string_view", "basic_string")
MISMATCH_RULE = "a C++ parameter must carry the name of the Python parameter it receives, in the same order"

try:
    import clang.cindex as cindex
except ImportError:
    sys.exit("check-signatures: the clang bindings are missing; pip install -r scripts/requirements.txt")

Kind = cindex.CursorKind
# The bindings add headers of their own libc++ by default; the project builds against the compiler's libstdc++.
cindex.Config.libcxx_dir = None


@functools.cache
def evaluator():
    """libclang's constant evaluation, which the Python bindings do not expose."""
    lib = cindex.conf.lib
    lib.clang_Cursor_Evaluate.argtypes = [cindex.Cursor]
    lib.clang_Cursor_Evaluate.restype = ctypes.c_void_p
    lib.clang_EvalResult_getKind.argtypes = [ctypes.c_void_p]
    lib.clang_EvalResult_getKind.restype = ctypes.c_int
    lib.clang_EvalResult_getAsStr.argtypes = [ctypes.c_void_p]
    lib.clang_EvalResult_getAsStr.restype = ctypes.c_char_p
    lib.clang_EvalResult_dispose.argtypes = [ctypes.c_void_p]
    return lib


def literal_value(cursor) -> str | None:
    """The text of a string literal (concatenated, escapes and raw strings read as the compiler reads them)."""
    lib = evaluator()
    result = lib.clang_Cursor_Evaluate(cursor)
    if not result:
        return None
    try:
        if lib.clang_EvalResult_getKind(result) != 4:  # CXEval_StrLiteral
            return None
        return lib.clang_EvalResult_getAsStr(result).decode(errors="replace")
    finally:
        lib.clang_EvalResult_dispose(result)


# ---------------------------------------------------------------------------------------------------- the texts


def split_top_level(text: str) -> list[str]:
    """Splits at commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, []
    i = 0
    while i < len(text):
        c = text[i]
        current.append(c)
        if quote:
            if c == "\\" and i + 1 < len(text):
                current.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            current.pop()
            parts.append("".join(current).strip())
            current = []
        i += 1
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def python_names(signature: str) -> list[str]:
    inner = signature.strip()
    if not (inner.startswith("(") and inner.endswith(")")):
        raise ValueError(f"{signature!r} is not a parameter list")
    names = []
    for part in split_top_level(inner[1:-1]):
        if part in ("/", "*"):
            continue
        names.append(part.split("=", 1)[0].split(":", 1)[0].strip().lstrip("*"))
    return names


def same_names(expected: list[str], actual: list[str]) -> bool:
    return len(expected) == len(actual) and all(c in ("", p, p + "_") for p, c in zip(expected, actual))


def shown(names: list[str]) -> str:
    return "(" + ", ".join(name or "<unnamed>" for name in names) + ")"


# ------------------------------------------------------------------------------------------------ reading the AST


def expressions(cursor):
    return [child for child in cursor.get_children() if child.kind.is_expression()]


def where(cursor) -> str:
    location = cursor.location
    return f"{location.file.name if location.file else '<unknown>'}:{location.line}"


def bare_type(type_):
    type_ = type_.get_canonical()
    if type_.kind in (cindex.TypeKind.LVALUEREFERENCE, cindex.TypeKind.RVALUEREFERENCE):
        type_ = type_.get_pointee().get_canonical()
    return type_


def is_body_type(type_) -> bool:
    type_ = bare_type(type_)
    return type_.kind == cindex.TypeKind.RECORD and qualified_name(type_.get_declaration()) == BODY_TYPE


def is_text_type(type_) -> bool:
    type_ = bare_type(type_)
    if type_.kind == cindex.TypeKind.POINTER:
        return type_.get_pointee().kind in (cindex.TypeKind.CHAR_S, cindex.TypeKind.CHAR_U)
    return type_.kind == cindex.TypeKind.RECORD and type_.get_declaration().spelling in TEXT_TYPES


def qualified_name(cursor) -> str:
    names = []
    while cursor is not None and cursor.kind != Kind.TRANSLATION_UNIT:
        if cursor.spelling:
            names.append(cursor.spelling)
        cursor = cursor.semantic_parent
    return "::".join(reversed(names))


def parameters(function) -> list:
    if function.kind in (Kind.FUNCTION_TEMPLATE, Kind.LAMBDA_EXPR):
        return [child for child in function.get_children() if child.kind == Kind.PARM_DECL]
    return list(function.get_arguments())


@dataclass(frozen=True)
class Roles:
    """Where a maker takes its text and its body."""

    signature: int
    body: int


_roles: dict[str, Roles | None] = {}


def maker_roles(function) -> Roles | None:
    if function is None or function.kind not in (Kind.FUNCTION_DECL, Kind.CXX_METHOD, Kind.CONSTRUCTOR, Kind.FUNCTION_TEMPLATE):
        return None
    usr = function.get_usr()
    if usr not in _roles:
        signature = body = None
        for index, parameter in enumerate(parameters(function)):
            if body is None and is_body_type(parameter.type):
                body = index
            elif parameter.spelling == "signature" and is_text_type(parameter.type):
                signature = index
        _roles[usr] = Roles(signature, body) if signature is not None and body is not None else None
    return _roles[usr]


def is_const(variable) -> bool:
    type_ = variable.type
    if type_.kind in (cindex.TypeKind.CONSTANTARRAY, cindex.TypeKind.INCOMPLETEARRAY):
        return type_.get_array_element_type().is_const_qualified()
    return type_.is_const_qualified()


def initializer(variable):
    found = expressions(variable)
    return found[-1] if found else None


def single_expression(cursor):
    found = expressions(cursor)
    return found[0] if len(found) == 1 else None


@dataclass
class Refused:
    reason: str


@dataclass
class Parameter:
    """An argument that is a parameter of the function the call stands in."""

    cursor: object


def text_of(node, depth: int = 0):
    """The constant text an expression stands for, the parameter it forwards, or why it is neither."""
    if node is None or depth > 64:
        return Refused("not a compile-time constant text")
    kind = node.kind
    if kind == Kind.VAR_DECL:
        if not is_const(node):
            return Refused(f"{node.spelling} ({where(node)}) is not a constant, so its text may change")
        value = initializer(node)
        if value is None:
            return Refused(f"{node.spelling} ({where(node)}) has no initializer here")
        if value.kind == Kind.STRING_LITERAL:
            text = literal_value(node)
            return text if text is not None else Refused(f"the text of {node.spelling} cannot be read")
        return text_of(value, depth + 1)
    if kind == Kind.UNEXPOSED_EXPR:
        # An implicit conversion of a literal (array to pointer, to std::string_view): its value is the literal's.
        text = literal_value(node)
        if text is not None:
            return text
    if kind in (Kind.UNEXPOSED_EXPR, Kind.PAREN_EXPR, Kind.INIT_LIST_EXPR):
        return text_of(single_expression(node), depth + 1)
    if kind == Kind.CALL_EXPR and node.referenced is not None and node.referenced.kind == Kind.CONSTRUCTOR:
        arguments = list(node.get_arguments())
        if len(arguments) == 1:  # a text converted or copied as a whole
            return text_of(arguments[0], depth + 1)
    if kind == Kind.DECL_REF_EXPR and node.referenced is not None:
        if node.referenced.kind == Kind.PARM_DECL:
            return Parameter(node.referenced)
        if node.referenced.kind == Kind.VAR_DECL:
            return text_of(node.referenced, depth + 1)
    return Refused("not a compile-time constant text")


@dataclass
class Target:
    """The function a body argument resolves to."""

    cursor: object  # FUNCTION_DECL, CXX_METHOD or LAMBDA_EXPR


def same_function_type(pointer_type, function) -> bool:
    """Whether a cast's type is the function's own type (a cast that picks an overload, not one that lies)."""
    target = bare_type(pointer_type)
    if target.kind == cindex.TypeKind.POINTER:
        target = target.get_pointee().get_canonical()
    own = function.type.get_canonical()
    if target.kind not in (cindex.TypeKind.FUNCTIONPROTO, cindex.TypeKind.FUNCTIONNOPROTO):
        return False
    return target.get_result().spelling == own.get_result().spelling and [
        t.get_canonical().spelling for t in target.argument_types()
    ] == [t.get_canonical().spelling for t in own.argument_types()]


CASTS = (Kind.CXX_STATIC_CAST_EXPR, Kind.CSTYLE_CAST_EXPR, Kind.CXX_FUNCTIONAL_CAST_EXPR, Kind.CXX_CONST_CAST_EXPR)


def body_of(node, depth: int = 0):
    """The one function a body argument stands for, the parameter it forwards, or why it is neither."""
    if node is None or depth > 64:
        return Refused("it does not resolve to one function")
    kind = node.kind
    if kind in (Kind.UNEXPOSED_EXPR, Kind.PAREN_EXPR, Kind.UNARY_OPERATOR, Kind.INIT_LIST_EXPR):
        return body_of(single_expression(node), depth + 1)
    if kind in CASTS:
        found = body_of(single_expression(node), depth + 1)
        # `vr::Body(f)` constructs; any other cast must give the function its own type.
        if isinstance(found, Target) and found.cursor.kind != Kind.LAMBDA_EXPR and not is_body_type(node.type):
            if not same_function_type(node.type, found.cursor):
                return Refused(f"a cast gives {found.cursor.spelling} a type that is not its own")
        return found
    if kind == Kind.LAMBDA_EXPR:
        return Target(node)
    if kind == Kind.CALL_EXPR and node.referenced is not None:
        called = node.referenced
        arguments = list(node.get_arguments())
        if called.kind == Kind.CONSTRUCTOR and is_body_type(called.semantic_parent.type) and len(arguments) == 1:
            return body_of(arguments[0], depth + 1)
        if called.kind == Kind.CONVERSION_FUNCTION and not arguments:
            # A lambda turned into a function pointer: the lambda is the member call's object.
            member = next((child for child in node.get_children() if child.kind == Kind.MEMBER_REF_EXPR), None)
            found = body_of(single_expression(member) if member is not None else None, depth + 1)
            if isinstance(found, Target) and found.cursor.kind == Kind.LAMBDA_EXPR:
                return found
            return Refused("it converts an object that is not a lambda")
    if kind == Kind.DECL_REF_EXPR and node.referenced is not None:
        declared = node.referenced
        if declared.kind in (Kind.FUNCTION_DECL, Kind.CXX_METHOD):
            return Target(declared)
        if declared.kind == Kind.PARM_DECL:
            return Parameter(declared)
        if declared.kind == Kind.VAR_DECL:
            if not is_const(declared):
                return Refused(f"{declared.spelling} ({where(declared)}) is not a constant, so it may change")
            return body_of(initializer(declared), depth + 1)
    return Refused("it does not resolve to one function")


# --------------------------------------------------------------------------------------------- checking one file


def callee_of(call):
    """The name a call is made through: a function's name, or a member access."""
    callee = next(iter(call.get_children()), None)
    while callee is not None and callee.kind == Kind.UNEXPOSED_EXPR:
        callee = single_expression(callee)
    return callee


def overloads(cursor) -> list:
    lib = cindex.conf.lib
    return [lib.clang_getOverloadedDecl(cursor, i) for i in range(lib.clang_getNumOverloadedDecls(cursor))]


def called_name(callee) -> str:
    if callee.spelling:
        return callee.spelling
    words = [token.spelling for token in callee.get_tokens() if token.kind == cindex.TokenKind.IDENTIFIER]
    return words[-1] if words else ""


@functools.cache
def source_lines(name: str) -> list[str]:
    return Path(name).read_text().splitlines()


@dataclass(eq=False)
class FileCheck:
    path: Path
    root: Path
    problems: list[str] = field(default_factory=list)
    declarations: dict[str, list] = field(default_factory=dict)  # USR -> every declaration in the project's files
    maker_names: set = field(default_factory=set)
    maker_calls: list = field(default_factory=list)  # (call, callee)
    open_calls: list = field(default_factory=list)  # (call, callee) of calls a template leaves unresolved
    maker_uses: list = field(default_factory=list)  # references to a maker, other than as the callee of a call
    callees: set = field(default_factory=set)
    _places: dict = field(default_factory=dict)  # file name -> (walked, below the root)

    def place(self, cursor) -> tuple[bool, bool]:
        """Whether a cursor's file is walked (the project's, and the bridge's, whose makers a template may call by
        name) and whether it is checked (below the root)."""
        file = cursor.location.file
        if file is None:
            return False, False
        if file.name not in self._places:
            resolved = Path(file.name).resolve()
            checked = resolved.is_relative_to(self.root)
            self._places[file.name] = (checked or resolved.is_relative_to(BRIDGE), checked)
        return self._places[file.name]

    def collect(self, unit):
        """Walks what the project's files declare, not the headers of the standard library or nanobind."""
        pending = [child for child in unit.cursor.get_children() if self.place(child)[0]]
        while pending:
            cursor = pending.pop()
            pending.extend(cursor.get_children())
            kind = cursor.kind
            if kind in (Kind.FUNCTION_DECL, Kind.CXX_METHOD, Kind.FUNCTION_TEMPLATE, Kind.CONSTRUCTOR):
                if cursor.get_usr():
                    self.declarations.setdefault(cursor.get_usr(), []).append(cursor)
                if maker_roles(cursor) is not None:
                    self.maker_names.add(cursor.spelling)
            elif kind == Kind.CALL_EXPR:
                callee = callee_of(cursor)
                called = cursor.referenced
                if maker_roles(called) is not None:
                    self.maker_calls.append((cursor, callee))
                    if callee is not None:
                        self.callees.add(callee.hash)
                elif callee is not None and (
                    called is None
                    or (called.kind == Kind.OVERLOADED_DECL_REF and any(map(maker_roles, overloads(called))))
                ):
                    self.open_calls.append((cursor, callee))
            elif kind in (Kind.DECL_REF_EXPR, Kind.MEMBER_REF_EXPR) and maker_roles(cursor.referenced) is not None:
                self.maker_uses.append(cursor)

    def check(self, unit):
        self.collect(unit)
        # The walk meets them in no particular order; the report follows the source.
        self.maker_calls.sort(key=lambda found: (str(found[0].location.file), found[0].location.line,
                                                 found[0].location.column))
        for use in self.maker_uses:
            if use.hash not in self.callees and self.place(use)[1]:
                self.problems.append(
                    f"{where(use)}: {use.referenced.spelling} is taken as a value, not called, so what it is handed "
                    "cannot be checked"
                )
        for call, callee in self.open_calls:
            name = called_name(callee)
            if name in self.maker_names and self.place(call)[1]:
                self.problems.append(
                    f"{where(callee)}: {name} is called where what it is, or what it is handed, depends on a template "
                    "parameter, so what it binds cannot be checked; call it outside the template"
                )
        for call, callee in self.maker_calls:
            if self.place(call)[1]:
                self.check_call(call, callee)

    def unchecked(self, call) -> bool:
        file = call.location.file
        if file is None or TESTING_FOLDER not in Path(file.name).parts:
            return False
        lines = source_lines(file.name)
        return any(UNCHECKED in line for line in lines[call.extent.start.line - 1 : call.extent.end.line])

    def check_call(self, call, callee):
        maker = call.referenced
        roles = maker_roles(maker)
        arguments = list(call.get_arguments())
        at = where(callee if callee is not None else call)
        if len(arguments) <= max(roles.signature, roles.body):
            self.problems.append(f"{at}: the arguments of {maker.spelling} cannot be read")
            return
        if self.unchecked(call):
            return
        text = text_of(arguments[roles.signature])
        body = body_of(arguments[roles.body])
        if isinstance(text, Parameter) or isinstance(body, Parameter):
            self.check_forwarding(at, call, text, body)
            return
        if isinstance(text, Refused):
            self.problems.append(f"{at}: the signature handed to {maker.spelling} is {text.reason}")
            return
        if isinstance(body, Refused):
            self.problems.append(f"{at}: the body handed to {maker.spelling} with {text} is refused: {body.reason}")
            return
        try:
            expected = python_names(text)
        except ValueError as error:
            self.problems.append(f"{at}: {error}")
            return
        self.compare(at, text, expected, body.cursor)

    def check_forwarding(self, at, call, text, body):
        enclosing = None
        if isinstance(text, Parameter) and isinstance(body, Parameter):
            enclosing = text.cursor.semantic_parent
            roles = maker_roles(enclosing)
            own = parameters(enclosing) if roles is not None else []
            if (
                roles is not None
                and body.cursor.semantic_parent == enclosing
                and own[roles.signature] == text.cursor
                and own[roles.body] == body.cursor
            ):
                return  # a maker handing on what its caller gave it; its callers are checked
        self.problems.append(
            f"{at}: {call.referenced.spelling} is handed a parameter of the function around it; only a "
            "maker (a function taking a vorn::host::Body and its text as `signature`) may hand on its own "
            "signature and body, together"
        )

    def declarations_of(self, target):
        """Every declaration of the function in the project's files, definition first; None if it has none here."""
        function = target.cursor
        if function.kind == Kind.LAMBDA_EXPR:
            return [function]
        definition = function.get_definition()
        if definition is None:
            return None
        found = [definition]
        for declaration in self.declarations.get(definition.get_usr(), []):
            if declaration != definition and not declaration.is_definition():
                found.append(declaration)
        return found

    def compare(self, at, text, expected, function):
        name = "a lambda" if function.kind == Kind.LAMBDA_EXPR else qualified_name(function)
        declarations = self.declarations_of(Target(function))
        if declarations is None:
            self.problems.append(
                f"{at}: {name} is handed over with {text}, but its definition is not in this file or a header it "
                "includes, so its parameter names cannot be checked"
            )
            return
        for declaration in declarations:
            own = parameters(declaration)
            names = [parameter.spelling for parameter in own]
            what = "defined" if declaration.is_definition() or declaration.kind == Kind.LAMBDA_EXPR else "declared"
            if not same_names(expected, names):
                self.problems.append(
                    f"{at}: {name} is handed over with the signature {text}, but is {what} at {where(declaration)} "
                    f"with the C++ parameters {shown(names)}: {MISMATCH_RULE}"
                )
            for parameter in own:
                if expressions(parameter):
                    self.problems.append(
                        f"{where(parameter)}: {name} gives {parameter.spelling or 'a parameter'} a C++ default "
                        "value, but the bridge always passes every argument"
                    )


# ------------------------------------------------------------------------------------------------- compile flags


@functools.cache
def gcc_install_dir(compiler: str) -> str | None:
    """Where the compiler's own headers live, so libclang reads the same standard library the build uses."""
    try:
        shown = subprocess.run([compiler, "-print-search-dirs"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in shown.splitlines():
        if line.startswith("install:"):
            return line.split(":", 1)[1].strip()
    return None


def clang_arguments(entry: dict) -> list[str]:
    """The compile command's flags, without the compiler, the output and the file."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    compiler, words = words[0], words[1:]
    kept, skip = [], False
    source = Path(entry["directory"], entry["file"]).resolve()
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word in ("-c", "-MD", "-MMD") or (not word.startswith("-") and Path(entry["directory"], word).resolve() == source):
            continue
        else:
            kept.append(word)
    extra = ["-w", "-ferror-limit=0"]  # warnings are the compiler's business; every error is reported
    if "clang" not in Path(compiler).name:
        install = gcc_install_dir(compiler)
        if install:
            extra.append(f"--gcc-install-dir={install}")
    return kept + extra


def load_database(build: Path) -> dict[Path, dict]:
    database = build / "compile_commands.json"
    if not database.is_file():
        sys.exit(
            f"check-signatures: {database} does not exist; configure the build with "
            "CMAKE_EXPORT_COMPILE_COMMANDS=ON (the project's CMakeLists.txt does)"
        )
    entries: dict[Path, dict] = {}
    for entry in json.loads(database.read_text()):
        entries.setdefault(Path(entry["directory"], entry["file"]).resolve(), entry)
    return entries


def check_file(path: Path, entry: dict, root: Path) -> tuple[list[str], list[str]]:
    """The problems of one file, and every file its reading included."""
    arguments = clang_arguments(entry)
    index = cindex.Index.create()
    unit = index.parse(str(path), args=arguments, options=cindex.TranslationUnit.PARSE_NONE)
    included = sorted({str(Path(include.include.name).resolve()) for include in unit.get_includes()})
    errors = [d for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error]
    if errors:
        shown_errors = [f"{d.location.file.name if d.location.file else path}:{d.location.line}: {d.spelling}" for d in errors[:10]]
        return [f"{path}: does not compile as libclang reads it, so what it binds cannot be checked:"] + [
            "    " + line for line in shown_errors
        ], included
    check = FileCheck(path, root)
    check.check(unit)
    return sorted(set(check.problems), key=check.problems.index), included


def write_depfile(depfile: Path, stamp: Path, inputs: list[str]):
    escaped = " ".join(name.replace(" ", "\\ ") for name in inputs)
    depfile.write_text(f"{stamp}: {escaped}\n")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("-p", dest="build", required=True, type=Path, help="build folder with compile_commands.json")
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent / "src")
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count())
    parser.add_argument("--stamp", type=Path, help="touched when the file passes")
    parser.add_argument("--depfile", type=Path, help="written with every file the check read")
    parser.add_argument("files", nargs="*", type=Path)
    options = parser.parse_args(argv)
    root = options.root.resolve()
    database = load_database(options.build)
    if options.files:
        files = [path.resolve() for path in options.files]
        missing = [str(path) for path in files if path not in database]
        if missing:
            print(f"check-signatures: not in {options.build}/compile_commands.json: {', '.join(missing)}", file=sys.stderr)
            return 1
    else:
        files = sorted(path for path in database if path.is_relative_to(root))
    if (options.stamp or options.depfile) and len(files) != 1:
        parser.error("--stamp and --depfile check one file")
    if len(files) > 1 and options.jobs > 1:
        with ProcessPoolExecutor(min(options.jobs, len(files))) as pool:
            results = list(pool.map(check_file, files, [database[f] for f in files], [root] * len(files)))
    else:
        results = [check_file(f, database[f], root) for f in files]
    problems = []
    for found, _ in results:
        problems += [problem for problem in found if problem not in problems]
    for problem in problems:
        print(problem, file=sys.stderr)
    if options.depfile:
        write_depfile(options.depfile, options.stamp or options.depfile, [str(files[0])] + results[0][1])
    if problems:
        return 1
    if options.stamp:
        options.stamp.parent.mkdir(parents=True, exist_ok=True)
        options.stamp.touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
