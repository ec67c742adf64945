#!/usr/bin/env bash
# Builds the wheel as a user's pip would, installs it with the sibling stand-ins into a fresh virtual environment,
# and imports every public module from there (never from the source tree), so a packaging fault fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wheelhouse=build/wheelhouse
venv=build/wheel-venv
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() {
    local what=$1
    shift
    echo "wheel check: $what"
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "wheel check: failed: $what" >&2
        exit 1
    fi
}

rm -rf "$wheelhouse" "$venv"
step "build the wheel (pip wheel, isolated build)" .venv/bin/python -m pip wheel --disable-pip-version-check \
    --no-deps -w "$wheelhouse" --config-settings=build-dir=build/wheel .
base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
step "fresh virtual environment" "$base" -m venv "$venv"
# The pinned versions as constraints: the wheel's own ranges decide what is needed, the lock which version.
step "install the wheel and the stand-ins" "$venv/bin/python" -m pip install --disable-pip-version-check \
    -c scripts/requirements.txt "$wheelhouse"/vorn_retrieval-*.whl \
    siblings/vorn_core siblings/vorn_datastore siblings/vorn_inference siblings/sorvaq_sdk
cd "$(mktemp -d)"
"$root/$venv/bin/python" - "$root/$venv" <<'PY'
import importlib
import importlib.resources
import pathlib
import pkgutil
import sys

venv = pathlib.Path(sys.argv[1]).resolve()
import vorn_retrieval

origin = pathlib.Path(vorn_retrieval.__file__).resolve()
assert venv in origin.parents, f"vorn_retrieval came from {origin}, not from the installed wheel"
# A package folder whose __init__ is the extension, so tools that read site-packages see a package with its own folder.
folder = pathlib.Path(vorn_retrieval.__file__).parent
site = folder.parent
assert folder.name == "vorn_retrieval" and origin.name.startswith("__init__."), f"the extension is installed as {origin}"
listed = {info.name: info.ispkg for info in pkgutil.iter_modules([str(site)])}
assert listed.get("vorn_retrieval") is True, "pkgutil does not see vorn_retrieval as a package in site-packages"
resources = importlib.resources.files("vorn_retrieval")
assert resources == folder and [entry.name for entry in resources.iterdir()] == [origin.name], list(resources.iterdir())
stubs = site / "vorn_retrieval-stubs"
assert (stubs / "py.typed").is_file(), "the wheel lacks the type stubs"
names = []
for stub in sorted(stubs.rglob("*.pyi")):
    parts = ["vorn_retrieval", *stub.relative_to(stubs).with_suffix("").parts]
    parts = parts[:-1] if parts[-1] == "__init__" else parts
    if not any(part.startswith("_") for part in parts):
        names.append(".".join(parts))
for name in names:
    importlib.import_module(name)
# What walk_packages over site-packages descends into, once it has seen the package there (walking all of
# site-packages would import every package installed).
walked = {info.name for info in pkgutil.walk_packages(vorn_retrieval.__path__, "vorn_retrieval.")}
missing = set(names) - walked - {"vorn_retrieval"}
assert not missing, f"pkgutil does not walk into {sorted(missing)}"
testing = importlib.util.find_spec("vorn_retrieval_testing")
assert testing is None, "the wheel contains the test extension"
print(f"wheel check: imported {len(names)} public modules from {origin.name}")
PY
# What a user's mypy reads: the stubs and the stand-ins' annotations as installed, with no search path of ours.
cd "$root"
step "install mypy" "$venv/bin/python" -m pip install --disable-pip-version-check -c scripts/requirements.txt \
    mypy pandas-stubs
cd "$(mktemp -d)"
echo "wheel check: mypy on the typed program and the example, against the installed stubs"
"$root/$venv/bin/python" -m mypy --strict --warn-unused-ignores --no-incremental "$root/tests/typecheck/documented_use.py" \
    "$root/examples/main.py"
