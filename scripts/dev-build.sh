#!/usr/bin/env bash
# Builds the extension and the bridge's test extension into a build folder of your own (default build/dev) for
# quick edit-compile-test cycles without reinstalling: PYTHONPATH=build/dev .venv/bin/python -m pytest tests/...
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the parallel jobs here as it does for the pip builds.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
if ! grep -qs '^VORN_TESTING:BOOL=ON' "$dir/CMakeCache.txt" || [ ! -f "$dir/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTING=ON \
        -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
.venv/bin/ninja -C "$dir" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} | sed -E '/^\[[0-9]+\/[0-9]+\] /d'
