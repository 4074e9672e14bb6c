#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the core's GoogleTest suite, the module's pytest
# suite, and the core suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j 4

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PYTHON=OFF -DVESK_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$(nproc)" --target vesk_core_tests vesk_nn_tests vesk_tensor_policy_tests vesk_graph_policy_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j 4
