"""The package metadata offers what the library's own messages ask users to install."""

import pathlib
import re
import tomllib

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
# How code names an extra for the optional-package check: `extras="kg"` in Python, `"extras"_name, "kg"` in C++.
EXTRA_ARGUMENT = re.compile(r"""(?:\bextras\s*=\s*|"extras"(?:_name)?\s*,\s*(?:nb::str\()?)["']([\w.-]+)["']""")


def extras_named_by_the_code():
    named = {}
    for path in [*(ROOT / "src").rglob("*.[ch]pp"), *(ROOT / "src").rglob("*.py")]:
        for extra in EXTRA_ARGUMENT.findall(path.read_text()):
            named.setdefault(extra, path.relative_to(ROOT))
    return named


def test_every_extra_the_code_names_is_defined():
    defined = set(PROJECT["optional-dependencies"])
    missing = {extra: str(path) for extra, path in extras_named_by_the_code().items() if extra not in defined}
    assert not missing


def test_extras_bring_the_optional_packages():
    extras = {name: {re.split(r"[<>=!~ \[]", requirement)[0].lower() for requirement in requirements}
              for name, requirements in PROJECT["optional-dependencies"].items()}
    assert extras["kg"] == {"lightrag-hku", "llama-index-core", "graphiti-core"}
    assert extras["cohere"] == {"cohere"}
    assert extras["flag_embedding"] == {"flagembedding"}


def test_dependencies_state_ranges_not_exact_versions():
    requirements = [*PROJECT["dependencies"], *sum(PROJECT["optional-dependencies"].values(), [])]
    assert not [requirement for requirement in requirements if "==" in requirement]
    assert all(">=" in requirement for requirement in requirements)


def test_the_pinned_versions_lie_in_the_stated_ranges():
    pins = {}
    for line in (ROOT / "scripts" / "requirements.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            requirement = Requirement(line)
            pins[canonicalize_name(requirement.name)] = next(iter(requirement.specifier)).version
    requirements = [Requirement(r) for r in [*PROJECT["dependencies"], *sum(PROJECT["optional-dependencies"].values(), [])]]
    outside = [
        f"{requirement} (pinned {pins[canonicalize_name(requirement.name)]})"
        for requirement in requirements
        if canonicalize_name(requirement.name) in pins
        and not requirement.specifier.contains(pins[canonicalize_name(requirement.name)])
    ]
    assert not outside


def test_the_pattern_finds_extras_as_code_writes_them():
    samples = [
        'check_optional_packages("lightrag", extras="kg")',
        'vr::Call(check).arg("cohere").kw("extras"_name, "cohere")();',
        '.kw("extras"_name, nb::str("flag_embedding"))',
    ]
    assert [EXTRA_ARGUMENT.findall(sample) for sample in samples] == [["kg"], ["cohere"], ["flag_embedding"]]
