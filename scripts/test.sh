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
# Spread over the machine's cores (VORN_TEST_WORKERS sets how many workers; 0 runs the tests in this process), each
# test dealt to the next free worker; tests/parallel.py says how tests that must run alone or together are held.
PYTHONPATH="$dir" exec .venv/bin/python -m pytest -q -n "${VORN_TEST_WORKERS:-auto}" --dist loadgroup "$@"
