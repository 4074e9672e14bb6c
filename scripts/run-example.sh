#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example training-data job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/replay_and_gae.py
