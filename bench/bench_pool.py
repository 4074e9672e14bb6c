"""Every call that can use the thread pool, timed on one CPU and on all CPUs, side by side in one run.

For each call and size the row prints the time on one CPU (the calling thread pinned to one CPU and the pool
bounded to that one thread, so every call runs on its calling thread) against that on every CPU the process
may use, and the ratio one CPU / all CPUs: above 1 the pool helps, below 1 it costs. Goals: at least 0.95 at
every size of every call, and at least 2 for step_all at n = 65536 and compute_gae_batched at 8192 x 64 on 8
CPUs.

Each round is a fresh interpreter, so that one round's caches, page faults and learnt settings do not carry
into the next. Within it, each case runs batches of calls on one CPU and on all CPUs in turn, each batch
after a short settling spell in its setting, and takes the median batch of each; a case's ratio is the
median of the per-round ratios, bracketed by their quartiles. Taking turns within a process matters on a
virtual machine, whose speed swings by half and more from one second to the next with its neighbours' load:
the two sides of a ratio are measured within milliseconds of each other.

The machine's load changes what the pool can gain: where other processes keep CPUs busy, the pool's workers
wait for them. The load average is printed before and after; judge the "never below 0.95" goal on any
machine, and the gains on a quiet one. `--rounds N` sets the rounds (default 7); `--only WORD` keeps the cases
whose call name contains WORD.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from common import fmt, quartiles, section

import _vesk_core as vc

MEASURE_FLAG = "--measure"
WARMUP_SECONDS = 0.15
SETTLE_SECONDS = 0.05
BATCH_SECONDS = 0.02
BATCHES = 7


def cycled(calls):
    state = {"k": 0}

    def call():
        k = state["k"]
        state["k"] = (k + 1) % len(calls)
        calls[k]()

    return call


def step_all(n):
    env = vc.VecEnv(n, seed=0)
    rng = np.random.default_rng(n)
    actions = [rng.integers(0, 2, n).astype(np.int64) for _ in range(8)]
    return cycled([lambda a=a: env.step_all(a) for a in actions])


def gae_batched(n_envs, n_steps=64):
    rng = np.random.default_rng(0)
    n = n_envs * n_steps
    args = (rng.standard_normal(n), rng.standard_normal(n), (rng.random(n) < 0.02) * 1.0,
            rng.standard_normal(n_envs), n_steps, 0.99, 0.95)
    return lambda: vc.compute_gae_batched(*args)


def random_shift(batch):
    images = np.random.default_rng(0).random(batch * 3 * 84 * 84, dtype=np.float32)
    return lambda: vc.random_shift_batch(images, batch, 3, 84, 84, 4, 7)


def batch_kl(batch, seq_len):
    rng = np.random.default_rng(0)
    p, r = -rng.random(batch * seq_len), -rng.random(batch * seq_len)
    return lambda: vc.compute_batch_token_kl(p, r, seq_len)


def group_advantages(n, group=16):
    rewards = np.random.default_rng(0).standard_normal(n)
    return lambda: vc.compute_batch_group_advantages(rewards, group)


def act(backend, batch):
    policy = vc.ActorCritic(backend, 4, 2)
    obs = np.random.default_rng(0).standard_normal(batch * 4).astype(np.float32)
    return lambda: policy.act(obs)


def ppo_step(backend, batch):
    policy = vc.ActorCritic(backend, 4, 2, lr=1e-5)
    rng = np.random.default_rng(0)
    f = lambda: rng.standard_normal(batch).astype(np.float32)  # noqa: E731
    args = (rng.standard_normal(batch * 4).astype(np.float32), rng.integers(0, 2, batch).astype(np.float32),
            -np.abs(f()), f(), f(), f())
    return lambda: policy.ppo_step(*args)


def replay_sample(batch, obs_dim=64):
    capacity = 65536
    buf = vc.ReplayBuffer(capacity, obs_dim, 1)
    rng = np.random.default_rng(0)
    obs = rng.standard_normal(capacity * obs_dim).astype(np.float32)
    buf.push_batch(obs, obs, np.zeros(capacity, np.float32), np.ones(capacity, np.float32),
                   np.zeros(capacity, np.uint8), np.zeros(capacity, np.uint8))
    seeds = iter(range(1 << 62))
    return lambda: buf.sample(batch, next(seeds))


def running_stats(batch, dim):
    stats = vc.RunningStatsVec(dim)
    data = np.random.default_rng(0).standard_normal(batch * dim)
    return lambda: stats.batch_update(data, batch)


def rollout_batch(n_steps, n_envs, obs_dim):
    rng = np.random.default_rng(0)
    n = n_steps * n_envs
    f32 = lambda k: rng.standard_normal(k).astype(np.float32)  # noqa: E731
    args = (f32(n * obs_dim), f32(n), rng.standard_normal(n), np.zeros(n), rng.standard_normal(n),
            rng.standard_normal(n), obs_dim, 1, n_steps, n_envs)
    return lambda: vc.RolloutBatch(*args)


# (call, size, maker): the sizes run from where the call first uses the pool to where it gains most.
CASES = [
    ("step_all", "n = 512", lambda: step_all(512)),
    ("step_all", "n = 1024", lambda: step_all(1024)),
    ("step_all", "n = 2048", lambda: step_all(2048)),
    ("step_all", "n = 8192", lambda: step_all(8192)),
    ("step_all", "n = 65536", lambda: step_all(65536)),
    ("compute_gae_batched", "1024 x 64", lambda: gae_batched(1024)),
    ("compute_gae_batched", "2048 x 64", lambda: gae_batched(2048)),
    ("compute_gae_batched", "8192 x 64", lambda: gae_batched(8192)),
    ("random_shift_batch", "16 x 3x84x84", lambda: random_shift(16)),
    ("random_shift_batch", "256 x 3x84x84", lambda: random_shift(256)),
    ("compute_batch_token_kl", "64 x 1024", lambda: batch_kl(64, 1024)),
    ("compute_batch_token_kl", "1024 x 1024", lambda: batch_kl(1024, 1024)),
    ("compute_batch_group_advantages", "2^16", lambda: group_advantages(1 << 16)),
    ("compute_batch_group_advantages", "2^20", lambda: group_advantages(1 << 20)),
    ("ActorCritic.act, tensor", "batch 64", lambda: act("tensor", 64)),
    ("ActorCritic.act, tensor", "batch 1024", lambda: act("tensor", 1024)),
    ("ActorCritic.act, tensor", "batch 8192", lambda: act("tensor", 8192)),
    ("ActorCritic.ppo_step, tensor", "batch 256", lambda: ppo_step("tensor", 256)),
    ("ActorCritic.ppo_step, tensor", "batch 2048", lambda: ppo_step("tensor", 2048)),
    ("ActorCritic.ppo_step, graph", "batch 2048", lambda: ppo_step("graph", 2048)),
    ("ReplayBuffer.sample", "batch 1024, 64 floats", lambda: replay_sample(1024)),
    ("ReplayBuffer.sample", "batch 16384, 64 floats", lambda: replay_sample(16384)),
    ("RolloutBatch", "128 x 64 steps, 16 floats", lambda: rollout_batch(128, 64, 16)),
    ("RolloutBatch", "512 x 64 steps, 64 floats", lambda: rollout_batch(512, 64, 64)),
    ("RunningStatsVec.batch_update", "64 x 4096", lambda: running_stats(64, 4096)),
    ("RunningStatsVec.batch_update", "16 x 65536", lambda: running_stats(16, 65536)),
]


class Setting:
    """One CPU (the calling thread pinned to one, the pool bounded to one thread) or all of them."""

    def __init__(self):
        self.cpus = os.sched_getaffinity(0)
        self.all = vc.get_num_threads()

    def one_cpu(self):
        vc.set_num_threads(1)
        os.sched_setaffinity(0, {max(self.cpus)})  # this thread only; the pool's workers keep theirs

    def every_cpu(self):
        os.sched_setaffinity(0, self.cpus)
        vc.set_num_threads(self.all)


def timed_batch(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def settle(fn, seconds, least_calls=1):
    calls, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds or calls < least_calls:
        fn()
        calls += 1
    return calls / (time.perf_counter() - t0)


def measure(only):
    """This process's median seconds per call of every case kept, on one CPU and on all, as JSON on the last
    line."""
    setting = Setting()
    enter = {"one": setting.one_cpu, "all": setting.every_cpu}
    times = {}
    for i, (call, size, maker) in enumerate(CASES):
        if only and only not in call:
            continue
        fn = maker()
        numbers = {}
        for side in enter:
            enter[side]()
            numbers[side] = max(1, int(BATCH_SECONDS * settle(fn, WARMUP_SECONDS, least_calls=3)))
        batches = {side: [] for side in enter}
        for b in range(2 * BATCHES):
            side = ("one", "all")[b % 2]
            enter[side]()
            settle(fn, SETTLE_SECONDS)
            batches[side].append(timed_batch(fn, numbers[side]))
        setting.every_cpu()
        times[i] = {side: statistics.median(b) for side, b in batches.items()}
    print(json.dumps(times), flush=True)


def child(only):
    args = [sys.executable, os.path.abspath(__file__), MEASURE_FLAG]
    if only:
        args += ["--only", only]
    done = subprocess.run(args, capture_output=True, text=True, env=os.environ)
    if done.returncode != 0:
        raise SystemExit(f"a measuring process failed:\n{done.stderr}")
    return {int(k): v for k, v in json.loads(done.stdout.splitlines()[-1]).items()}


def load_line(when):
    one, five, fifteen = os.getloadavg()
    return f"load average {when}: {one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min) on {os.cpu_count()} CPUs"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="")
    parser.add_argument(MEASURE_FLAG, action="store_true")
    opts = parser.parse_args()
    if opts.measure:
        measure(opts.only)
        return

    cpus = len(os.sched_getaffinity(0))
    print(load_line("at the start"), flush=True)
    rounds = [child(opts.only) for _ in range(opts.rounds)]
    section(f"One CPU / all {cpus} CPUs, medians of {opts.rounds} rounds of fresh processes "
            "(above 1 the pool helps; goals: >= 0.95 everywhere, >= 2 at step_all n = 65536 and "
            "compute_gae_batched 8192 x 64)")
    for i, (call, size, _) in enumerate(CASES):
        if i not in rounds[0]:
            continue
        ratios = [r[i]["one"] / r[i]["all"] for r in rounds]
        low, high = quartiles(ratios)
        print(f"  {call + ', ' + size:<52} one cpu {fmt(statistics.median([r[i]['one'] for r in rounds]))}   "
              f"all {fmt(statistics.median([r[i]['all'] for r in rounds]))}   "
              f"ratio {statistics.median(ratios):6.2f}  [{low:.3g}-{high:.3g}]", flush=True)
    print(load_line("at the end"), flush=True)


if __name__ == "__main__":
    main()
