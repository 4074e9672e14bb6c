"""Runs the main job's training for many seeds, and learning rates, on a Dask cluster: one run per task.

Each run is examples/train_cartpole_ppo.py's train() for one seed and one setting, a Dask task on a worker of
a local cluster (--workers) or of a running one (--scheduler), with the module's threads bound to its
worker's share of the machine. A line is printed as each run ends: its seed, its setting, the steps to an
average return of 475 (or that it was not reached), its time and its worker. At the end, a table per setting
gives the median and quartiles of the steps to 475, and where matplotlib is installed (Debian's
python3-matplotlib) every run's learning curve is drawn to build/dask_sweep.png, one colour per setting
(--plot to choose another file, --no-plot for none).

A worker lost mid-sweep (killed, or its machine gone) takes its runs with it: Dask runs them again on the
others, and the sweep says how many it ran again. Every run is reported once. Ctrl-C ends the sweep and
closes the local cluster (exit status 130); a scheduler that cannot be reached within --connect-timeout
seconds (10) ends it with status 2. The exit status is 0 once every run has ended, reached or not.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_sweep.py --seeds 8 [--lr 2.5e-4 1e-3] [--workers N]
    PYTHONPATH=build/python:examples /usr/bin/python3 examples/dask_sweep.py --scheduler tcp://HOST:8786

The workers of a running cluster must import _vesk_core and train_cartpole_ppo (examples/ on their
PYTHONPATH).
"""
import argparse
import logging
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import dask_cluster

dask_cluster.ignore_interrupts_in_local_workers(__name__)

import numpy as np  # noqa: E402
from distributed import as_completed, get_worker  # noqa: E402

import _vesk_core as vc  # noqa: E402
import train_cartpole_ppo as main_job  # noqa: E402

DEFAULT_PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "dask_sweep.png")
TASK = "sweep_run"  # the tasks' key prefix, under which the scheduler counts the runs it ran again


def one_run(seed, lr, total_steps, target, threads, workers_per_host):
    """A task: the main job's train() for this seed and learning rate, on the worker's share of the threads.

    The run has a thread of its own, which makes, uses and drops its policy. The worker's profiler takes the
    frames of a task's thread from its event loop's thread, and may still hold one when the frame returns, and
    with it the frame's locals; a policy whose last reference goes on a thread other than its own is leaked and
    reported. No profiler looks at the run's thread."""
    worker = get_worker().address
    threads = dask_cluster.threads_for(threads, workers_per_host.get(host(worker), 1))
    if threads is not None:
        vc.set_num_threads(threads)
    with ThreadPoolExecutor(1, thread_name_prefix="sweep-run") as own_thread:
        result = own_thread.submit(figures, seed, lr, total_steps, target).result()
    return dict(result, seed=seed, lr=lr, worker=worker)


def figures(seed, lr, total_steps, target):
    """The main job's train(): its figures, not its policy, which is dropped here."""
    result = main_job.train(seed=seed, total_steps=total_steps, target=target, verbose=False, lr=lr)
    del result["policy"]
    return result


def host(address):
    return address.rsplit(":", 1)[0]


def report(run, target):
    outcome = f"reached {target:g} after {run['steps']:7d} steps" if run["reached"] else \
        f"did not reach {target:g} in {run['steps']} steps"
    return f"seed {run['seed']:3d}  lr {run['lr']:.2e}  {outcome}  in {run['seconds']:5.1f} s  on {run['worker']}"


def table(runs, settings, target):
    """A row per setting: the runs that reached the target, and the median and quartiles of their steps."""
    lines = [f"{'lr':>9}  {'reached':>9}  {'median':>9}  {'quartiles':>19}   steps to {target:g}"]
    for lr in settings:
        steps = sorted(r["steps"] for r in runs if r["lr"] == lr and r["reached"])
        total = sum(1 for r in runs if r["lr"] == lr)
        if steps:
            q1, q2, q3 = np.percentile(steps, [25, 50, 75])
            lines.append(f"{lr:9.2e}  {len(steps):4d} of {total:<2d}  {q2:9.0f}  {q1:9.0f} - {q3:<7.0f}")
        else:
            lines.append(f"{lr:9.2e}  {0:4d} of {total:<2d}  {'-':>9}  {'-':>19}")
    return "\n".join(lines)


def plot(runs, settings, path, target):
    """Every run's learning curve, a colour per setting; False where matplotlib is not installed."""
    lines = []
    for i, lr in enumerate(settings):
        curves = [r["curve"] for r in runs if r["lr"] == lr and r["curve"]]
        lines += [(curve, f"lr {lr:.2e}" if j == 0 else None, f"C{i}") for j, curve in enumerate(curves)]
    return main_job.plot(None, path, target, lines=lines, title="CartPole-v1, PPO with _vesk_core, a run a line")


def rerun_count(client):
    """The runs that the scheduler ran again because their worker was lost, or None if it did not say."""
    def suspicious(dask_scheduler):
        prefix = dask_scheduler.task_prefixes.get(TASK)
        return 0 if prefix is None else prefix.suspicious

    try:
        return client.run_on_scheduler(suspicious, callback_timeout=dask_cluster.CLOSE_SECONDS)
    except Exception:  # noqa: BLE001 - a count left out, the runs are all there
        return None


def sweep(client, args, settings):
    """Submits every run, reports each as it ends; returns the runs and the seconds from the first submission
    to the last run's end."""
    start = time.perf_counter()
    workers_per_host: dict[str, int] = {}
    for address in client.nthreads(callback_timeout=args.connect_timeout):
        workers_per_host[host(address)] = workers_per_host.get(host(address), 0) + 1
    futures = [client.submit(one_run, seed, lr, args.total_steps, args.target, args.threads_per_worker,
                             workers_per_host, key=f"{TASK}-{i}", pure=False)
               for i, (lr, seed) in enumerate((lr, seed) for lr in settings for seed in range(args.seeds))]
    runs = []
    for future in as_completed(futures):
        if future.status == "finished":
            runs.append(future.result())
            print(report(runs[-1], args.target), flush=True)
        else:
            print(f"a run failed: {type(future.exception()).__name__}: {future.exception()}", flush=True)
    again = rerun_count(client)
    print(f"{len(runs)} runs of {len(futures)} ended; "
          f"{'the scheduler did not say how many' if again is None else again} ran again after a lost worker",
          flush=True)
    return runs, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    dask_cluster.add_arguments(parser)
    parser.add_argument("--seeds", type=int, default=8, help="runs per setting, seeds 0 to N - 1 (default 8)")
    parser.add_argument("--lr", type=float, nargs="+", default=[main_job.DEFAULTS["lr"]],
                        help="learning rates, a setting each (default the main job's)")
    parser.add_argument("--total-steps", type=int, default=main_job.TOTAL_STEPS)
    parser.add_argument("--target", type=float, default=main_job.TARGET_RETURN)
    parser.add_argument("--plot", default=DEFAULT_PLOT, help="PNG file of the learning curves")
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()
    dask_cluster.check_arguments(parser, args)
    if args.seeds < 1:
        parser.error("--seeds must be at least 1")
    if not all(np.isfinite(lr) and lr > 0 for lr in args.lr):
        parser.error("--lr takes positive learning rates")
    settings = list(dict.fromkeys(args.lr))

    interrupts = dask_cluster.Interrupts()
    held: dict[str, Any] = {}
    try:
        dask_cluster.connect(args, held, "dask_sweep.py", interrupts)
        runs, seconds = sweep(held["client"], args, settings)
    except KeyboardInterrupt:
        print("interrupted: closing the cluster", flush=True)
        return 130
    except OSError as e:  # Dask's comm errors and time-outs are OSErrors
        print(f"dask_sweep.py: lost the Dask scheduler: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        dask_cluster.close(held)
    print(table(runs, settings, args.target))
    print(f"wall time {seconds:.1f} s, the cluster's start left out")
    if not args.no_plot:
        if plot(runs, settings, args.plot, args.target):
            print(f"learning curves: {os.path.normpath(args.plot)}")
        else:
            print("matplotlib is not installed: no learning curves drawn (apt-get install python3-matplotlib)")
    return 0


if __name__ == "__main__":
    logging.getLogger("distributed").setLevel(logging.ERROR)
    sys.exit(main())
