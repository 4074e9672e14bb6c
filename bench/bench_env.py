"""VecEnv("CartPole-v1").step_all against the code a user would otherwise run, side by side.

- A NumPy-vectorised cart-pole of the same equations, with the same automatic reset and the same result
  (observations, rewards, uint8 flags, a list of terminal observations with None).
- A plain single-threaded C++ loop over the same core cart-poles (the test-only extension _vesk_env_loop):
  the ratio is VecEnv's throughput as a fraction of the loop's.
- VecEnv on every CPU against VecEnv on one: the pool's gain.
- The forms of discrete actions: an int64 array (read from its buffer) against a list of ints.

Actions are drawn up front, uniformly, and cycled, so episodes end at the rate of a random policy.

Each stepping comparison runs twice: in this process on every CPU it may use, and in a child process pinned
whole to one CPU (the pool then has one thread). Goals: against NumPy, 20x at n = 8 on all CPUs, and at
n = 8192 at least level on one CPU and 3x on all; against the loop, a share of at least 0.5 from n = 1024 on,
and at least 0.87 (VecEnv within 1.15x of the loop's time) at n = 8192 on one CPU; the pool's gain above 1
from n = 1024 on. The gain is the ratio of the two processes' medians, not of interleaved rounds: its
bracket pairs the quartiles (the slow quartile of one over the fast one of the other).

The load average is printed before and after. Near the CPU count or above it, the pool's threads wait for
CPUs: the all-CPU rows fall to the one-CPU ones or below and every bracket widens, so judge the pool only
on a quiet machine.
"""
import json
import os
import statistics
import subprocess
import sys

ONE_CPU_FLAG = "--one-cpu"
if __name__ == "__main__" and ONE_CPU_FLAG in sys.argv:
    # Before the module loads, so its pool sees one CPU and starts one thread.
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})

import numpy as np  # noqa: E402

from common import compare, interleaved, quartiles, row, section  # noqa: E402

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
            for i, values in zip(ended.tolist(), obs[ended]):
                terminal_obs[i] = values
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


def vec_against(label, n, peer, peer_name, acts):
    """One interleaved comparison row of VecEnv(n).step_all against `peer`; VecEnv's per-round times."""
    times = interleaved({"vesk": cycled(vc.VecEnv(n).step_all, acts), peer_name: cycled(peer, acts)})
    ours, theirs = times["vesk"], times[peer_name]
    row(label, statistics.median(ours), statistics.median(theirs), peer_name,
        ratios=[p / o for o, p in zip(ours, theirs)])
    print(f"    vesk {steps_per_second(n, statistics.median(ours))}   "
          f"{peer_name} {steps_per_second(n, statistics.median(theirs))}", flush=True)
    return ours


def stepping_sections(where):
    """The NumPy and C++-loop comparisons at every size; VecEnv's round times per size."""
    section(f"VecEnv('CartPole-v1').step_all vs a NumPy-vectorised cart-pole, {where} "
            "(goals: 20x at n = 8 on all CPUs; at n = 8192 1x on one CPU, 3x on all)")
    vesk = {}
    for n in SIZES:
        vesk[n] = vec_against(f"n = {n}", n, NumpyCartPole(n).step, "numpy", action_sets(n))
    section(f"VecEnv.step_all vs a plain single-threaded C++ loop, {where} (ratio = VecEnv's share; goals: "
            ">= 0.87 at n = 8192 on one CPU, >= 0.5 at n >= 1024)")
    for n in SIZES:
        vesk[n] += vec_against(f"n = {n}", n, CartPoleLoop(n).step, "c++ loop", action_sets(n))
    return vesk


def load_line(when):
    one, five, fifteen = os.getloadavg()
    return f"load average {when}: {one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min) on {os.cpu_count()} CPUs"


def one_cpu_child():
    """This file again in a process pinned to one CPU: its rows pass through, its VecEnv times come back."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), ONE_CPU_FLAG], stdout=subprocess.PIPE,
                             text=True, env=os.environ)
    times = None
    for line in child.stdout:
        if line.startswith(ONE_CPU_FLAG):
            times = {int(n): t for n, t in json.loads(line[len(ONE_CPU_FLAG):]).items()}
        else:
            print(line, end="", flush=True)
    if child.wait() != 0 or times is None:
        raise SystemExit("the one-CPU run failed")
    return times


def main():
    if ONE_CPU_FLAG in sys.argv:
        times = stepping_sections(f"one CPU (pinned to CPU {max(os.sched_getaffinity(0))})")
        print(ONE_CPU_FLAG + json.dumps(times), flush=True)
        return

    print(load_line("at the start"), flush=True)
    cpus = len(os.sched_getaffinity(0))
    pool = stepping_sections(f"all {cpus} CPUs")
    one = one_cpu_child()

    section(f"VecEnv.step_all on all {cpus} CPUs vs on one (ratio = the pool's gain; goal > 1 from n = 1024 on)")
    for n in SIZES:
        fast, slow = quartiles(pool[n]), quartiles(one[n])
        row(f"n = {n}", statistics.median(pool[n]), statistics.median(one[n]), "one cpu",
            spread=(slow[0] / fast[1], slow[1] / fast[0]))

    section("Discrete actions as an int64 array vs a list of ints, n = 1024")
    acts = action_sets(1024, np.int64)
    compare("int64 array vs list[int]", cycled(vc.VecEnv(1024).step_all, acts),
            cycled(vc.VecEnv(1024).step_all, [a.tolist() for a in acts]), peer_name="list")
    print(load_line("at the end"), flush=True)


if __name__ == "__main__":
    main()
