# examples/dask_sweep.py: a sweep on a scheduler and workers started as processes of their own, one worker
# killed mid-sweep, and Ctrl-C on a local cluster (test_dask_ppo.py tries both examples against an address
# where no scheduler listens).
import os
import re
import subprocess
import tempfile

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
