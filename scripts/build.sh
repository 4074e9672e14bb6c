#!/usr/bin/env bash
# Configures and builds: everything (the core, its tests, the Python extension, the test-only extensions and
# the C++ benchmark), or only the targets given, as scripts/run-example.sh builds _vesk_core alone.
#   scripts/build.sh [--tree DIR] [--python EXE] [TARGET...]
# The tree is build/ and the interpreter /usr/bin/python3 unless given (setup.py builds the module for pip in
# a temporary tree, for the interpreter that runs pip). Warnings are errors in every build, so the test script
# and the example share build/ without changing each other's flags: whatever one built, the other finds up to
# date. CMAKE_BUILD_PARALLEL_LEVEL, where set, is the number of jobs; otherwise one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build
python=/usr/bin/python3
while (($#)); do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --python) python=$2; shift 2 ;;
    *) break ;;
  esac
done
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DVESK_PYTHON=ON -DPython3_EXECUTABLE="$python" \
  -DVESK_WERROR=ON >/dev/null
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$tree" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
