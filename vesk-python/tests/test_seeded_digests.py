# The cross-system digest comparison: it fails when an output of IEEE arithmetic alone differs or is missing.
import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "seeded_digests.py"


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, str(SCRIPT), *args], env=env, capture_output=True, text=True,
                          timeout=300)


@pytest.fixture(scope="module")
def ours():
    done = run()
    assert done.returncode == 0, done.stderr
    return dict(line.split() for line in done.stdout.splitlines())


def other_digest(d):
    return ("0" if d[0] != "0" else "1") + d[1:]


# Outputs of integer work and IEEE arithmetic (sqrt included) must agree bit for bit between two builds; those
# that go through the C library's exp, log, pow, sin or cos may differ with another C library.
@pytest.mark.parametrize("name, code", [
    ("replay_sample", 1),
    ("halfcheetah_trajectory", 1),
    ("gae_batched", 1),
    ("group_advantages", 1),
    ("random_shift", 1),
    ("prioritized_sample", 0),
    ("cartpole_trajectory", 0),
    ("pendulum_trajectory", 0),
    ("llm_token_kl", 0),
    ("tensor_policy_ppo", 0),
    ("graph_policy_ppo", 0),
    ("state_replay", 1),
    ("state_stats", 1),
    ("state_halfcheetah", 1),
    ("resume_stats", 1),
    ("resume_halfcheetah", 1),
    ("state_cartpole", 0),
    ("state_tensor_policy", 0),
    ("resume_graph_policy", 0),
])
def test_a_different_digest_fails_only_for_a_guaranteed_output(ours, tmp_path, name, code):
    theirs = dict(ours, **{name: other_digest(ours[name])})
    path = tmp_path / "theirs.txt"
    path.write_text("".join(f"{k} {v}\n" for k, v in theirs.items()))
    done = run("--compare", str(path))
    assert done.returncode == code, done.stdout + done.stderr
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert lines[name].startswith(f"{ours[name]}  differs (other: {theirs[name]})")
    assert all(lines[k] == f"{v}  same" for k, v in ours.items() if k != name)


@pytest.mark.parametrize("change", ["same", "missing here", "missing there"])
def test_the_same_outputs_pass_and_a_missing_one_fails(ours, tmp_path, change):
    theirs = dict(ours)
    if change == "missing here":
        theirs["an_output_of_another_version"] = "0123456789abcdef"
    elif change == "missing there":
        del theirs["pendulum_trajectory"]
    path = tmp_path / "theirs.txt"
    path.write_text("".join(f"{k} {v}\n" for k, v in theirs.items()))
    done = run("--compare", str(path))
    assert done.returncode == (0 if change == "same" else 1), done.stdout + done.stderr
