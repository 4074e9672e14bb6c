"""examples/dask_ppo.py and examples/dask_sweep.py on local Dask clusters: what more workers buy.

1. Updates per second of dask_ppo.py's learner (broadcast, gather, train) on 1, 2 and 4 local workers, the
   module bound to 1 thread in each, at one batch per update for all three, split between the workers. The
   environment is a CartPole whose every step also takes SLOW_STEP_US of CPU work per environment, as a
   simulator's would: CartPole's own steps cost less than the learner's update of the rows they give, so no
   batch of it lets collection take most of an update. With one worker, collection takes over 90% of each
   update's time at this batch; the figure is printed. Rounds alternate between the three clusters; each
   side's figure is its median. Goal: 4 workers at least 2.5x the updates per second of 1.
2. Wall time to an average return of 475 over the last 20 episodes: dask_ppo.py on 2 local workers (its own
   count, which leaves out the cluster's start) against examples/train_cartpole_ppo.py, whole runs in
   rotation, --runs each (default 5) with seeds 0, 1, ..., their medians. Goal: the example's median at most 1.25x the main job's.
3. dask_sweep.py's wall time for 16 seeds on 1 and on 4 local workers, 2 module threads each (its own count,
   from the first task to the last run's end). Goal: 4 workers at least 3x faster than 1.

The machine's load average is printed with each section: on a busy machine the workers, the learner and the
Dask event loop wait for CPUs, and every figure here moves.

Run after a build: /usr/bin/python3 bench/bench_dask.py [--runs N] [--only updates|training|sweep]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np
from common import quartiles, section

import _vesk_core as vc

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "examples"))
sys.path.insert(0, EXAMPLES)
import dask_ppo  # noqa: E402

BATCH = 4096  # steps per update, split between the workers
ENVS_PER_WORKER = 4
SLOW_STEP_US = 150.0  # CPU work per environment step
UPDATES = 5  # per round and side
ROUNDS = 7
FINAL = re.compile(r"reached an average return of 475 after (\d+) steps in ([\d.]+) s$")
SWEEP_TIME = re.compile(r"^wall time ([\d.]+) s", re.M)


class SlowCartPoles:
    """A VecEnv of cart-poles whose step_all also takes SLOW_STEP_US of CPU work per environment."""

    def __init__(self, n, seed):
        self.envs, self.work = vc.VecEnv(n, seed=seed), n * SLOW_STEP_US * 1e-6

    def reset_all(self):
        return self.envs.reset_all()

    def step_all(self, actions):
        until = time.perf_counter() + self.work
        while time.perf_counter() < until:
            pass
        return self.envs.step_all(actions)


def make_slow_envs(n, seed):
    return SlowCartPoles(n, seed)


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + f" on {os.cpu_count()} CPUs"


def updates_per_second():
    from distributed import Client, LocalCluster

    section(f"Updates per second, {BATCH} steps per update split between the workers, {ENVS_PER_WORKER} "
            f"cart-poles per worker taking {SLOW_STEP_US:g} us of work per step, 1 module thread per worker "
            f"({load()})")
    cfg = dict(dask_ppo.main_job.DEFAULTS, batch=BATCH, envs_per_worker=ENVS_PER_WORKER,
               make_envs=make_slow_envs)
    sides = {}
    try:
        for n in (1, 2, 4):
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
            client = Client(cluster, direct_to_workers=True)
            sides[n] = (cluster, client, dask_ppo.Fleet(client, cfg, 1, seed=n))
        policy = vc.ActorCritic("tensor", 4, 2, seed=0)
        rng = np.random.default_rng(0)

        def update(fleet, k):
            t0 = time.perf_counter()
            rows, _, _ = fleet.gather(policy.get_weights(), k)
            t1 = time.perf_counter()
            dask_ppo.main_job.ppo_update(policy, rng, cfg, rows[:, :4], *(rows[:, c] for c in (
                dask_ppo.ACTION, dask_ppo.LOG_PROB, dask_ppo.ADVANTAGE, dask_ppo.RETURN, dask_ppo.VALUE)))
            return t1 - t0, time.perf_counter() - t0

        counters = {n: 0 for n in sides}
        for n, (_, _, fleet) in sides.items():  # every collector made and warm
            for _ in range(2):
                counters[n] += 1
                update(fleet, counters[n])
        rates, share = {n: [] for n in sides}, []
        for r in range(ROUNDS):
            order = list(sides)[r % 3:] + list(sides)[:r % 3]
            for n in order:
                gathered = total = 0.0
                for _ in range(UPDATES):
                    counters[n] += 1
                    g, t = update(sides[n][2], counters[n])
                    gathered, total = gathered + g, total + t
                rates[n].append(UPDATES / total)
                if n == 1:
                    share.append(gathered / total)
        print(f"  with 1 worker, collection (the gather) took {statistics.median(share):.1%} of each update's "
              f"time (median of {ROUNDS} rounds)")
        for n in sides:
            against_one = [a / b for a, b in zip(rates[n], rates[1])]
            low, high = quartiles(against_one)
            print(f"  {n} worker{'s' if n > 1 else ' '}  {statistics.median(rates[n]):7.2f} updates/s   "
                  f"{statistics.median(against_one):5.2f}x one worker [{low:.3g}-{high:.3g}]", flush=True)
        print(f"  goal: 4 workers at least 2.5x one worker ({load()})")
    finally:
        for cluster, client, fleet in sides.values():
            fleet.close()
            client.close()
            cluster.close()


def run(script, args):
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)] + args, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=900)
    return out.stdout if out.returncode == 0 else None


def time_to_475(runs):
    section(f"Wall time to an average return of 475, medians of {runs} runs each, in rotation ({load()})")
    commands = {"examples/dask_ppo.py, 2 local workers": ("dask_ppo.py", ["--workers", "2"]),
                "examples/train_cartpole_ppo.py": ("train_cartpole_ppo.py", ["--no-plot"])}
    results = {name: [] for name in commands}
    names = list(commands)
    for r in range(runs):
        for name in names[r % 2:] + names[:r % 2]:  # run r of each with seed r
            script, args = commands[name]
            out = run(script, args + ["--seed", str(r)])
            found = FINAL.search(out.strip().splitlines()[-1]) if out else None
            results[name].append((int(found[1]), float(found[2])) if found else None)
    for name, got in results.items():
        reached = [g for g in got if g]
        if not reached:
            print(f"  {name:<40} never reached 475")
            continue
        print(f"  {name:<40} {statistics.median(s for _, s in reached):6.2f} s   "
              f"{statistics.median(n for n, _ in reached):9,.0f} steps   "
              f"(times {', '.join(f'{s:.1f}' for _, s in reached)}; reached in {len(reached)} of {len(got)})")
    example, main = (results[name] for name in names)
    if all(example) and all(main):
        ratio = statistics.median(s for _, s in example) / statistics.median(s for _, s in main)
        print(f"  the example's median is {ratio:.2f}x the main job's (goal: at most 1.25x; {load()})", flush=True)


def sweep():
    section(f"examples/dask_sweep.py, 16 seeds, 2 module threads per worker ({load()})")
    seconds = {}
    for n in (1, 4):
        out = run("dask_sweep.py", ["--workers", str(n), "--threads-per-worker", "2", "--seeds", "16",
                                    "--no-plot"])
        found = SWEEP_TIME.search(out) if out else None
        seconds[n] = float(found[1]) if found else None
        print(f"  {n} worker{'s' if n > 1 else ' '}  " + (f"{seconds[n]:6.1f} s" if found else "failed") +
              f"   ({load()})", flush=True)
    if all(seconds.values()):
        print(f"  4 workers {seconds[1] / seconds[4]:.2f}x faster than 1 (goal: at least 3x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", choices=("updates", "training", "sweep"))
    args = parser.parse_args()
    # The workers of the local clusters import the example, this file's environment and the module.
    os.environ["PYTHONPATH"] = os.pathsep.join(sys.path)
    import distributed

    print(f"Dask distributed {distributed.__version__}; {load()}")
    if args.only in (None, "updates"):
        updates_per_second()
    if args.only in (None, "training"):
        time_to_475(args.runs)
    if args.only in (None, "sweep"):
        sweep()
    print(load())


if __name__ == "__main__":
    main()
