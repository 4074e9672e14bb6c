# examples/dask_ppo.py: its actor's batches against a NumPy forward pass of the weights it was given; whole
# runs on a local cluster, on a scheduler and workers started as processes of their own with one of them
# killed mid-run, against an address where no scheduler listens, and stopped by Ctrl-C. Every process runs in
# a session of its own, killed whole if a test fails, and listens on 127.0.0.1 only.
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import _vesk_core as vc

pytest.importorskip("distributed")  # the example's engine: Debian's python3-distributed

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
sys.path.insert(0, EXAMPLES)
import dask_ppo  # noqa: E402

RUN_LIMIT = 300.0  # seconds; only a run that hangs takes this long
# Every process also serves HTTP (health, metrics), by default on every interface.
LOOPBACK_HTTP = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
# Twice the example's default budget of steps: room for an unlucky draw of the unseeded initial weights; what
# reaching 475 means is unchanged.
BUDGET = ["--total-steps", "1000000"]
REACHED = re.compile(r"^reached an average return of 475 after (\d+) steps in [\d.]+ s$")
# Whole clusters under the sanitizers' preloaded runtime add minutes and test nothing native that the other
# suites do not.
cluster_runs = pytest.mark.skipif(bool(os.environ.get("VESK_SANITIZED")), reason="clusters run unsanitized")


def env():
    """The environment of the example and of the cluster's processes: they import this build's module."""
    build = os.path.dirname(vc.__file__)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([build, os.environ.get("PYTHONPATH", "")]))


def spawn(args, **kw):
    return subprocess.Popen([sys.executable] + args, env=env(), start_new_session=True, text=True, **kw)


def kill_session(proc):
    """Kills the process and everything it started (its session's process group)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def session_members(sid):
    """Pids of the processes that are still in session sid."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                members.append(int(entry))
    return members


def run_example(args, timeout=RUN_LIMIT):
    proc = spawn([os.path.join(EXAMPLES, "dask_ppo.py")] + args, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        kill_session(proc)
    return proc.returncode, out, err


def assert_clean(text):
    """No traceback and no error log."""
    assert "Traceback" not in text and " - ERROR - " not in text, text


def assert_reached(out):
    lines = out.splitlines()
    assert REACHED.match(lines[-1]), out[-2000:]
    updates = [line for line in lines if line.startswith("update")]
    assert updates and all(" lag " in line and " batches " in line for line in updates)
    return updates


def scheduler_address(path):
    """The address in the scheduler's file, once the scheduler has written it whole."""
    for _ in range(6000):
        try:
            with open(path) as f:
                return json.load(f)["address"]
        except (OSError, ValueError, KeyError):
            time.sleep(0.01)
    pytest.fail("the scheduler wrote no address")


def watchdog(proc):
    """Kills proc's session after RUN_LIMIT seconds, so that a run that hangs ends its test."""
    timer = threading.Timer(RUN_LIMIT, kill_session, (proc,))
    timer.daemon = True
    timer.start()
    return timer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_probs(weights, obs, actions, hidden=64):
    """Float64 log-probabilities of `actions` under the actor of the flat weight vector."""
    widths, h, at = [4, hidden, hidden, 2], obs.reshape(-1, 4).astype(np.float64), 0
    for i in range(3):
        n_in, n_out = widths[i], widths[i + 1]
        w = weights[at:at + n_in * n_out].reshape(n_out, n_in).astype(np.float64)
        b = weights[at + n_in * n_out:at + n_in * n_out + n_out].astype(np.float64)
        at += n_in * n_out + n_out
        h = h @ w.T + b
        if i < 2:
            h = np.tanh(h)
    h -= h.max(axis=1, keepdims=True)
    logp = h - np.log(np.exp(h).sum(axis=1, keepdims=True))
    return logp[np.arange(len(actions)), actions.astype(np.int64)]


def assert_collected_with(weights, rows):
    """Every step's log-probability is that of its action under these weights."""
    columns = dask_ppo.COLUMNS
    obs, actions = rows[:, :4], rows[:, columns.index("actions")]
    expected = log_probs(weights, obs, actions)
    np.testing.assert_allclose(rows[:, columns.index("log_probs")], expected, rtol=0, atol=1e-4)


def test_actor_hands_over_only_batches_of_the_weights_it_holds():
    """Every batch is collected wholly with the weights the actor held when asked: the collector's own initial
    ones and those it held before a change never show, also when a whole batch of old weights waits in the
    channel at the change."""
    weights = [vc.ActorCritic("tensor", 4, 2, seed=s).get_weights() for s in range(3)]
    threads = vc.get_num_threads()  # the actor bounds its process's pool: this one's is restored after
    actor = dask_ppo.Collector(weights[0], 0, seed=7, threads=1, workers_here=1, hidden=64, gamma=0.99,
                               gae_lambda=0.95)
    try:
        for version, w in enumerate(weights):
            if version:
                # A finished batch of the previous weights waits in the channel, another may be on its way.
                for _ in range(3000):
                    if len(actor._collector):
                        break
                    time.sleep(0.01)
                actor.set_weights(w, version)
            batch = actor.next_batch()
            assert batch["version"] == version
            assert_collected_with(w, batch["rows"])
        actor.set_weights(weights[0], 1)  # an older version than the one held changes nothing
        batch = actor.next_batch()
        assert batch["version"] == 2
        assert_collected_with(weights[2], batch["rows"])
    finally:
        actor.close()
        vc.set_num_threads(threads)


@cluster_runs
def test_local_cluster_reaches_the_target():
    code, out, err = run_example(["--workers", "2", "--seed", "1", *BUDGET])
    assert code == 0, out[-2000:] + err
    assert_clean(out + err)
    updates = assert_reached(out)
    assert {"w1", "w2"} <= set(re.findall(r"\b(w\d+):\d+", updates[-1]))


@cluster_runs
def test_a_killed_worker_is_replaced_and_the_run_goes_on():
    """A scheduler and 3 workers, each a process of its own; one worker is SIGKILLed once every worker has
    handed over batches. The run says so once, goes on and reaches the target."""
    procs = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            scheduler_file = os.path.join(tmp, "scheduler.json")
            procs.append(spawn(["-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                *LOOPBACK_HTTP, "--scheduler-file", scheduler_file],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            workers = [spawn(["-m", "distributed.cli.dask_worker", "--scheduler-file", scheduler_file,
                              "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", *LOOPBACK_HTTP,
                              "--local-directory", tmp],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(3)]
            procs += workers
            address = scheduler_address(scheduler_file)
            example = spawn([os.path.join(EXAMPLES, "dask_ppo.py"), "--scheduler", address, "--seed", "2",
                             *BUDGET], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            procs.append(example)
            watchdog(example)
            lines, killed = [], False
            for line in example.stdout:
                lines.append(line.rstrip("\n"))
                if not killed and line.startswith("update") and \
                        len(set(re.findall(r"\b(w\d+):\d+", line))) == 3:
                    workers[0].kill()
                    killed = True
            assert example.wait(timeout=60) == 0, "\n".join(lines[-40:])
            out = "\n".join(lines)
            assert_clean(out)
            assert killed
            lost = [line for line in lines if line.startswith("lost worker")]
            assert len(lost) == 1, out[-3000:]
            found = re.fullmatch(r"lost worker (w\d+) \(.*\): going on with 2 workers, its collector started again "
                                 r"on (w\d+)", lost[0])
            assert found and found[1] != found[2], lost
            assert_reached(out)
    finally:
        for proc in procs:
            kill_session(proc)


@cluster_runs
def test_unreachable_scheduler_is_one_line_and_status_2():
    address = f"tcp://127.0.0.1:{free_port()}"
    code, out, err = run_example(["--scheduler", address, "--connect-timeout", "2"], timeout=30)
    assert code == 2, out + err
    assert out == "" and len(err.splitlines()) == 1 and address in err, err


@cluster_runs
def test_ctrl_c_stops_the_run_and_leaves_no_process():
    """SIGINT to the run's process group, as a terminal sends it: the run ends with status 130 and no traceback,
    and nothing of its session is left."""
    proc = spawn([os.path.join(EXAMPLES, "dask_ppo.py"), "--workers", "2", "--total-steps", "100000000"],
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    watchdog(proc)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("update") and int(line.split()[1]) >= 5:
                os.killpg(proc.pid, signal.SIGINT)
                break
        out = "".join(lines) + proc.stdout.read()
        assert proc.wait(timeout=60) == 130, out
        assert_clean(out)
        for _ in range(3000):  # the session's last processes may take a moment to be reaped
            if not session_members(proc.pid):
                break
            time.sleep(0.01)
        assert session_members(proc.pid) == []
    finally:
        kill_session(proc)
