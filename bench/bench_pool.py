"""Every call that can use the thread pool, timed on one CPU and on all CPUs, and against an earlier build.

For each call and size the first table prints the time on one CPU (the calling thread pinned to one CPU and
the pool bounded to that one thread, so every call runs on its calling thread) against that on every CPU the
process may use, and the ratio one CPU / all CPUs: above 1 the pool helps, below 1 it costs. Goals: at least
0.95 at every size of every call, and at least 2 for step_all at n = 65536 and compute_gae_batched at
8192 x 64 on 8 CPUs.

With an earlier build of the module (`--base DIR` or VESK_BASE_BUILD_DIR, its build directory: a build of
264986e, which handed every call to the pool), the second table prints this build's time on all CPUs over
that build's, a cost: goal at most 1.05 for every call. Each round then also runs a process that loads both
builds' modules side by side and times their calls batch by batch in turn, as the first table's processes do
with one CPU and all, so that the two sides of a cost are measured within milliseconds of each other rather
than in processes minutes apart. The two modules share oneTBB's workers, as any two libraries on it do.

Each round is a fresh interpreter, so that one round's caches, page faults and learnt settings do not carry
into the next. Within it, each case runs batches of calls on one CPU and on all CPUs in turn, each batch
after a short settling spell in its setting, and takes the median batch of each; a case's ratio is the
median of the per-round ratios, bracketed by their quartiles. Taking turns within a process matters on a
virtual machine, whose speed swings by half and more from one second to the next with its neighbours' load:
the two sides of a ratio are measured within milliseconds of each other.

The machine's load changes what the pool can gain: where other processes keep CPUs busy, the pool's workers
wait for them. The load average is printed before and after each table. Three conditions:
- quiet (the default): judge the gains here, on a machine with nothing else running;
- `--busy`: one busy process per CPU beside the measuring processes, for the whole run;
- `--gap MS`: each call follows a pause of MS milliseconds (not timed), so that the pool's workers have gone
  to sleep and their idle CPUs must be woken for every call. A virtual machine's host wakes a CPU that has
  slept for milliseconds slowly: this is where handing every call to the pool loses to one CPU. The calling
  thread is then pinned to the same CPU on both sides, once the pool's workers have started.
`--rounds N` sets the rounds (default 7); `--only WORD` keeps the cases whose call name contains WORD.
"""
import argparse
import importlib.machinery
import importlib.util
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


def step_all(vc, n):
    env = vc.VecEnv(n, seed=0)
    rng = np.random.default_rng(n)
    actions = [rng.integers(0, 2, n).astype(np.int64) for _ in range(8)]
    return cycled([lambda a=a: env.step_all(a) for a in actions])


def gae_batched(vc, n_envs, n_steps=64):
    rng = np.random.default_rng(0)
    n = n_envs * n_steps
    args = (rng.standard_normal(n), rng.standard_normal(n), (rng.random(n) < 0.02) * 1.0,
            rng.standard_normal(n_envs), n_steps, 0.99, 0.95)
    return lambda: vc.compute_gae_batched(*args)


def random_shift(vc, batch):
    images = np.random.default_rng(0).random(batch * 3 * 84 * 84, dtype=np.float32)
    return lambda: vc.random_shift_batch(images, batch, 3, 84, 84, 4, 7)


def batch_kl(vc, batch, seq_len):
    rng = np.random.default_rng(0)
    p, r = -rng.random(batch * seq_len), -rng.random(batch * seq_len)
    return lambda: vc.compute_batch_token_kl(p, r, seq_len)


def group_advantages(vc, n, group=16):
    rewards = np.random.default_rng(0).standard_normal(n)
    return lambda: vc.compute_batch_group_advantages(rewards, group)


def act(vc, backend, batch):
    policy = vc.ActorCritic(backend, 4, 2)
    obs = np.random.default_rng(0).standard_normal(batch * 4).astype(np.float32)
    return lambda: policy.act(obs)


def value(vc, backend, batch):
    policy = vc.ActorCritic(backend, 4, 2)
    obs = np.random.default_rng(0).standard_normal(batch * 4).astype(np.float32)
    return lambda: policy.value(obs)


def ppo_step(vc, backend, batch):
    policy = vc.ActorCritic(backend, 4, 2, lr=1e-5)
    rng = np.random.default_rng(0)
    f = lambda: rng.standard_normal(batch).astype(np.float32)  # noqa: E731
    args = (rng.standard_normal(batch * 4).astype(np.float32), rng.integers(0, 2, batch).astype(np.float32),
            -np.abs(f()), f(), f(), f())
    return lambda: policy.ppo_step(*args)


def replay_sample(vc, batch, obs_dim=64):
    capacity = 65536
    buf = vc.ReplayBuffer(capacity, obs_dim, 1)
    rng = np.random.default_rng(0)
    obs = rng.standard_normal(capacity * obs_dim).astype(np.float32)
    buf.push_batch(obs, obs, np.zeros(capacity, np.float32), np.ones(capacity, np.float32),
                   np.zeros(capacity, np.uint8), np.zeros(capacity, np.uint8))
    seeds = iter(range(1 << 62))
    return lambda: buf.sample(batch, next(seeds))


def prioritized_sample(vc, batch, obs_dim=17, act_dim=6):
    capacity = 65536
    buf = vc.PrioritizedReplayBuffer(capacity, obs_dim, act_dim)
    rng = np.random.default_rng(0)
    obs, act = rng.standard_normal(obs_dim).astype(np.float32), np.zeros(act_dim, np.float32)
    for p in rng.uniform(0.1, 10.0, capacity):
        buf.push(obs, act, 0.0, False, False, obs, p)
    seeds = iter(range(1 << 62))
    return lambda: buf.sample(batch, next(seeds))


def running_stats(vc, batch, dim):
    stats = vc.RunningStatsVec(dim)
    data = np.random.default_rng(0).standard_normal(batch * dim)
    return lambda: stats.batch_update(data, batch)


def rollout_batch(vc, n_steps, n_envs, obs_dim):
    rng = np.random.default_rng(0)
    n = n_steps * n_envs
    f32 = lambda k: rng.standard_normal(k).astype(np.float32)  # noqa: E731
    args = (f32(n * obs_dim), f32(n), rng.standard_normal(n), np.zeros(n), rng.standard_normal(n),
            rng.standard_normal(n), obs_dim, 1, n_steps, n_envs)
    return lambda: vc.RolloutBatch(*args)


# (call, size, maker): the sizes run from where the call first uses the pool to where it gains most. A case of
# two sizes in turn times a call of each, one after the other (its time is that of one call, their mean): the
# pool judges a call by what calls of about its size at its site took, and one size must not be judged by the
# other's times.
CASES = [
    *[("step_all", f"n = {n}", lambda vc, n=n: step_all(vc, n)) for n in (256, 512, 1024, 2048, 8192, 65536)],
    *[("compute_gae_batched", f"{n} x 64", lambda vc, n=n: gae_batched(vc, n)) for n in (1024, 2048, 8192)],
    ("random_shift_batch", "16 x 3x84x84", lambda vc: random_shift(vc, 16)),
    ("random_shift_batch", "256 x 3x84x84", lambda vc: random_shift(vc, 256)),
    ("compute_batch_token_kl", "64 x 1024", lambda vc: batch_kl(vc, 64, 1024)),
    ("compute_batch_token_kl", "1024 x 1024", lambda vc: batch_kl(vc, 1024, 1024)),
    ("compute_batch_token_kl", "256 and 1024 x 1024 in turn",
     lambda vc: cycled([batch_kl(vc, 256, 1024), batch_kl(vc, 1024, 1024)])),
    ("compute_batch_group_advantages", "2^16", lambda vc: group_advantages(vc, 1 << 16)),
    ("compute_batch_group_advantages", "2^20", lambda vc: group_advantages(vc, 1 << 20)),
    *[("ActorCritic.act, tensor", f"batch {n}", lambda vc, n=n: act(vc, "tensor", n)) for n in (64, 256, 1024, 4096)],
    ("ActorCritic.act, tensor", "batch 8192", lambda vc: act(vc, "tensor", 8192)),
    ("ActorCritic.act, tensor", "batch 256 and 4096 in turn",
     lambda vc: cycled([act(vc, "tensor", 256), act(vc, "tensor", 4096)])),
    *[("ActorCritic.value, tensor", f"batch {n}", lambda vc, n=n: value(vc, "tensor", n)) for n in (64, 1024, 4096)],
    ("ActorCritic.ppo_step, tensor", "batch 256", lambda vc: ppo_step(vc, "tensor", 256)),
    ("ActorCritic.ppo_step, tensor", "batch 2048", lambda vc: ppo_step(vc, "tensor", 2048)),
    ("ActorCritic.ppo_step, graph", "batch 2048", lambda vc: ppo_step(vc, "graph", 2048)),
    *[("ReplayBuffer.sample", f"batch {n}, 64 floats", lambda vc, n=n: replay_sample(vc, n))
      for n in (256, 1024, 4096)],
    ("ReplayBuffer.sample", "batch 16384, 64 floats", lambda vc: replay_sample(vc, 16384)),
    *[("PrioritizedReplayBuffer.sample", f"batch {n}", lambda vc, n=n: prioritized_sample(vc, n))
      for n in (256, 1024, 4096)],
    ("RolloutBatch", "128 x 64 steps, 16 floats", lambda vc: rollout_batch(vc, 128, 64, 16)),
    ("RolloutBatch", "512 x 64 steps, 64 floats", lambda vc: rollout_batch(vc, 512, 64, 64)),
    ("RunningStatsVec.batch_update", "64 x 4096", lambda vc: running_stats(vc, 64, 4096)),
    ("RunningStatsVec.batch_update", "16 x 65536", lambda vc: running_stats(vc, 16, 65536)),
    ("RunningStatsVec.batch_update", "4096 x 376", lambda vc: running_stats(vc, 4096, 376)),
]


def start_workers():
    """Starts every worker of the pool. oneTBB starts them when work first waits for them, each on the CPUs of
    the thread that starts it, so a calling thread pinned before they all exist would pin them too."""
    want = len(os.listdir("/proc/self/task")) + vc.get_num_threads() - 1
    call, deadline = gae_batched(vc, 8192), time.monotonic() + 10
    while len(os.listdir("/proc/self/task")) < want:
        if time.monotonic() > deadline:
            raise SystemExit("the pool's workers did not all start")
        call()


class Setting:
    """One CPU (the calling thread pinned to one, the pool bounded to one thread) or all of them. An earlier
    build without a bound on the pool has the second only. Where calls follow pauses, the calling thread stays
    pinned to that CPU on all CPUs too: a thread that wakes from a pause on another CPU finds its caches cold,
    which costs a call that never uses the pool as much, and is no part of what the pool gains."""

    def __init__(self, pin_caller):
        self.cpus = os.sched_getaffinity(0)
        self.all = vc.get_num_threads() if hasattr(vc, "get_num_threads") else None
        self.caller = {max(self.cpus)}
        if pin_caller:
            start_workers()
        self.caller_on_all = self.caller if pin_caller else self.cpus

    def one_cpu(self):
        vc.set_num_threads(1)
        os.sched_setaffinity(0, self.caller)  # this thread only; the pool's workers keep theirs

    def every_cpu(self):
        os.sched_setaffinity(0, self.caller_on_all)
        if self.all is not None:
            vc.set_num_threads(self.all)


class Calls:
    """Calls of one case, each after a pause of `gap` seconds where one is set; only the calls are timed."""

    def __init__(self, fn, gap):
        self.fn, self.gap = fn, gap

    def timed(self, number):
        """Seconds per call, over `number` calls."""
        spent = 0.0
        for _ in range(number):
            if self.gap:
                time.sleep(self.gap)
            t0 = time.perf_counter()
            self.fn()
            spent += time.perf_counter() - t0
        return spent / number

    def settle(self, seconds, least_calls=1):
        """Calls for `seconds`, pauses included; the calls made per second."""
        calls, t0 = 0, time.perf_counter()
        while time.perf_counter() - t0 < seconds or calls < least_calls:
            self.timed(1)
            calls += 1
        return calls / (time.perf_counter() - t0)


def load_beside(build):
    """The module of the build in `build`, loaded into this process beside this build's: each has its own
    types and state (a pacer, a bound), and they share oneTBB's workers, as any two libraries on oneTBB do."""
    paths = [os.path.join(build, "python", "_vesk_core" + suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    path = next((p for p in paths if os.path.exists(p)), None)
    if path is None:
        raise SystemExit(f"no built _vesk_core module in {os.path.join(build, 'python')}")
    ours = sys.modules.pop("_vesk_core")
    try:
        spec = importlib.util.spec_from_file_location("_vesk_core", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        sys.modules["_vesk_core"] = ours


def measure(only, sides, gap, base):
    """This process's median seconds per call of every case kept, on each of `sides` as JSON on the last line:
    "one" CPU or "all" CPUs with this build, or all CPUs with the build in `base` ("base"), loaded beside it."""
    setting = Setting(pin_caller=gap > 0)
    module = {"one": vc, "all": vc, "base": load_beside(base) if "base" in sides else None}
    enter = {"one": setting.one_cpu, "all": setting.every_cpu, "base": setting.every_cpu}
    times = {}
    for i, (call, size, maker) in enumerate(CASES):
        if only and only not in call:
            continue
        # Sides on one module share its objects: the one-CPU and all-CPU calls step the same environments.
        made = {}
        for side in sides:
            if module[side] not in made:
                made[module[side]] = Calls(maker(module[side]), gap)
        calls = {side: made[module[side]] for side in sides}
        numbers = {}
        for side in sides:
            enter[side]()
            numbers[side] = max(1, int(BATCH_SECONDS * calls[side].settle(WARMUP_SECONDS, least_calls=3)))
        batches = {side: [] for side in sides}
        for b in range(len(sides) * BATCHES):
            side = sides[b % len(sides)]
            enter[side]()
            calls[side].settle(SETTLE_SECONDS)
            batches[side].append(calls[side].timed(numbers[side]))
        setting.every_cpu()
        times[i] = {side: statistics.median(b) for side, b in batches.items()}
    print(json.dumps(times), flush=True)


def child(build, opts, sides):
    """One fresh process's times (see measure) with the module of `build`, and the load average as it ended."""
    args = [sys.executable, os.path.abspath(__file__), MEASURE_FLAG, "--sides", ",".join(sides),
            "--gap", str(opts.gap)]
    if opts.only:
        args += ["--only", opts.only]
    if "base" in sides:
        args += ["--base", opts.base]
    done = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, VESK_BUILD_DIR=build))
    if done.returncode != 0:
        raise SystemExit(f"a measuring process failed:\n{done.stderr}")
    return {int(k): v for k, v in json.loads(done.stdout.splitlines()[-1]).items()}, os.getloadavg()[0]


def busy_processes():
    """One process per CPU that spins until killed."""
    spin = "while True: pass"
    return [subprocess.Popen([sys.executable, "-c", spin]) for _ in os.sched_getaffinity(0)]


def load_line(when):
    one, five, fifteen = os.getloadavg()
    return f"load average {when}: {one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min) on {os.cpu_count()} CPUs"


def loads_line(loads):
    return f"1-minute load average as each round ended: {min(loads):.2f} to {max(loads):.2f}, median " \
           f"{statistics.median(loads):.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="")
    parser.add_argument("--base", default=os.environ.get("VESK_BASE_BUILD_DIR"),
                        help="the build directory of an earlier build to compare with")
    parser.add_argument("--busy", action="store_true", help="one busy process per CPU beside the run")
    parser.add_argument("--gap", type=float, default=0.0, help="milliseconds of pause before every call")
    parser.add_argument(MEASURE_FLAG, action="store_true")
    parser.add_argument("--sides", default="one,all")
    opts = parser.parse_args()
    if opts.measure:
        measure(opts.only, opts.sides.split(","), opts.gap / 1e3, opts.base)
        return

    ours = os.path.abspath(os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build"))
    base = os.path.abspath(opts.base) if opts.base else None
    cpus = len(os.sched_getaffinity(0))
    condition = "beside one busy process per CPU" if opts.busy else "quiet"
    if opts.gap:
        condition += f", a pause of {opts.gap:g} ms before every call"
    print(f"condition: {condition}", flush=True)
    print(load_line("at the start"), flush=True)
    busy = busy_processes() if opts.busy else []
    try:
        rounds, pairs, loads = [], [], []
        for r in range(opts.rounds):
            times, load = child(ours, opts, ["one", "all"])
            rounds.append(times)
            loads.append(load)
            if base:
                times, load = child(ours, opts, ["all", "base"] if r % 2 == 0 else ["base", "all"])
                pairs.append(times)
                loads.append(load)
    finally:
        for p in busy:
            p.kill()
            p.wait()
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
    if base:
        section(f"All CPUs, this build's time / the build in {base}, medians of {opts.rounds} rounds, the two "
                "builds loaded into one process and timed batch by batch in turn (a cost; goal: <= 1.05 "
                "everywhere)")
        for i, (call, size, _) in enumerate(CASES):
            if i not in pairs[0]:
                continue
            costs = [p[i]["all"] / p[i]["base"] for p in pairs]
            low, high = quartiles(costs)
            print(f"  {call + ', ' + size:<52} this {fmt(statistics.median([p[i]['all'] for p in pairs]))}   "
                  f"base {fmt(statistics.median([p[i]['base'] for p in pairs]))}   "
                  f"cost {statistics.median(costs):6.2f}  [{low:.3g}-{high:.3g}]", flush=True)
    print(loads_line(loads), flush=True)
    print(load_line("at the end"), flush=True)


if __name__ == "__main__":
    main()
