#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting (where the project's clang-format is packaged), builds
# with warnings as errors, and runs every test: the core's GoogleTest suites and the module's pytest suite, side
# by side; a compile of the binding layer for CPython 3.12 (where one is at hand); the package, installed with
# pip into a fresh venv and used from outside the clone; the core suites under ThreadSanitizer; then all suites
# again under AddressSanitizer and UndefinedBehaviorSanitizer (debug assertions are on in both sanitizer builds).
# Each phase ends with a line of its wall time and of the CPU time its processes took, which a busy machine
# stretches less.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_wall=$SECONDS
phase_cpu=0
ticks=$(getconf CLK_TCK)
# The user and system time of this shell's waited-for descendants so far, in whole seconds (cutime and cstime).
children_cpu() {
  local stat
  read -r -a stat <"/proc/$$/stat"
  echo $(((stat[15] + stat[16]) / ticks))
}
phase_done() {
  local cpu
  cpu=$(children_cpu)
  echo "test-all.sh: $1: $((SECONDS - phase_wall)) s, $((cpu - phase_cpu)) s of CPU"
  phase_wall=$SECONDS
  phase_cpu=$cpu
}

scripts/bootstrap.sh --package
# The compiles that are the same in several trees (build/, pip's tree, and each tree from one run to the
# next) come from ccache. Paths below the clone are hashed relative to the compiling directory, so that a
# tree lying directly in one clone shares with the same tree of another.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
jobs=$(nproc)
if command -v clang-format-14 >/dev/null; then
  scripts/format.sh --check
else
  echo "test-all.sh: formatting not checked: the project's formatter, clang-format-14, is Debian 12's"
fi
phase_done "packages and formatting"
scripts/build.sh
phase_done "build"
ctest --test-dir build --output-on-failure -j "$jobs"
phase_done "tests"

# CPython 3.12 is not tested, but the module must compile for it: where pyenv's 3.12 (with its headers) is at
# hand, the binding layer (the frame and the module's sources: the core includes no Python) is compiled
# against it and this system's NumPy headers, and neither linked nor imported.
py312=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 2>/dev/null | tail -n 1 || true)
if [ -n "$py312" ]; then
  numpy_include=$(/usr/bin/python3 -c 'import numpy; print(numpy.get_include())')
  cmake -S . -B build-py312 -DCMAKE_BUILD_TYPE=Release -DVESK_PYTHON=ON -DPython3_EXECUTABLE="$py312" \
    -DVESK_NUMPY_INCLUDE="$numpy_include" -DVESK_WERROR=ON >/dev/null
  cmake --build build-py312 -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}" --target vesk_frame vesk_binding
  echo "test-all.sh: the binding layer compiles for $("$py312" -V)"
else
  echo "test-all.sh: no CPython 3.12 with headers found; the compile check for it is skipped"
fi
phase_done "compile check for CPython 3.12"

# pip builds the module in a temporary tree of its own (build/ stays as it is) and installs it into a fresh venv
# that takes NumPy from Debian. From /, with -I (no script directory, no PYTHONPATH on sys.path), the module
# must be the venv's copy, and the main job runs one update: a target of 0 is met once 20 episodes have ended.
# mypy must find its installed type stub (stubtest passes over a private module whose stub it cannot find; mypy
# fails on the import), and the stub must agree with the installed module (stubtest). The stub is the file
# that the tests check the examples against (test_stubs.py).
venv=$(mktemp -d)
trap 'rm -rf "$venv"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --quiet --no-build-isolation .
clone=$PWD
(
  cd /
  "$venv/bin/python" -I -c 'import sys, _vesk_core as m; assert m.__file__.startswith(sys.prefix + "/lib/"), m.__file__'
  "$venv/bin/python" -I "$clone/examples/train_cartpole_ppo.py" --total-steps 4096 --target 0 --no-plot
  "$venv/bin/python" -I -m mypy --config-file "$clone/pyproject.toml" --cache-dir /dev/null -c 'import _vesk_core'
  "$venv/bin/python" -I -m mypy.stubtest _vesk_core
)
phase_done "pip install and the installed module"

# The sanitizer builds carry debug information, whose compiling directory ccache hashes too, unless it is mapped
# to one below the clone: with the map, they share from one clone to another as the others do.
# (A clone whose path holds a blank, which the flags cannot carry, goes without.)
debug_map=-fdebug-prefix-map=$PWD=.
case $PWD in *[[:space:]]*) debug_map= ;; esac

# One process per suite: the pool's workers stay up between tests, so sub-ranges really overlap.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PYTHON=OFF -DVESK_TSAN=ON -DVESK_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$debug_map" >/dev/null
tsan_suites=(vesk-core/vesk_core_tests vesk-nn/vesk_nn_tests vesk-tensor-policy/vesk_tensor_policy_tests
  vesk-graph-policy/vesk_graph_policy_tests)
cmake --build build-tsan -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}" --target "${tsan_suites[@]##*/}"
phase_done "ThreadSanitizer build"
for suite in "${tsan_suites[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    "build-tsan/$suite" --gtest_brief=1
done
phase_done "ThreadSanitizer tests"

# The pytest entry preloads the sanitizer runtime into the interpreter (see vesk-python/CMakeLists.txt).
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PYTHON=ON -DVESK_SANITIZE=ON -DVESK_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_CXX_FLAGS="$debug_map" >/dev/null
cmake --build build-sanitize -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
phase_done "sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
phase_done "sanitizer tests"
