# examples/dask_sweep.py: a sweep on a scheduler and workers started as processes of their own, one worker
# killed mid-sweep, and Ctrl-C on a local cluster (test_dask_ppo.py tries both examples against an address
# where no scheduler listens).
import os
import re
import subprocess
import sys
import tempfile
import threading
import types

import pytest

pytest.importorskip("distributed")  # the example's engine: Debian's python3-distributed

from cluster_helpers import (EXAMPLES, assert_clean, assert_interrupted_cleanly, cluster_runs, end_all,  # noqa: E402
                             spawn, start_cluster, watchdog)

RUN = re.compile(r"seed +(\d+)  lr ([\d.e+-]+)  (reached 475 after +\d+ steps|did not reach 475 in \d+ steps)  "
                 r"in +[\d.]+ s  on (tcp://[\d.:]+)")


@cluster_runs
def test_a_killed_workers_runs_run_again_and_every_seed_is_reported_once():
    """4 seeds on 2 workers; once a run has ended, the other worker, which is then running one, is SIGKILLed.
    Dask runs its runs again on the worker left; every seed is reported once, and the sweep says how many
    runs it ran again."""
    procs = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            scheduler, workers, addresses, address = start_cluster(tmp, 2)
            procs += [scheduler, *workers]
            sweep = spawn([os.path.join(EXAMPLES, "dask_sweep.py"), "--scheduler", address, "--seeds", "4",
                           "--no-plot"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            procs.append(sweep)
            watchdog(sweep)
            lines, killed = [], None
            for line in sweep.stdout:
                lines.append(line.rstrip("\n"))
                found = RUN.match(line)
                if found and killed is None:
                    killed = 1 - addresses.index(found[4])
                    workers[killed].kill()
            out = "\n".join(lines)
            assert sweep.wait(timeout=60) == 0, out
            assert_clean(out)
            runs = [RUN.match(line) for line in lines if RUN.match(line)]
            assert sorted(int(r[1]) for r in runs) == [0, 1, 2, 3], out
            assert all(r[4] != addresses[killed] for r in runs[1:]), out
            again = re.search(r"^4 runs of 4 ended; (\d+) ran again after a lost worker$", out, re.M)
            assert again and int(again[1]) >= 1, out
            assert re.search(r"^ 2.50e-04     4 of 4 ", out, re.M), out
    finally:
        end_all(procs)


@cluster_runs
def test_ctrl_c_ends_the_sweep_and_leaves_no_process():
    first = iter([True])  # SIGINT once, after the first run's line
    assert_interrupted_cleanly([os.path.join(EXAMPLES, "dask_sweep.py"), "--workers", "2", "--seeds", "50",
                                "--no-plot"], lambda line: bool(RUN.match(line)) and next(first, False))


def test_a_run_drops_its_policy_on_its_own_thread_whoever_holds_the_tasks_frames(monkeypatch):
    """A worker's profiler holds frames of a task's thread from another thread, and may be the last to let go of
    one that has a policy among its locals. Here a tracer holds every frame of the task's thread and lets go of
    them on another thread: no policy may be reported dropped there, as one is when train() runs on the task's
    thread."""
    monkeypatch.syspath_prepend(EXAMPLES)
    import dask_sweep
    monkeypatch.setattr(dask_sweep, "get_worker", lambda: types.SimpleNamespace(address="tcp://127.0.0.1:1"))
    monkeypatch.setenv("VESK_NUM_THREADS", "1")  # the module's threads left as they are
    reports, held = [], []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    def hold(frame, event, arg):
        held.append(frame)

    sys.settrace(hold)
    try:
        run = dask_sweep.one_run(0, 2.5e-4, 2048, 475.0, None, {})
    finally:
        sys.settrace(None)
    dropper = threading.Thread(target=held.clear)
    dropper.start()
    dropper.join()
    assert [str(r.exc_value) for r in reports] == [] and run["steps"] == 2048 and run["seed"] == 0
