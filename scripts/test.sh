#!/usr/bin/env bash
# Sets everything up, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The bridge's tests drive it through a test extension of its own, which the wheel never contains.
dir=build/testing
if [ ! -f "$dir/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTING=ON \
        -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
# The parameter-name check of every source (the wheel build leaves it out) with the test extension; the build's
# output is shown only when it fails, so a refused parameter list is shown.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! .venv/bin/ninja -C "$dir" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} \
    vorn_retrieval_testing vorn_signatures >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
rm -f "$log"
PYTHONPATH="$dir" exec .venv/bin/python -m pytest -q "$@"
