#!/usr/bin/env bash
# Installs what is missing, builds the module, and runs the main job: PPO on CartPole until it balances the
# pole (examples/train_cartpole_ppo.py, learning curve in build/cartpole_ppo.png). Arguments go to the script.
# Only _vesk_core is built; build/ has the flags of scripts/test-all.sh, so neither rebuilds the other's work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --examples
scripts/build.sh _vesk_core
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/train_cartpole_ppo.py "$@"
