#!/usr/bin/env bash
# Configures and builds the core, its tests and the Python extension into build/.
# VESK_WERROR=ON makes compiler warnings errors (the test script and CI set it).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVESK_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DVESK_WERROR="${VESK_WERROR:-OFF}" >/dev/null
cmake --build build -j "$(nproc)"
