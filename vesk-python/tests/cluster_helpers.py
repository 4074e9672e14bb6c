# Processes for the tests of the Dask examples: a scheduler and workers on 127.0.0.1, each in a session of its
# own that is killed whole when a test ends, the examples run the same way, and what their sessions leave.
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import _vesk_core as vc

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
RUN_LIMIT = 300.0  # seconds; only a run that hangs takes this long
# Every process also serves HTTP (health, metrics), by default on every interface.
LOOPBACK_HTTP = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
# Whole clusters under the sanitizers' preloaded runtime add minutes and test nothing native that the other
# suites do not.
cluster_runs = pytest.mark.skipif(bool(os.environ.get("VESK_SANITIZED")), reason="clusters run unsanitized")


def env():
    """The environment of the examples and of the cluster's processes: they import this build's module and
    the main job."""
    build = os.path.dirname(vc.__file__)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([build, EXAMPLES, os.environ.get("PYTHONPATH", "")]))


def spawn(args, **kw):
    return subprocess.Popen([sys.executable] + args, env=env(), start_new_session=True, text=True, **kw)


def end_all(procs):
    """Kills the sessions of these processes, the stopped ones included."""
    for proc in procs:
        try:
            os.killpg(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        kill_session(proc)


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


def run_example(script, args, timeout=RUN_LIMIT):
    proc = spawn([os.path.join(EXAMPLES, script)] + args, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        kill_session(proc)
    return proc.returncode, out, err


def assert_clean(text):
    """No traceback and no error log."""
    assert "Traceback" not in text and " - ERROR - " not in text, text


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


def start_cluster(tmp, workers, bad_workers=0):
    """A scheduler and worker processes on 127.0.0.1, each worker on a port of its own; the bad ones cannot
    import the module. Returns (scheduler, worker processes, their addresses, the scheduler's address) once
    every worker has joined the scheduler: a run started before may rightly end before a slow one joins."""
    scheduler_file = os.path.join(tmp, "scheduler.json")
    scheduler = spawn(["-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                       *LOOPBACK_HTTP, "--scheduler-file", scheduler_file],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs, addresses = [], []
    try:
        for i in range(workers + bad_workers):
            port = free_port()
            addresses.append(f"tcp://127.0.0.1:{port}")
            extra = {"VESK_NUM_THREADS": "abc"} if i >= workers else {}
            procs.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", scheduler_file, "--host",
                 "127.0.0.1", "--worker-port", str(port), "--nthreads", "1", "--no-nanny", *LOOPBACK_HTTP,
                 "--local-directory", tmp], env=dict(env(), **extra), start_new_session=True,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        address = scheduler_address(scheduler_file)
        wait_for_workers(address, workers + bad_workers)
    except BaseException:
        end_all([scheduler, *procs])
        raise
    return scheduler, procs, addresses, address


def wait_for_workers(address, n):
    """Waits until the scheduler at address lists n workers, from a process of its own: a client here would
    leave Dask's event loop in the tests' process."""
    waiter = subprocess.run(
        [sys.executable, "-c", "import sys; from distributed import Client\n"
         "with Client(sys.argv[1]) as client: client.wait_for_workers(int(sys.argv[2]))", address, str(n)],
        env=env(), capture_output=True, text=True, timeout=RUN_LIMIT)
    assert waiter.returncode == 0, waiter.stderr


def assert_session_ends(proc):
    """Nothing of proc's session is left, once its last processes have been reaped."""
    for _ in range(3000):
        if not session_members(proc.pid):
            break
        time.sleep(0.01)
    assert session_members(proc.pid) == []


def assert_interrupted_cleanly(args, press):
    """Runs an example (args after the interpreter) and sends its process group SIGINT, as a terminal does, after
    each line it prints for which press(line) is true: it must end with status 130 and no traceback, and leave
    nothing of its session."""
    proc = spawn(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    watchdog(proc)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if press(line):
                os.killpg(proc.pid, signal.SIGINT)
        out = "".join(lines)
        assert proc.wait(timeout=60) == 130, out
        assert_clean(out)
        assert_session_ends(proc)
    finally:
        end_all([proc])
