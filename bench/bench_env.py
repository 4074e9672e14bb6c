"""VecEnv("CartPole-v1").step_all against the code a user would otherwise run, side by side.

- A NumPy-vectorised cart-pole of the same equations, with the same automatic reset and the same result
  (observations, rewards, uint8 flags, a list of terminal observations with None). Goals: VecEnv at least
  20x its steps/s at n = 8 and 5x at n = 8192.
- A plain single-threaded C++ loop over the same core cart-poles (the test-only extension _vesk_env_loop):
  the ratio is VecEnv's throughput as a fraction of the loop's. Goal: at least 0.5 at n >= 1024.
- The forms of discrete actions: an int64 array (read from its buffer) against a list of ints.

Actions are drawn up front, uniformly, and cycled, so episodes end at the rate of a random policy.
"""
import os
import sys

import numpy as np

from common import compare, section

_BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build")
sys.path.insert(0, os.path.abspath(os.path.join(_BUILD, "python-test")))

import _vesk_core as vc  # noqa: E402
from _vesk_env_loop import CartPoleLoop  # noqa: E402

SIZES = (8, 64, 1024, 8192)
ACTION_SETS = 16
THETA_LIMIT = 0.20943951023931953


class NumpyCartPole:
    """n cart-poles in NumPy arrays: the same equations, automatic reset keeping terminal observations."""

    def __init__(self, n, seed=0):
        self.n = n
        self.rng = np.random.default_rng(seed)
        self.state = self.rng.uniform(-0.05, 0.05, size=(4, n))  # x, x_dot, theta, theta_dot
        self.steps = np.zeros(n, np.int64)

    def step(self, actions):
        x, x_dot, theta, theta_dot = self.state
        force = np.where(actions == 1, 10.0, -10.0)
        s, c = np.sin(theta), np.cos(theta)
        temp = (s * (theta_dot * (theta_dot * 0.05)) + force) / 1.1
        theta_acc = (s * 9.8 - c * temp) / ((((c * (c * -0.1)) / 1.1) + 1.3333333333333333) * 0.5)
        x_acc = temp - (c * (theta_acc * 0.05)) / 1.1
        new = np.empty_like(self.state)
        new[0] = x + x_dot * 0.02
        new[1] = x_dot + x_acc * 0.02
        new[2] = theta + theta_dot * 0.02
        new[3] = theta_dot + theta_acc * 0.02
        self.steps += 1
        terminated = (np.abs(new[0]) > 2.4) | (new[2] < -THETA_LIMIT) | (new[2] > THETA_LIMIT)
        truncated = ~terminated & (self.steps >= 500)
        obs = np.ascontiguousarray(new.T, dtype=np.float32)
        ended = np.flatnonzero(terminated | truncated)
        terminal_obs = [None] * self.n
        if ended.size:
            for i, row in zip(ended.tolist(), obs[ended]):
                terminal_obs[i] = row
            fresh = self.rng.uniform(-0.05, 0.05, size=(4, ended.size))
            new[:, ended] = fresh
            self.steps[ended] = 0
            obs[ended] = fresh.T
        self.state = new
        return {
            "obs": obs,
            "rewards": np.ones(self.n),
            "terminated": terminated.astype(np.uint8),
            "truncated": truncated.astype(np.uint8),
            "terminal_obs": terminal_obs,
        }


def cycled(step, action_sets):
    """A callable stepping with the next action set each call."""
    state = {"k": 0}

    def call():
        k = state["k"]
        state["k"] = (k + 1) % len(action_sets)
        return step(action_sets[k])

    return call


def action_sets(n, dtype=np.uint32):
    rng = np.random.default_rng(n)
    return [rng.integers(0, 2, n).astype(dtype) for _ in range(ACTION_SETS)]


def steps_per_second(n, seconds):
    return f"{n / seconds / 1e6:7.2f} M steps/s"


def main():
    section("VecEnv('CartPole-v1').step_all vs a NumPy-vectorised cart-pole (goal: 20x at n = 8, 5x at n = 8192)")
    for n in SIZES:
        acts = action_sets(n)
        ours, peer = compare(f"n = {n}", cycled(vc.VecEnv(n).step_all, acts), cycled(NumpyCartPole(n).step, acts))
        print(f"    vesk {steps_per_second(n, ours)}   numpy {steps_per_second(n, peer)}")

    section("VecEnv.step_all vs a plain single-threaded C++ loop (ratio = VecEnv's share; goal >= 0.5 at n >= 1024)")
    for n in SIZES:
        acts = action_sets(n)
        ours, peer = compare(f"n = {n}", cycled(vc.VecEnv(n).step_all, acts), cycled(CartPoleLoop(n).step, acts),
                             peer_name="c++ loop")
        print(f"    vesk {steps_per_second(n, ours)}   c++ loop {steps_per_second(n, peer)}")

    section("Discrete actions as an int64 array vs a list of ints, n = 1024")
    acts = action_sets(1024, np.int64)
    compare("int64 array vs list[int]", cycled(vc.VecEnv(1024).step_all, acts),
            cycled(vc.VecEnv(1024).step_all, [a.tolist() for a in acts]), peer_name="list")


if __name__ == "__main__":
    main()
