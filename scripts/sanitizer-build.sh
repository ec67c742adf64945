#!/usr/bin/env bash
# Builds the library and its test extension with AddressSanitizer and UndefinedBehaviorSanitizer (RelWithDebInfo,
# with the parameter-name check under these flags) into build/asan, or the folder given, for CI's sanitizer run.
# The build's output is shown only when it fails. CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/asan}
if [ ! -f "$dir/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON -DVORN_TESTING=ON \
        -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! .venv/bin/ninja -C "$dir" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
