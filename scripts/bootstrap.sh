#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing (python3-mypy: the tests check the
# module's type stub; python3-distributed: they run examples/dask_ppo.py on Dask clusters; python3-cryptography: Dask
# makes the certificates of their cluster with TLS with it; ccache: scripts/test-all.sh compiles through it). With
# --examples, also what the examples draw with (python3-matplotlib); with --package, also what `pip install .` builds
# and installs the module with, offline, into a venv (python3-pip, python3-setuptools, python3-wheel, python3-venv);
# with --bench, also what the benchmarks against PyTorch run on: python3-torch, and OpenBLAS (libopenblas0-pthread),
# which takes over libblas.so.3 through the alternatives system so that torch's matrix products do not run on the
# reference BLAS. The tests never need the benchmarks' packages. The same names serve Debian 12 and 13; the formatter,
# clang-format-14, is installed only where the release packages it (Debian 12): each clang-format version formats a
# little differently, so the project keeps that one (scripts/format.sh).
#   scripts/bootstrap.sh [--examples] [--package] [--bench]
set -euo pipefail

packages=(g++ cmake make ccache python3-dev python3-numpy python3-pytest python3-mypy python3-distributed
  python3-cryptography libtbb-dev libgtest-dev)
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ "$release" = bookworm ] && packages+=(clang-format-14)
for option in "$@"; do
  case "$option" in
    --examples) packages+=(python3-matplotlib) ;;
    --package) packages+=(python3-pip python3-setuptools python3-wheel python3-venv) ;;
    --bench) packages+=(python3-torch libopenblas0-pthread) ;;
    *) echo "bootstrap.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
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
