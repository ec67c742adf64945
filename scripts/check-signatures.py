#!/usr/bin/env python3
"""Checks that every C++ function bound from a signature text names its parameters as the text does, and that no
variable of static or thread storage owns Python references.

The bridge binds Python arguments to C++ parameters by position; when a function is made it checks their count
and where `*args` and `**kwargs` stand, but it cannot see C++ names. This check reads the sources as the compiler
does (libclang, with each file's own flags from the build's compile_commands.json), so a name means what it means
to C++: qualified names, namespaces, overloads, aliases, macros and templates resolve as they do in the build.

- The project's files are checked: those below the source root, and any other that is neither a system header nor
  found in a library's include folder (a helper included by a relative path from elsewhere is no way around it).
- A maker is any function that takes a `vorn::host::Body` and a text parameter named `signature`
  (`def_function`, `make_function`, `ClassBuilder::method`, ...). Every call of a maker, however it is reached
  (a member call through a pointer or a smart pointer, a `using`, a macro, an object's `operator()`), is checked;
  a maker used any other way (its address taken, handed on as a value) is refused, since its calls could not be
  seen.
- The signature argument must be a compile-time constant text: a string literal, or a constant variable whose
  initializer is one (followed through further constants, references, `#define`s, parentheses, braces,
  `std::string_view`, `"..."sv`, a declaration whose definition comes further down).
- The body argument must resolve to one function: named (qualified or not), through `&`, a `static_cast` that
  picks an overload, a constant alias (`constexpr auto init = shared::build;`, `= &impl;`, `&init = impl;`), a
  template specialization (as instantiated: a parameter pack repeats one name for each of its parameters), or a
  lambda (its call operator is compared).
- Every declaration of that function in the project's sources (its definition, a declaration above it) carries
  the text's names in the text's order: `*args` as `args`, `**kwargs` as `kwargs`, a trailing underscore allowed
  for a name C++ reserves or the code uses otherwise; a parameter left unnamed (it cannot be read) matches any
  name. No C++ default values: the bridge always passes every argument. A body that the source defines inline or
  as a template, visible to other sources, fails: another source may define one of the same name with other
  names, and the link keeps one of the two for both (an anonymous namespace, or a header, makes it one function).
- A maker may hand its own `signature` and body parameters, declared const (so what it hands on is what it was
  given), to another maker (the bridge's forwarding): its own callers are checked. In the bridge's test extension
  (sources in the root's `vorn_retrieval_testing` folder), a call on a line that says "unchecked signature" is left
  to the bridge's own check, which those calls test.
- A variable of static or thread storage whose type owns Python references (an `nb::object` or kin, an array,
  standard container or class holding one, a class whose destructor lets go of a raw reference) fails: exit()
  destroys it after the interpreter, while a thread held at exit never finishes its call. A pointer, a reference
  and the bridge's holders (`vr::Leaked`, `vr::SharedStore`) destroy nothing.
- A file that does not compile fails the check: what it would bind cannot be known. A file compiled with several
  commands (a source of both extensions) is read with each.
- libclang is clang; the build's compiler may be gcc, which defines other macros (`__clang__`, `__GNUC__`) and
  answers `__has_builtin` and `__has_include` its own way. Its own preprocessor says which lines of the project's
  files it compiles (-fdirectives-only), and a line one of them compiles and the other skips fails the check.

Prints both lists for every function that differs and exits 1, so a reordered or renamed parameter fails the
build. Usage:

    check-signatures.py -p <build dir> [--root <source dir>] [-j N] [file ...]
    check-signatures.py -p <build dir> --split <folder>             (each source's commands in a file of its own)
    check-signatures.py --commands <file> --stamp <file> --depfile <file> <file>   (one file, as the build runs it)

Without files, every file of the compile database below the source root (default: this repository's `src`) is
checked, in parallel.
"""
from __future__ import annotations

import argparse
import ctypes
import functools
import itertools
import json
import os
import re
import shlex
import subprocess
import sys
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

UNCHECKED = "unchecked signature"
TESTING_FOLDER = "vorn_retrieval_testing"
REPOSITORY = Path(__file__).resolve().parent.parent
BRIDGE = REPOSITORY / "src" / "host"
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


class SkippedRanges(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint), ("ranges", ctypes.POINTER(cindex.SourceRange))]


@functools.cache
def native():
    """libclang, with what the Python bindings do not expose declared: constant evaluation and skipped ranges."""
    lib = cindex.conf.lib
    lib.clang_Cursor_Evaluate.argtypes = [cindex.Cursor]
    lib.clang_Cursor_Evaluate.restype = ctypes.c_void_p
    lib.clang_EvalResult_getKind.argtypes = [ctypes.c_void_p]
    lib.clang_EvalResult_getKind.restype = ctypes.c_int
    lib.clang_EvalResult_getAsStr.argtypes = [ctypes.c_void_p]
    lib.clang_EvalResult_getAsStr.restype = ctypes.c_char_p
    lib.clang_EvalResult_dispose.argtypes = [ctypes.c_void_p]
    lib.clang_getAllSkippedRanges.argtypes = [cindex.TranslationUnit]
    lib.clang_getAllSkippedRanges.restype = ctypes.POINTER(SkippedRanges)
    lib.clang_disposeSourceRangeList.argtypes = [ctypes.POINTER(SkippedRanges)]
    return lib


def literal_value(cursor) -> str | None:
    """The text of a string literal (concatenated, escapes and raw strings read as the compiler reads them)."""
    lib = native()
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


# The bridge trims spaces and line feeds around a parameter and its name, nothing else: the check reads the names
# as the bridge does, so a name the bridge would read otherwise (a tab kept in it, an annotation) is refused.
TRIMMED = " \n"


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
            parts.append("".join(current).strip(TRIMMED))
            current = []
        i += 1
    if "".join(current).strip(TRIMMED):
        parts.append("".join(current).strip(TRIMMED))
    return parts


def python_names(signature: str) -> list[str]:
    inner = signature.strip(TRIMMED)
    if not (inner.startswith("(") and inner.endswith(")")):
        raise ValueError(f"{signature!r} is not a parameter list")
    names = []
    for part in split_top_level(inner[1:-1]):
        if part in ("/", "*"):
            continue
        if part.startswith("**"):
            name = part[2:]
        elif part.startswith("*"):
            name = part[1:]
        else:
            name = part.split("=", 1)[0]
        name = name.strip(TRIMMED)
        if not name.isidentifier():
            raise ValueError(f"the bridge reads {name!r} as the name of a parameter of {signature!r}, and it is no "
                             "Python name (annotations are not read)")
        names.append(name)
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


def handle_number(handle) -> int:
    return ctypes.cast(handle, ctypes.c_void_p).value


def file_handle(location) -> int | None:
    """The file of a location as a number that is the same for every location in it (cheaper than its name)."""
    handle = cindex.c_object_p()
    cindex.conf.lib.clang_getInstantiationLocation(location, ctypes.byref(handle), None, None, None)
    return handle_number(handle) if handle else None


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


PREPROCESSING_KINDS = (Kind.PREPROCESSING_DIRECTIVE.value, Kind.INCLUSION_DIRECTIVE.value)
FUNCTIONS = (Kind.FUNCTION_DECL, Kind.CXX_METHOD, Kind.CONSTRUCTOR, Kind.FUNCTION_TEMPLATE)


def is_const(variable) -> bool:
    """Whether a variable or parameter keeps the value it starts with: a reference cannot be rebound, so a
    reference to a function or to a constant counts."""
    type_ = bare_type(variable.type)
    if type_.kind in (cindex.TypeKind.FUNCTIONPROTO, cindex.TypeKind.FUNCTIONNOPROTO):
        return True
    if type_.kind in (cindex.TypeKind.CONSTANTARRAY, cindex.TypeKind.INCOMPLETEARRAY):
        return type_.is_const_qualified() or type_.get_array_element_type().is_const_qualified()
    return type_.is_const_qualified()


def initializer(variable):
    """A variable's initializer; for a declaration without one (`extern`), its definition's, if this file has it."""
    found = expressions(variable)
    if not found:
        definition = variable.get_definition()
        if definition is not None and definition != variable:
            found = expressions(definition)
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


def is_standard_text_literal(function) -> bool:
    """The standard library's `"..."sv` and `"..."s`, which make a text of the whole literal."""
    return (
        function is not None
        and function.spelling in ('operator""sv', 'operator""s')
        and qualified_name(function).startswith("std::")
    )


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
            text = literal_value(value)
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
    if kind == Kind.CALL_EXPR and is_standard_text_literal(node.referenced):
        return text_of(next(iter(node.get_arguments()), None), depth + 1)  # "..."sv: the literal, whole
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


# ------------------------------------------------------------------------------- storage that outlives a call

# A variable of static storage is destroyed by exit() after the interpreter is gone, one of thread storage when its
# thread ends (the main thread's by exit() too), and a thread the runtime holds at exit never finishes its call: a
# destructor that lets go of a Python reference then frees an object without an interpreter. A pointer or reference
# destroys nothing (what it points to is kept for good), and neither do the bridge's holders (`vr::Leaked`,
# `vr::SharedStore`), which keep their references behind a handle or a pointer.
OBJECT_TYPE = "nanobind::object"
# Releases of a raw reference; Py_CLEAR, Py_SETREF and the nanobind helpers come down to these.
RELEASES = {"Py_DECREF", "Py_XDECREF", "Py_DecRef", "Py_XDecRef", "_Py_DecRef", "nanobind::handle::dec_ref"}
STANDARD_NAMESPACES = ("std::", "__gnu_cxx::")
HANDLES = (cindex.TypeKind.POINTER, cindex.TypeKind.LVALUEREFERENCE, cindex.TypeKind.RVALUEREFERENCE,
           cindex.TypeKind.MEMBERPOINTER, cindex.TypeKind.BLOCKPOINTER)
ARRAYS = (cindex.TypeKind.CONSTANTARRAY, cindex.TypeKind.INCOMPLETEARRAY, cindex.TypeKind.VARIABLEARRAY)
CLASS_SCOPES = (Kind.NAMESPACE, Kind.TRANSLATION_UNIT, Kind.CLASS_DECL, Kind.STRUCT_DECL, Kind.UNION_DECL,
                Kind.CLASS_TEMPLATE, Kind.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION, Kind.LINKAGE_SPEC)
STORAGE_RULE = (
    "a variable of static or thread storage is destroyed after the interpreter (by exit(), or as its thread ends), "
    "while a thread held at exit never finishes its call, and a forked child copies what other threads' calls held; "
    "keep a module-lifetime reference in a vr::Leaked and a working store in a vr::SharedStore, or on the heap for "
    "good"
)


def lasting_storage(variable) -> str | None:
    """"static" or "thread" for a variable that outlives the calls that use it; None for a call's own."""
    if variable.tls_kind != cindex.TLSKind.NONE:
        return "thread"
    if variable.semantic_parent is not None and variable.semantic_parent.kind in CLASS_SCOPES:
        return "static"
    return "static" if variable.storage_class in (cindex.StorageClass.STATIC, cindex.StorageClass.EXTERN) else None


class Ownership:
    """Which types own Python references: what destroying a value of the type lets go of, told as the path to it
    (`Scratch::records: std::vector<nanobind::object>`), or None."""

    def __init__(self, check: "FileCheck"):
        self.check = check
        self._types: dict[str, str | None] = {}
        self._releasing: dict[str, bool] = {}

    def of(self, type_, depth: int = 0) -> str | None:
        type_ = type_.get_canonical()
        if type_.kind in HANDLES or depth > 32:
            return None
        if type_.kind in ARRAYS:
            return self.of(type_.get_array_element_type(), depth + 1)
        if type_.kind != cindex.TypeKind.RECORD:
            return None  # a number, an enum, or a type a template leaves open
        key = type_.spelling
        if key not in self._types:
            self._types[key] = None  # a type that holds itself (through a base) owns what its other parts own
            self._types[key] = self.record(type_, depth)
        return self._types[key]

    def record(self, type_, depth: int) -> str | None:
        declaration = type_.get_declaration()
        name = qualified_name(declaration)
        if name == OBJECT_TYPE:
            return name
        if name.startswith(STANDARD_NAMESPACES):
            # A container's parts are pointers to what it holds: its type arguments say what it destroys.
            for index in range(type_.get_num_template_arguments()):
                argument = type_.get_template_argument_type(index)
                if argument.kind != cindex.TypeKind.INVALID:
                    found = self.of(argument, depth + 1)
                    if found:
                        return f"{type_.spelling} holds {found}"
            return None
        for base in type_.get_bases():
            found = self.of(base.type, depth + 1)
            if found:
                return f"{name}, a {found}" if found == OBJECT_TYPE else f"{base.type.spelling} holds {found}"
        for member in type_.get_fields():
            found = self.of(member.type, depth + 1)
            if found:
                return f"{name}::{member.spelling}: {found}" if found != OBJECT_TYPE else \
                    f"{name}::{member.spelling} is a {member.type.spelling}"
        for method in type_.get_methods():
            if method.kind == Kind.DESTRUCTOR and self.releases(method.get_definition(), 0):
                return f"{name}'s destructor lets go of references"
        return None

    def releases(self, function, depth: int) -> bool:
        """Whether a function of the project's files lets go of a reference, itself or through another of them."""
        if function is None or depth > 6 or not self.check.place(function)[1]:
            return False
        usr = function.get_usr()
        if usr not in self._releasing:
            self._releasing[usr] = False
            pending = list(function.get_children())
            while pending:
                cursor = pending.pop()
                pending.extend(cursor.get_children())
                if cursor.kind != Kind.CALL_EXPR or cursor.referenced is None:
                    continue
                called = cursor.referenced
                if called.spelling in RELEASES or qualified_name(called) in RELEASES:
                    self._releasing[usr] = True
                    break
                if called.kind in FUNCTIONS + (Kind.DESTRUCTOR,) and self.releases(called.get_definition(), depth + 1):
                    self._releasing[usr] = True
                    break
        return self._releasing[usr]


# --------------------------------------------------------------------------------------------- checking one file


def bare(expression):
    while expression is not None and expression.kind in (Kind.UNEXPOSED_EXPR, Kind.PAREN_EXPR):
        expression = single_expression(expression)
    return expression


def callee_of(call):
    """The name a call is made through and the function it calls: a function's name (in parentheses or not), a
    member access, or an overloaded `operator()`, whose name follows the object it is called on."""
    children = [bare(child) for child in itertools.islice(call.get_children(), 2)]
    first = children[0] if children else None
    called = call.referenced
    if called is None:
        # `(vr::def_function)(...)` names its function in parentheses, which libclang does not see through.
        if first is not None and first.kind in (Kind.DECL_REF_EXPR, Kind.MEMBER_REF_EXPR):
            named = first.referenced
            if named is not None and named.kind in FUNCTIONS:
                return first, named
        return first, None
    for callee in children:
        if callee is not None and callee.referenced == called:
            return callee, called
    return first, called


def arguments_of(call, function) -> list:
    """The arguments that a call hands to the function's parameters: an operator call on an object counts the
    object as its first argument."""
    arguments = list(call.get_arguments())
    if (
        function.kind == Kind.CXX_METHOD
        and not function.is_static_method()
        and len(arguments) == len(parameters(function)) + 1
    ):
        return arguments[1:]
    return arguments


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
    # Split at line feeds only, as compilers count lines (str.splitlines also splits at form feeds and U+2028).
    try:
        return Path(name).read_text(errors="replace").split("\n")
    except OSError:  # a name a line marker gave that is no file
        return []


@dataclass(eq=False)
class FileCheck:
    path: Path
    project: Project
    problems: list[str] = field(default_factory=list)
    declarations: dict[str, list] = field(default_factory=dict)  # USR -> every declaration in the project's files
    maker_names: set = field(default_factory=set)
    maker_calls: list = field(default_factory=list)  # (call, callee, maker)
    open_calls: list = field(default_factory=list)  # (call, callee) of calls a template leaves unresolved
    maker_uses: list = field(default_factory=list)  # references to a maker, other than as the callee of a call
    callees: set = field(default_factory=set)
    variables: list = field(default_factory=list)
    _places: dict = field(default_factory=dict)  # file handle -> (walked, the project's)
    # By USR, for this reading only: another file's function may have the same USR (an anonymous namespace's in
    # another `__init__.cpp`) and other parameter names.
    _roles: dict[str, Roles | None] = field(default_factory=dict)

    def maker_roles(self, function) -> Roles | None:
        if function is None or function.kind not in FUNCTIONS:
            return None
        usr = function.get_usr()
        if usr not in self._roles:
            signature = body = None
            for index, parameter in enumerate(parameters(function)):
                if body is None and is_body_type(parameter.type):
                    body = index
                elif parameter.spelling == "signature" and is_text_type(parameter.type):
                    signature = index
            self._roles[usr] = Roles(signature, body) if signature is not None and body is not None else None
        return self._roles[usr]

    def place(self, cursor) -> tuple[bool, bool]:
        """Whether a cursor's file is walked (the project's, and the bridge's, whose makers a template may call by
        name) and whether it is checked (the project's)."""
        # Asked for every declaration the headers make: the file is looked up by its handle, its name only once.
        location = cursor.location
        key = file_handle(location)
        if key is None:
            return False, False
        if key not in self._places:
            name = location.file.name
            checked = self.project.holds(name, location.is_in_system_header)
            self._places[key] = (checked or is_below(os.path.realpath(name), BRIDGE), checked)
        return self._places[key]

    def collect(self, unit):
        """Walks what the project's files declare, not the headers of the standard library or nanobind."""
        # The preprocessing record (read for the skipped lines) puts every macro and include among the top-level
        # cursors, by the ten thousand: they are left out by their kind before anything else is asked of them.
        kind_of = cindex.conf.lib.clang_getCursorKind
        pending = [
            child
            for child in unit.cursor.get_children()
            if not PREPROCESSING_KINDS[0] <= kind_of(child) <= PREPROCESSING_KINDS[1] and self.place(child)[0]
        ]
        while pending:
            cursor = pending.pop()
            pending.extend(cursor.get_children())
            kind = cursor.kind
            if kind in FUNCTIONS:
                if cursor.get_usr():
                    self.declarations.setdefault(cursor.get_usr(), []).append(cursor)
                if self.maker_roles(cursor) is not None:
                    self.maker_names.add(cursor.spelling)
            elif kind == Kind.CALL_EXPR:
                callee, called = callee_of(cursor)
                if self.maker_roles(called) is not None:
                    self.maker_calls.append((cursor, callee, called))
                    if callee is not None:
                        self.callees.add(callee.hash)
                elif callee is not None and (
                    called is None
                    or (called.kind == Kind.OVERLOADED_DECL_REF and any(map(self.maker_roles, overloads(called))))
                ):
                    self.open_calls.append((cursor, callee))
            elif kind in (Kind.DECL_REF_EXPR, Kind.MEMBER_REF_EXPR) and self.maker_roles(cursor.referenced):
                self.maker_uses.append(cursor)
            elif kind == Kind.VAR_DECL:
                self.variables.append(cursor)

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
        for call, callee, maker in self.maker_calls:
            if self.place(call)[1]:
                self.check_call(call, callee, maker)
        self.check_storage()

    def check_storage(self):
        """Fails each variable of static or thread storage, in the project's files, whose type owns Python
        references."""
        ownership = Ownership(self)
        for variable in sorted(self.variables, key=lambda v: (str(v.location.file), v.location.line)):
            if not self.place(variable)[1]:
                continue
            storage = lasting_storage(variable)
            owned = ownership.of(variable.type) if storage else None
            if owned:
                self.problems.append(
                    f"{where(variable)}: {variable.spelling} has {storage} storage and its type owns Python references "
                    f"({owned}): {STORAGE_RULE}"
                )

    def unchecked(self, call) -> bool:
        """Whether a call of the bridge's test extension leaves its signature to the bridge's own check: the call,
        and the source being checked, must both be the test extension's."""
        file = call.location.file
        testing = self.project.root / TESTING_FOLDER
        if file is None or not self.path.is_relative_to(testing):
            return False
        if not Path(file.name).resolve().is_relative_to(testing):
            return False
        lines = source_lines(file.name)
        return any(UNCHECKED in line for line in lines[call.extent.start.line - 1 : call.extent.end.line])

    def check_call(self, call, callee, maker):
        roles = self.maker_roles(maker)
        arguments = arguments_of(call, maker)
        at = where(callee if callee is not None else call)
        if len(arguments) <= max(roles.signature, roles.body):
            self.problems.append(f"{at}: the arguments of {maker.spelling} cannot be read")
            return
        if self.unchecked(call):
            return
        text = text_of(arguments[roles.signature])
        body = body_of(arguments[roles.body])
        if isinstance(text, Parameter) or isinstance(body, Parameter):
            self.check_forwarding(at, maker, text, body)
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

    def check_forwarding(self, at, maker, text, body):
        enclosing = None
        if isinstance(text, Parameter) and isinstance(body, Parameter):
            enclosing = text.cursor.semantic_parent
            roles = self.maker_roles(enclosing)
            own = parameters(enclosing) if roles is not None else []
            if (
                roles is not None
                and body.cursor.semantic_parent == enclosing
                and own[roles.signature] == text.cursor
                and own[roles.body] == body.cursor
            ):
                # A maker handing on what its caller gave it; its callers are checked. It could assign either
                # parameter before handing it on, unless it declares them const.
                changeable = [parameter.spelling for parameter in (text.cursor, body.cursor) if not is_const(parameter)]
                if changeable:
                    self.problems.append(
                        f"{at}: {enclosing.spelling} hands on its {' and '.join(changeable)}, which it could change "
                        "first; declare them const (`const char *const signature`, `const vr::Body body`)"
                    )
                return
        self.problems.append(
            f"{at}: {maker.spelling} is handed a parameter of the function around it; only a "
            "maker (a function taking a vorn::host::Body and its text as `signature`) may hand on its own "
            "signature and body, together"
        )

    def declarations_of(self, function):
        """Every declaration of the function in the project's files, definition first; None if it has none here."""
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

    def shared_elsewhere(self, definition) -> bool:
        """Whether a definition in the source being checked is one the link merges with any other source's of the
        same name (inline, or a template's), however that other source names its parameters."""
        file = definition.location.file
        if file is None or Path(file.name).resolve() != self.path:
            return False  # a header's definition is the same in every source that includes it
        if definition.linkage != cindex.LinkageKind.EXTERNAL:
            return False
        return definition.is_function_inlined() or definition.specialized_template is not None

    def compare(self, at, text, expected, function):
        name = "a lambda" if function.kind == Kind.LAMBDA_EXPR else qualified_name(function)
        declarations = self.declarations_of(function)
        if declarations is None:
            self.problems.append(
                f"{at}: {name} is handed over with {text}, but its definition is not in this file or a header it "
                "includes, so its parameter names cannot be checked"
            )
            return
        definition = declarations[0]
        if function.kind != Kind.LAMBDA_EXPR and self.shared_elsewhere(definition):
            self.problems.append(
                f"{at}: {name} is handed over with {text} and defined at {where(definition)} as inline or a template "
                "that other sources may define too, with other names, and the link keeps one of them; define it in an "
                "anonymous namespace (or static), or in a header"
            )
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


def command_words(entry: dict) -> list[str]:
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def is_clang(compiler: str) -> bool:
    return "clang" in Path(compiler).name


def compile_flags(entry: dict) -> list[str]:
    """The compile command's flags, without the compiler, the output and the file."""
    kept, skip = [], False
    source = Path(entry["directory"], entry["file"]).resolve()
    for word in command_words(entry)[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word in ("-c", "-MD", "-MMD") or (not word.startswith("-") and Path(entry["directory"], word).resolve() == source):
            continue
        else:
            kept.append(word)
    return kept


def clang_arguments(entry: dict) -> list[str]:
    """The flags libclang reads a file with: the build's, in the build's folder, against the compiler's own
    standard library."""
    compiler = command_words(entry)[0]
    extra = ["-w", "-ferror-limit=0"]  # warnings are the compiler's business; every error is reported
    extra.append(f"-working-directory={entry['directory']}")
    if not is_clang(compiler):
        install = gcc_install_dir(compiler)
        if install:
            extra.append(f"--gcc-install-dir={install}")
    return compile_flags(entry) + extra


INCLUDE_FLAGS = ("-isystem", "-iquote", "-idirafter", "-I")


def include_folders(entry: dict) -> list[Path]:
    folders, words = [], compile_flags(entry)
    for index, word in enumerate(words):
        for flag in INCLUDE_FLAGS:
            if word == flag and index + 1 < len(words):
                folders.append(words[index + 1])
            elif word.startswith(flag) and word != flag:
                folders.append(word[len(flag) :])
            else:
                continue
            break
    return [Path(entry["directory"], folder).resolve() for folder in folders]


@dataclass(frozen=True)
class Project:
    """Which files are the project's, whose calls are checked: those below the root, and any other file that is
    neither a system header nor found in a library's include folder (a helper a source includes by a relative
    path from elsewhere in the repository must not escape the check)."""

    root: Path
    libraries: tuple[Path, ...]

    @classmethod
    def of(cls, entry: dict, root: Path) -> "Project":
        folders = include_folders(entry)
        return cls(root, tuple(f for f in folders if not (f.is_relative_to(root) or root.is_relative_to(f))))

    @functools.cache
    def holds(self, name: str, system: bool) -> bool:
        """Whether the file of that name is the project's (asked for every cursor and line marker: kept cheap)."""
        path = os.path.realpath(name)
        if is_below(path, self.root):
            return True
        return not system and not any(is_below(path, folder) for folder in self.libraries)


def is_below(path: str, folder: Path) -> bool:
    folder = str(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


# ------------------------------------------------------------------------------------ what the compiler compiles

# The compiler's preprocessor prints, with -fdirectives-only, each line it keeps as written (and leaves a skipped
# one empty); libclang's preprocessing record says which ranges it skipped.
PRINTED_DIRECTIVES = ("define", "undef", "pragma")  # the directives -fdirectives-only prints where it keeps them


def compared_lines(path: Path) -> list[int]:
    """The lines a preprocessor prints where it keeps them: code and comments, #define, #undef and #pragma (other
    directives print nothing either way, as do the continuations of a directive)."""
    lines, continued = [], False
    for number, raw in enumerate(source_lines(str(path)), 1):
        text = raw.strip()
        if continued:
            continued = text.endswith("\\")
            continue
        if not text:
            continue
        if text.startswith("#"):
            continued = text.endswith("\\")
            words = text[1:].split()
            if not words or words[0] not in PRINTED_DIRECTIVES or words[:2] == ["pragma", "once"]:
                continue
        lines.append(number)
    return lines


def libclang_skipped(unit, inclusions, project: Project) -> dict[Path, set[int]]:
    """For each project file libclang read, the lines that all of its readings skipped (a header whose include
    guard is not the whole file is read again, and skipped whole, and a line is kept if a reading kept it)."""
    lib = native()
    main = cindex.File.from_name(unit, unit.spelling)
    files = {handle_number(main.obj): Path(unit.spelling).resolve()}
    readings = Counter(files.values())
    for include in inclusions:
        name = include.include.name
        # Outside the libraries' folders (a question cached by name), ask whether it is a system header.
        if project.holds(name, False):
            start = cindex.SourceLocation.from_position(unit, include.include, 1, 1)
            if project.holds(name, start.is_in_system_header):
                path = files.setdefault(handle_number(include.include.obj), Path(name).resolve())
                readings[path] += 1
    skipped = {path: Counter() for path in readings}
    found = lib.clang_getAllSkippedRanges(unit)
    try:
        for index in range(found.contents.count):
            extent = found.contents.ranges[index]
            path = files.get(file_handle(extent.start))
            if path is not None:
                skipped[path].update(range(extent.start.line, extent.end.line + 1))
    finally:
        lib.clang_disposeSourceRangeList(found)
    return {path: {line for line, n in lines.items() if n >= readings[path]} for path, lines in skipped.items()}


LINE_DIRECTIVE = re.compile(r"\s*#\s*(line\b|\d)")
# A marker ends the line of an indented #include, after its indentation.
LINE_MARKERS = re.compile(r'^[ \t]*# (\d+) "((?:[^"\\]|\\.)*)"((?: \d)*)$', re.MULTILINE)


class Incomparable(Exception):
    """What the compiler reads cannot be compared with what the check reads; the message says why."""


def printed_lines(first: int, stretch: str):
    """The numbers of a stretch's lines that print something, its first line being line `first`."""
    return (first + offset for offset, text in enumerate(stretch.split("\n")) if text.strip())


def compiler_kept(entry: dict, project: Project) -> dict[Path, set[int]]:
    """For each project file the compiler reads, the lines it prints."""
    words = command_words(entry)
    source = str(Path(entry["directory"], entry["file"]))
    compiler = Path(words[0]).name
    try:
        # -g would add a line marker naming the working folder, as if it were a file the source reads.
        run = subprocess.run([words[0], *compile_flags(entry), "-E", "-fdirectives-only", "-fno-working-directory",
                              source], cwd=entry["directory"], capture_output=True, text=True, errors="replace")
    except OSError as error:
        run = subprocess.CompletedProcess(words, 1, "", str(error))
    if run.returncode:
        reason = next(iter(run.stderr.strip().splitlines()), f"exit status {run.returncode}")
        raise Incomparable(f"{entry['file']}: the compiler ({compiler}) could not preprocess it, so what it compiles "
                           f"cannot be compared with what the check reads: {reason}")
    output = run.stdout
    kept: dict[Path, set[int]] = {}
    # Between two line markers the output is one file's, line after line from the marker's line on; only the
    # project's stretches are read line by line. A line of the project's own that reads like a marker (in a raw
    # string or a comment, where the compiler prints it as written) is text, not a marker: it must not move the
    # lines after it to another file or line.
    lines, first, start = None, 0, 0
    for marker in LINE_MARKERS.finditer(output):
        if lines is not None:
            here = first + output.count("\n", start, marker.start())
            written = source_lines(str(current))
            line = written[here - 1] if 0 < here <= len(written) else ""
            if line.strip() == marker.group(0).strip():
                continue
            if LINE_DIRECTIVE.match(line):
                raise Incomparable(f"{current}:{here}: the compiler counts the lines after this #line elsewhere, so "
                                   "they cannot be held to the lines the check reads")
            lines.update(printed_lines(first, output[start : marker.start()]))
        lines, first, start = None, int(marker.group(1)), marker.end() + 1
        name = re.sub(r"\\(.)", r"\1", marker.group(2))
        if not name.startswith("<"):
            name = os.path.join(entry["directory"], name)
            if project.holds(name, " 3" in marker.group(3)):
                current = Path(name).resolve()
                lines = kept.setdefault(current, set())
    if lines is not None:
        lines.update(printed_lines(first, output[start:]))
    return kept


def reading_differences(unit, inclusions, entry: dict, project: Project) -> list[str]:
    """Where the build's compiler and libclang keep different lines of the project's files."""
    compiler = command_words(entry)[0]
    if is_clang(compiler):
        return []
    name = Path(compiler).name
    try:
        built = compiler_kept(entry, project)
    except Incomparable as error:
        return [str(error)]
    skipped = libclang_skipped(unit, inclusions, project)
    problems = []
    for path in sorted(set(built) | set(skipped)):
        if path not in skipped or path not in built:
            reader, other = (name, "the check's reading (libclang)") if path in built else ("libclang", name)
            problems.append(f"{path}: {reader} reads this file and {other} does not, so the check cannot see what "
                            "the build binds")
            continue
        for line in compared_lines(path):
            compiled, read = line in built[path], line not in skipped[path]
            if compiled != read:
                problems.append(
                    f"{path}:{line}: {name} {'compiles' if compiled else 'skips'} this line and the check's reading "
                    f"(libclang) {'compiles' if read else 'skips'} it, as a condition on the compiler makes them "
                    "(`#ifdef __clang__`, `#if __GNUC__ >= 12`, `__has_builtin`); the check cannot see what the "
                    "build binds here"
                )
                break
    return problems


# ----------------------------------------------------------------------------------------------- running the check


def distinct(entries: list[dict]) -> list[dict]:
    """A file's compile commands, one for each set of flags (a source in two extensions is read twice)."""
    found, seen = [], set()
    for entry in entries:
        flags = tuple(compile_flags(entry))
        if flags not in seen:
            seen.add(flags)
            found.append(entry)
    return found


def load_database(build: Path) -> dict[Path, list[dict]]:
    database = build / "compile_commands.json"
    if not database.is_file():
        sys.exit(
            f"check-signatures: {database} does not exist; configure the build with "
            "CMAKE_EXPORT_COMPILE_COMMANDS=ON (the project's CMakeLists.txt does)"
        )
    entries: dict[Path, list[dict]] = {}
    for entry in json.loads(database.read_text()):
        entries.setdefault(Path(entry["directory"], entry["file"]).resolve(), []).append(entry)
    return {path: distinct(found) for path, found in entries.items()}


def split_database(database: dict[Path, list[dict]], folder: Path, root: Path):
    """Writes each source's compile commands to a file of its own below `folder` (named after the source's path in
    the repository), rewriting only those that changed: a reconfigure rewrites compile_commands.json whole, and a
    source's check depends on its own commands alone."""
    for path, entries in database.items():
        if not (path.is_relative_to(root) and path.is_relative_to(REPOSITORY)):
            continue
        target = folder / f"{path.relative_to(REPOSITORY)}.commands"
        text = json.dumps(entries, indent=1, sort_keys=True) + "\n"
        if target.is_file() and target.read_text() == text:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.with_name(target.name + ".tmp")
        temporary.write_text(text)
        temporary.replace(target)


def check_command(path: Path, entry: dict, root: Path) -> tuple[list[str], set[str]]:
    index = cindex.Index.create()
    unit = index.parse(str(path), args=clang_arguments(entry),
                       options=cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    inclusions = list(unit.get_includes())
    included = {str(Path(include.include.name).resolve()) for include in inclusions}
    errors = [d for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error]
    if errors:
        shown_errors = [f"{d.location.file.name if d.location.file else path}:{d.location.line}: {d.spelling}" for d in errors[:10]]
        return [f"{path}: does not compile as libclang reads it, so what it binds cannot be checked:"] + [
            "    " + line for line in shown_errors
        ], included
    project = Project.of(entry, root)
    check = FileCheck(path, project)
    check.check(unit)
    return reading_differences(unit, inclusions, entry, project) + check.problems, included


def check_file(path: Path, entries: list[dict], root: Path) -> tuple[list[str], list[str]]:
    """The problems of one file, read with each of its compile commands, and every file its readings included."""
    problems, included = [], set()
    for entry in entries:
        found, read = check_command(path, entry, root)
        problems += [problem for problem in found if problem not in problems]
        included |= read
    return problems, sorted(included)


def write_depfile(depfile: Path, stamp: Path, inputs: list[str]):
    escaped = " ".join(name.replace(" ", "\\ ") for name in inputs)
    depfile.write_text(f"{stamp}: {escaped}\n")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("-p", dest="build", type=Path, help="build folder with compile_commands.json")
    parser.add_argument("--commands", type=Path, help="the one file's compile commands, as --split writes them")
    parser.add_argument("--split", type=Path, help="write each source's compile commands below this folder")
    parser.add_argument("--root", type=Path, default=REPOSITORY / "src")
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count())
    parser.add_argument("--stamp", type=Path, help="touched when the file passes")
    parser.add_argument("--depfile", type=Path, help="written with every file the check read")
    parser.add_argument("files", nargs="*", type=Path)
    options = parser.parse_args(argv)
    root = options.root.resolve()
    if (options.build is None) == (options.commands is None):
        parser.error("give a build folder (-p) or one file's compile commands (--commands)")
    if options.commands:
        if len(options.files) != 1:
            parser.error("--commands holds one file's compile commands")
        database = {options.files[0].resolve(): json.loads(options.commands.read_text())}
    else:
        database = load_database(options.build)
    if options.split:
        split_database(database, options.split, root)
        return 0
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
