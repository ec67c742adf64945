#!/usr/bin/env bash
# Checks the type stubs: mypy reads them, a program that uses the library as documented (which then runs) and the
# example of its main job, and stubtest compares every module's stub with the extension it describes. The stubs
# come from the checkout; the extension and the packages from .venv (or from PYTHONPATH, e.g. build/dev after
# scripts/dev-build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=$root/.venv/bin/python
# mypy finds a stub-only package on its search path by the name users import, so the checkout's stubs stand there
# under that name; they come before the copy that an install put into site-packages.
path=$(mktemp -d)
trap 'rm -rf "$path"' EXIT
ln -s "$root/stubs/vorn_retrieval-stubs" "$path/vorn_retrieval"
export MYPYPATH=$path
program=$root/tests/typecheck/documented_use.py
example=$root/examples/main.py
# An unused ignore fails: each marked misuse in the programs must be one the stubs refuse.
mypy() { "$py" -m mypy --strict --warn-unused-ignores --cache-dir "$root/build/mypy-cache" "$@"; }
# From a folder of its own, so nothing in the checkout shadows an installed package.
cd "$path"
echo "type check: mypy on the stubs"
mypy -p vorn_retrieval
echo "type check: mypy on $(basename "$program") and the example, then run the program"
mypy "$program" "$example"
"$py" "$program"
echo "type check: stubtest"
"$py" -m mypy.stubtest --allowlist "$root/scripts/stubtest-allowlist.txt" vorn_retrieval
