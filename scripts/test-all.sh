#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, builds with warnings as errors, and runs every test: the
# core's GoogleTest suites and the module's pytest suite; the core suites under ThreadSanitizer; then all suites
# again under AddressSanitizer and UndefinedBehaviorSanitizer (debug assertions are on in both sanitizer builds).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/format.sh --check
VESK_WERROR=ON scripts/build.sh
ctest --test-dir build --output-on-failure -j 4

# One process per suite: the pool's workers stay up between tests, so sub-ranges really overlap.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PYTHON=OFF -DVESK_TSAN=ON -DVESK_WERROR=ON >/dev/null
tsan_suites=(vesk-core/vesk_core_tests vesk-nn/vesk_nn_tests vesk-tensor-policy/vesk_tensor_policy_tests
  vesk-graph-policy/vesk_graph_policy_tests)
cmake --build build-tsan -j "$(nproc)" --target "${tsan_suites[@]##*/}"
for suite in "${tsan_suites[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    "build-tsan/$suite" --gtest_brief=1
done

# The pytest entry preloads the sanitizer runtime into the interpreter (see vesk-python/CMakeLists.txt).
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PYTHON=ON -DVESK_SANITIZE=ON -DVESK_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-sanitize -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j 4
