#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. With --examples, also
# what the examples draw with (python3-matplotlib). With --bench, also what the benchmarks against PyTorch run on:
# python3-torch, and OpenBLAS (libopenblas0-pthread), which takes over libblas.so.3 through the alternatives
# system so that torch's matrix products do not run on the reference BLAS. The tests never need these.
set -euo pipefail

packages=(g++ cmake make clang-format-14 python3-dev python3-numpy python3-pytest libtbb-dev libgtest-dev)
case "${1:-}" in
  --examples) packages+=(python3-matplotlib) ;;
  --bench) packages+=(python3-torch libopenblas0-pthread) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
