"""PolicyCollectors on a local Dask cluster against one in this process, and examples/dask_ppo.py against the
main job.

1. Collection throughput (env-steps/s), CartPole, 8 environments, n_steps 128: 1, 2 and 4 local worker
   processes, each holding the example's collector actor with the module bound to 2 threads, every actor asked
   for BATCHES batches at once; against one PolicyCollector in this process at 2 threads, received from the
   same number of times. Rounds alternate between the four sides; each side's figure is its median.
   Goal: 2 workers collect at least 1.6x the steps per second of one.
2. The Dask hop's cost per batch: an actor call that returns a stored batch (what the example's collector
   hands over) and one that takes the learner's weights, one call at a time, against the collection of a batch
   by an in-process PolicyCollector at 2 threads (its recv, called as fast as batches come).
3. Wall time to an average return of 475 over the last 20 episodes: examples/dask_ppo.py on a local cluster of
   2 workers (its own count, which leaves out the cluster's start), by default and with --in-flight 2, against
   examples/train_cartpole_ppo.py, whole runs in rotation, --runs each (default 5), their medians. Goal: the
   example by default within 2x the main job's median.

The machine's load average is printed before and after: on a busy machine the workers, the learner and the
Dask event loop wait for CPUs, and every figure here moves.

Run after a build: /usr/bin/python3 bench/bench_dask.py [--runs N] [--no-training]
"""
import argparse
import asyncio
import os
import re
import statistics
import subprocess
import sys

from common import fmt, interleaved, quartiles, section

import _vesk_core as vc

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "examples"))
sys.path.insert(0, EXAMPLES)
import dask_ppo  # noqa: E402

STEPS_PER_BATCH = dask_ppo.N_ENVS * dask_ppo.N_STEPS
BATCHES = 60  # per collector and round
THREADS = 2
FINAL = re.compile(r"reached an average return of 475 after (\d+) steps in ([\d.]+) s$")


class Echo:
    """An actor that hands over one stored batch and takes weights: the Dask hop without the collection."""

    def __init__(self, batch):
        self.batch = batch

    def next_batch(self):
        return self.batch

    def set_weights(self, weights, version):
        return None


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + f" on {os.cpu_count()} CPUs"


def start_cluster(n_workers):
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
    return cluster, Client(cluster, direct_to_workers=True)


def collectors(client, weights):
    """One of the example's collector actors per worker, at THREADS threads, from the same weights."""
    futures = [client.submit(dask_ppo.Collector, weights, 0, seed, THREADS, 1, 64, 0.99, 0.95, workers=[w],
                             allow_other_workers=False, actor=True, pure=False)
               for seed, w in enumerate(sorted(client.nthreads()))]
    return futures, [f.result() for f in futures]


def collect_remote(client, actors):
    """BATCHES batches from every actor, all asked at once, awaited together on the client's event loop."""
    async def gather():
        return await asyncio.gather(*[a.next_batch() for a in actors for _ in range(BATCHES)])

    client.sync(gather)


def throughput(weights):
    section(f"Collection throughput, CartPole, {dask_ppo.N_ENVS} environments x {dask_ppo.N_STEPS} steps a "
            f"batch, {THREADS} threads per collector ({load()})")
    clusters = {n: start_cluster(n) for n in (1, 2, 4)}
    held = {}
    try:
        sides = {}
        for n, (cluster, client) in clusters.items():
            futures, actors = collectors(client, weights)
            held[n] = (futures, actors)
            collect_remote(client, actors)  # warm: every actor past the batches of its own initial weights
            sides[f"{n} workers"] = (lambda c=client, a=actors: collect_remote(c, a))
        previous = vc.get_num_threads()
        vc.set_num_threads(THREADS)
        local = vc.PolicyCollector("CartPole-v1", dask_ppo.N_ENVS, 4, 2, dask_ppo.N_STEPS, capacity=1)
        local.sync_weights(weights)
        sides["in-process"] = lambda: [local.recv() for _ in range(BATCHES)]
        try:
            times = interleaved(sides, rounds=11, number=1)
        finally:
            local.stop()
            vc.set_num_threads(previous)
        steps = {name: STEPS_PER_BATCH * BATCHES * (int(name.split()[0]) if name != "in-process" else 1)
                 for name in sides}
        rates = {name: [steps[name] / t for t in times[name]] for name in sides}
        base = statistics.median(rates["in-process"])
        print(f"  {'one PolicyCollector in this process':<44} {base:12,.0f} steps/s")
        for n in (1, 2, 4):
            name = f"{n} workers"
            rate = statistics.median(rates[name])
            against_one = [r / o for r, o in zip(rates[name], rates["1 workers"])]
            low, high = quartiles(against_one)
            print(f"  {f'{n} local worker' + ('s' if n > 1 else ''):<44} {rate:12,.0f} steps/s   "
                  f"{rate / base:5.2f}x in-process   {statistics.median(against_one):5.2f}x one worker "
                  f"[{low:.3g}-{high:.3g}]", flush=True)
        for futures, actors in held.values():
            for a in actors:
                a.close().result()
    finally:
        held.clear()
        for cluster, client in clusters.values():
            client.close()
            cluster.close()


def hop(weights):
    section(f"The Dask hop, one call at a time ({load()})")
    previous = vc.get_num_threads()
    vc.set_num_threads(THREADS)
    local = vc.PolicyCollector("CartPole-v1", dask_ppo.N_ENVS, 4, 2, dask_ppo.N_STEPS, capacity=1)
    cluster, client = start_cluster(1)
    try:
        # The stored batch is one that the example's collector hands over.
        actor = client.submit(dask_ppo.Collector, weights, 0, 0, THREADS, 1, 64, 0.99, 0.95, actor=True,
                              pure=False).result()
        stored = actor.next_batch().result()
        actor.close().result()
        echo = client.submit(Echo, stored, actor=True, pure=False).result()
        echo.next_batch().result()
        times = interleaved({
            "batch": lambda: echo.next_batch().result(),
            "weights": lambda: echo.set_weights(weights, 1).result(),
            "in-process": local.recv,
        }, rounds=11)
        per = {name: statistics.median(t) for name, t in times.items()}
        print(f"  {'a batch through an actor call':<44} {fmt(per['batch'])}   "
              f"({per['batch'] / per['in-process']:.1f}x the collection of a batch in this process, "
              f"{fmt(per['in-process']).strip()})")
        print(f"  {'the weights through an actor call':<44} {fmt(per['weights'])}   "
              f"({weights.nbytes // 1024} KiB of float32)", flush=True)
    finally:
        local.stop()
        vc.set_num_threads(previous)
        client.close()
        cluster.close()


def run(script, args):
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)] + args, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=600)
    found = FINAL.search(out.stdout.strip().splitlines()[-1]) if out.stdout.strip() else None
    if out.returncode != 0 or not found:
        return None
    return int(found[1]), float(found[2])


def training(runs):
    section(f"Wall time to an average return of 475, medians of {runs} runs each, in rotation ({load()})")
    commands = {"example": ("dask_ppo.py", ["--workers", "2"]),
                "in-flight 2": ("dask_ppo.py", ["--workers", "2", "--in-flight", "2"]),
                "main": ("train_cartpole_ppo.py", ["--no-plot"])}
    results = {name: [] for name in commands}
    names = list(commands)
    for r in range(runs):
        for name in names[r % 3:] + names[:r % 3]:
            results[name].append(run(*commands[name]))
    labels = {"example": "examples/dask_ppo.py, 2 local workers", "in-flight 2": "the same with --in-flight 2",
              "main": "examples/train_cartpole_ppo.py"}
    for name, got in results.items():
        reached = [g for g in got if g]
        if not reached:
            print(f"  {labels[name]:<44} never reached 475")
            continue
        print(f"  {labels[name]:<44} {statistics.median(s for _, s in reached):6.2f} s   "
              f"{statistics.median(n for n, _ in reached):9,.0f} steps   "
              f"(times {', '.join(f'{s:.1f}' for _, s in reached)}; reached in {len(reached)} of {len(got)})")
    if all(results["example"]) and all(results["main"]):
        ratio = statistics.median(s for _, s in results["example"]) / statistics.median(
            s for _, s in results["main"])
        print(f"  the example's median is {ratio:.2f}x the main job's (goal: at most 2x)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-training", action="store_true")
    args = parser.parse_args()
    # The workers of the local clusters import the example's collector from its file.
    os.environ["PYTHONPATH"] = os.pathsep.join(sys.path)
    import distributed

    print(f"Dask distributed {distributed.__version__}; {load()}")
    weights = vc.ActorCritic("tensor", 4, 2).get_weights()
    throughput(weights)
    hop(weights)
    if not args.no_training:
        training(args.runs)
    print(load())


if __name__ == "__main__":
    main()
