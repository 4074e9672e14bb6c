#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: PPO on CartPole until it balances the pole
# (examples/train_cartpole_ppo.py, learning curve in build/cartpole_ppo.png). Arguments go to the script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --examples
scripts/build.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/train_cartpole_ppo.py "$@"
