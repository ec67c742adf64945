#!/usr/bin/env bash
# Sets up everything the library needs on this machine: a Python 3.13 virtual environment in .venv,
# the pinned PyPI packages, the sibling stand-ins, and the compiled extension (rebuilt incrementally).
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
    if ! command -v pyenv >/dev/null 2>&1; then
        echo "error: pyenv is not installed; it must provide a Python 3.13 interpreter" >&2
        return 1
    fi
    local version
    version=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
    if [ -z "$version" ]; then
        echo "error: pyenv has no Python 3.13 interpreter (pyenv install 3.13 provides one)" >&2
        return 1
    fi
    echo "$(pyenv root)/versions/$version/bin/python"
}

if [ ! -x .venv/bin/python ]; then
    python=$(find_python)
    "$python" -m venv .venv
fi
py=.venv/bin/python

# Each step says what it does in one line; its own output is shown only when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() {
    local what=$1
    shift
    echo "setup: $what"
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "setup: failed: $what" >&2
        exit 1
    fi
}
pip() { "$py" -m pip --disable-pip-version-check "$@"; }

step "pip" pip install --upgrade pip
step "pinned packages (scripts/requirements.txt)" pip install -r scripts/requirements.txt
# Editable as links to the sources (strict), not through an import hook, so mypy and pyright find them too; a
# file added to a stand-in shows once setup runs again.
step "sibling stand-ins (siblings/)" pip install --no-deps --config-settings editable_mode=strict \
    -e siblings/vorn_core -e siblings/vorn_datastore -e siblings/vorn_inference -e siblings/sorvaq_sdk
# No build isolation: the build directory under build/ persists, so only changed sources recompile.
step "vorn_retrieval (compiled incrementally)" pip install --no-build-isolation --no-deps . \
    ${VORN_CMAKE_ARGS:+--config-settings=cmake.args="$VORN_CMAKE_ARGS"} \
    ${VORN_BUILD_DIR:+--config-settings=build-dir="$VORN_BUILD_DIR"}
