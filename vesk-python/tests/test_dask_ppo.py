# examples/dask_ppo.py: the shares it trains on against a NumPy forward pass of the weights of their update; a
# collector's connection (its token, and TLS on a cluster with TLS) and thread (the module's objects dropped where
# they were made); whole runs on a local cluster, on a scheduler and workers started as processes of their own with
# one worker killed, one stopped and one that cannot collect, with the scheduler stopped, against an address where
# no scheduler listens, with bad arguments, and stopped by Ctrl-C (cluster_helpers.py starts the processes).
import asyncio
import concurrent.futures
import gc
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import _vesk_core as vc

pytest.importorskip("distributed")  # the example's engine: Debian's python3-distributed

from cluster_helpers import (EXAMPLES, assert_clean, assert_interrupted_cleanly, cluster_runs, end_all,  # noqa: E402
                             free_port, run_example, spawn, start_cluster, watchdog)

sys.path.insert(0, EXAMPLES)
import dask_ppo  # noqa: E402

# Twice the example's default budget of steps: room for an unlucky draw of the unseeded initial weights; what
# reaching 475 means is unchanged.
BUDGET = ["--total-steps", "1000000"]
NEVER = ["--target", "1000", "--total-steps", "100000000"]  # a run that goes on until stopped
REACHED = re.compile(r"^reached an average return of 475 after (\d+) steps in [\d.]+ s$")


def assert_reached(out):
    """The run reached 475 and trained on what it collected: at most 5% more collected."""
    lines = out.splitlines()
    assert REACHED.match(lines[-1]), out[-2000:]
    found = re.fullmatch(r"steps collected (\d+), trained on (\d+) \(ratio [\d.]+\)", lines[-2])
    assert found and int(found[2]) > 0 and int(found[1]) <= 1.05 * int(found[2]), lines[-2:]
    updates = [line for line in lines if line.startswith("update")]
    assert updates and all(" from " in line for line in updates)
    return updates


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


def shares(collector, weights, steps):
    """The collector's shares of these steps each, asked over its connection as the learner asks."""
    async def ask():
        link = await dask_ppo.connect(*collector.endpoint())
        try:
            return [await dask_ppo.request(link, weights.tobytes(), n) for n in steps]
        finally:
            link[1].close()

    return asyncio.run(ask())


def test_episode_returns_run_on_across_shares():
    """The returns of the episodes a collector's shares end, against the same environments stepped one step at
    a time with the shares' actions: episodes that span shares, and shares of a single step."""
    cfg = dict(dask_ppo.main_job.DEFAULTS, envs_per_worker=3, make_envs=dask_ppo.make_envs)
    collector = dask_ppo.Collector(cfg, seed=5, threads=None)
    weights = vc.ActorCritic("tensor", 4, 2, seed=1, init_seed=5).get_weights()  # some 30 episodes end
    envs = vc.VecEnv(3, seed=5)
    envs.reset_all()
    running, expected, got = np.zeros(3), [], []
    try:
        for steps, share in zip((7, 40, 1, 1, 90), shares(collector, weights, (7, 40, 1, 1, 90))):
            got += list(share["episode_returns"])
            actions = share["rows"][:, dask_ppo.ACTION].reshape(steps, 3).astype(np.uint32)
            for t in range(steps):
                out = envs.step_all(actions[t])
                running += out["rewards"]
                done = np.logical_or(out["terminated"], out["truncated"])
                expected += list(running[done])
                running[done] = 0.0
    finally:
        collector.close()
    assert len(expected) > 5 and got == expected


def tls_pair():
    """A worker's server-side and a client's TLS contexts of one temporary certificate, as a cluster with TLS
    has them."""
    pytest.importorskip("cryptography")  # what Dask's temporary certificates are made with
    from distributed.security import Security

    security = Security.temporary()
    return security.get_listen_args("worker")["ssl_context"], security.get_connection_args("client")["ssl_context"]


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "TLS"])
def test_a_collector_answers_only_the_peer_with_its_token(monkeypatch, tls):
    """A peer without the collector's token, or on a cluster with TLS without TLS, gets its connection closed and
    no share; the learner's gets one."""
    server, client = tls_pair() if tls else (None, None)
    monkeypatch.setattr(dask_ppo, "worker_tls", lambda: server)
    cfg = dict(dask_ppo.main_job.DEFAULTS, envs_per_worker=2, make_envs=dask_ppo.make_envs)
    collector = dask_ppo.Collector(cfg, seed=5, threads=None)
    weights = vc.ActorCritic("tensor", 4, 2, seed=1).get_weights()
    host, port, token = collector.endpoint()

    async def ask(shown, tls):
        link = await dask_ppo.connect(host, port, shown, tls)
        try:
            return await dask_ppo.request(link, weights.tobytes(), 3)
        finally:
            link[1].close()

    turned_away = [(bytes(len(token)), client)] + ([(token, None)] if tls else [])
    try:
        for shown, context in turned_away:
            with pytest.raises(ConnectionError):
                asyncio.run(ask(shown, context))
        assert asyncio.run(ask(token, client))["rows"].shape == (6, len(dask_ppo.COLUMNS))
    finally:
        collector.close()


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_on_a_cluster_with_tls_the_shares_come_over_tls():
    """A collector made on a worker of a cluster with TLS serves its shares over TLS, with the worker's settings,
    to a learner connecting with the client's."""
    from distributed import Client, LocalCluster
    from distributed.security import Security

    pytest.importorskip("cryptography")
    security = Security.temporary()
    cfg = dict(dask_ppo.main_job.DEFAULTS, envs_per_worker=2, make_envs=dask_ppo.make_envs)
    weights = vc.ActorCritic("tensor", 4, 2, seed=1).get_weights()
    threads = vc.get_num_threads()  # the in-process worker's collector bounds this process's pool
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, protocol="tls://", security=security,
                      dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, \
            Client(cluster, security=security) as client:
        actor = client.submit(dask_ppo.Collector, cfg, 3, 1, actor=True).result(timeout=60)

        async def ask():
            link = await dask_ppo.connect(*actor.endpoint().result(), tls=dask_ppo.client_tls(client))
            try:
                share = await asyncio.wait_for(dask_ppo.request(link, weights.tobytes(), 4), 60)
                return share, link[1].get_extra_info("ssl_object")
            finally:
                link[1].close()

        try:
            share, tls = asyncio.run(ask())
            assert tls is not None
            assert_collected_with(weights, share["rows"])
        finally:
            actor.close().result(timeout=60)
            vc.set_num_threads(threads)


@pytest.mark.parametrize("ending", ["dropped", "closed", "dropped after a failed call", "closed, its error kept"])
def test_a_collector_ended_on_another_thread_reports_nothing(monkeypatch, ending):
    """Dask may run a collector's calls on one thread and close or drop it on another (its event loop's), and
    a failed call's error may outlive it: the module's objects it holds still go on the thread that made them,
    with no report of one dropped elsewhere."""
    reports, errors = [], []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    before = set(threading.enumerate())
    cfg = dict(dask_ppo.main_job.DEFAULTS, envs_per_worker=2, make_envs=dask_ppo.make_envs)
    collector = dask_ppo.Collector(cfg, seed=5, threads=None)
    weights = vc.ActorCritic("tensor", 4, 2, seed=1).get_weights()

    def calls():
        shares(collector, weights, [3])
        if "error" in ending or "failed" in ending:
            try:
                shares(collector, weights[:3], [3])
            except dask_ppo.CollectorError as e:
                errors.append(e if "kept" in ending else str(e))

    caller = threading.Thread(target=calls)
    caller.start()
    caller.join()
    if ending.startswith("closed"):
        collector.close()
    del collector
    gc.collect()
    for thread in set(threading.enumerate()) - before:
        thread.join(timeout=60)  # only a collector that never ends takes this long
        assert not thread.is_alive()
    assert len(errors) == ("error" in ending or "failed" in ending)
    errors.clear()  # a kept error goes here, after the collector's thread
    gc.collect()
    assert [str(report.exc_value) for report in reports] == []


# Debian 12's Dask starts its event loop in a way that tornado deprecates.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_every_share_trained_on_was_collected_with_the_weights_of_its_update(monkeypatch):
    """With every call late almost at once, shares are asked again of the other worker and the copies that
    come after their update has moved on (collected with the weights before) are dropped, never trained on."""
    from distributed import Client, LocalCluster

    monkeypatch.setattr(dask_ppo, "FACTOR", 0.01)
    monkeypatch.setattr(dask_ppo, "FLOOR_SECONDS", 0.0)
    threads = vc.get_num_threads()  # the in-process workers' collectors bound this process's pool
    cfg = dict(dask_ppo.main_job.DEFAULTS, batch=512, envs_per_worker=2, make_envs=dask_ppo.make_envs)
    # Its HTTP server (health, metrics) on loopback, on a port of its own: by default it takes 8787 on every
    # interface.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, \
            Client(cluster, direct_to_workers=True) as client:
        fleet = dask_ppo.Fleet(client, cfg, 1, seed=3)
        try:
            for update in range(1, 13):
                weights = vc.ActorCritic("tensor", 4, 2, seed=update).get_weights()
                rows, _, _ = fleet.gather(weights, update)
                assert len(rows) == 512
                assert_collected_with(weights, rows)
            assert fleet.collected > fleet.trained  # the case at stake happened
        finally:
            # The late calls' collectors end too: the module's objects are dropped on the thread that made them.
            for worker in list(fleet.workers.values()):
                if worker.call is not None:
                    concurrent.futures.wait([worker.call])
                    fleet.answer(worker)
            fleet.close()
            vc.set_num_threads(threads)


@cluster_runs
def test_local_cluster_reaches_the_target_and_a_resumed_learner_goes_on(tmp_path):
    """2 local workers reach 475, collecting no more than they train on, every update from both, and write the
    learner's checkpoint; a run resumed from it goes on from the update after, with the restored learner."""
    checkpoint = str(tmp_path / "learner.npz")
    code, out, err = run_example("dask_ppo.py", ["--workers", "2", "--seed", "1", *BUDGET, "--checkpoint",
                                                 checkpoint])
    assert code == 0, out[-2000:] + err
    assert_clean(out + err)
    updates = assert_reached(out)
    assert all(line.endswith("from w1 w2") for line in updates), [u for u in updates if "w1 w2" not in u][:3]
    last = int(updates[-1].split()[1])
    with np.load(checkpoint, allow_pickle=False) as saved:
        assert int(saved["run.update"]) == last

    code, out, err = run_example("dask_ppo.py", ["--workers", "2", "--seed", "1", *BUDGET, "--resume",
                                                 checkpoint])
    assert code == 0, out[-2000:] + err
    updates = assert_reached(out)
    # The average of the episodes saved is at the target already: one update more ends the run.
    assert int(updates[0].split()[1]) == last + 1 and len(updates) == 1, updates


@pytest.mark.parametrize("content, args, message", [
    (b"not a checkpoint", [], "not a checkpoint"),
    (None, ["--batch", "2048"], "a checkpoint of other settings: batch 1024 there, 2048 here"),
    (None, ["--total-steps", "500000"], "a checkpoint of other settings: total_steps"),
])
def test_a_checkpoint_that_does_not_fit_is_one_line_and_status_2(tmp_path, content, args, message):
    """Refused before any cluster starts: a file that is no checkpoint, and one of other settings."""
    path = tmp_path / "learner.npz"
    if content is None:
        cfg = dict(dask_ppo.main_job.DEFAULTS, batch=1024, envs_per_worker=8, make_envs=dask_ppo.make_envs)
        learner = dask_ppo.Learner(cfg, seed=1)
        config = dask_ppo.checkpoint_config(cfg, 1_000_000, 475.0)
        dask_ppo.main_job.save_checkpoint(str(path), learner.state(config))
    else:
        path.write_bytes(content)
    code, out, err = run_example("dask_ppo.py", ["--resume", str(path), *BUDGET, *args], timeout=60)
    assert code == 2 and out == "", (code, out, err)
    assert len(err.splitlines()) == 1 and str(path) in err and message in err, err


@cluster_runs
def test_killed_stopped_and_bad_workers_leave_the_run_going():
    """A scheduler and 4 workers, each a process of its own; one cannot import the module. Once the 3 others
    have collected an update, one is SIGKILLed and one SIGSTOPped. Each is reported on one line; the run
    reaches the target with the last worker, and ends while the stopped one is still stopped.

    The run may be updates past the line read when the signals land, and the struck workers may still collect
    shares of the update they are found in: every update that starts once both are reported is the last
    worker's alone."""
    procs = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            scheduler, workers, addresses, address = start_cluster(tmp, 3, bad_workers=1)
            procs += [scheduler, *workers]
            # Its stderr apart, as run_example keeps it: Dask may log there as it shuts down, after the last line.
            with open(os.path.join(tmp, "stderr"), "w") as stderr:
                example = spawn([os.path.join(EXAMPLES, "dask_ppo.py"), "--scheduler", address, "--seed", "2",
                                 *BUDGET], stdout=subprocess.PIPE, stderr=stderr)
            procs.append(example)
            watchdog(example)
            lines, struck = [], None
            for line in example.stdout:
                lines.append(line.rstrip("\n"))
                if struck is None and line.startswith("update") and len(line.split(" from ")[1].split()) == 3:
                    workers[0].kill()
                    workers[1].send_signal(signal.SIGSTOP)
                    struck = len(lines)
            code = example.wait(timeout=60)
            with open(os.path.join(tmp, "stderr")) as stderr:
                err = stderr.read()
            assert code == 0, "\n".join(lines[-40:]) + err
            assert workers[1].poll() is None  # still stopped: the run did not wait for it
            out = "\n".join(lines)
            assert_clean(out + err)
            assert struck is not None
            # Reported once, at whatever update its collector's failure comes in (a run may reach its target
            # before that failure arrives: with Debian 13's Dask it did), and never asked for a share.
            bad = [line for line in lines if "cannot collect" in line]
            assert len(bad) <= 1 and all(re.fullmatch(r"worker w\d+ cannot collect, left out: ValueError: VESK_NUM_"
                                                      r"THREADS must be a whole number >= 1, got 'abc'", line)
                                         for line in bad), bad
            assert all(b.split()[1] not in line.split(" from ")[1].split() for b in bad for line in lines
                       if line.startswith("update"))
            lost = [line for line in lines if line.startswith("lost worker")]
            assert len(lost) == 1 and f"({addresses[0]})" in lost[0], lost
            late = [line for line in lines if " is late: " in line]
            assert len(late) == 1 and f"({addresses[1]})" in late[0], late
            # The update in which the second of them is found still has shares of theirs; the next ones not.
            found = max(lines.index(lost[0]), lines.index(late[0]))
            after = [line.split(" from ")[1].split() for line in lines[found:] if line.startswith("update")]
            struck_names = {lost[0].split()[2], late[0].split()[1]}
            assert len(after) > 1 and after[-1][0] not in struck_names, after
            assert all(names == after[-1][:1] for names in after[1:]), after
            assert_reached(out)
    finally:
        end_all(procs)


@cluster_runs
def test_a_stopped_scheduler_is_reported_and_the_run_goes_on():
    """The scheduler is SIGSTOPped mid-run: its silence is reported on one line and the updates go on with the
    worker known; on SIGCONT it is reported back, and Ctrl-C then ends the run with status 130."""
    procs = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            scheduler, workers, _, address = start_cluster(tmp, 1)
            procs += [scheduler, *workers]
            example = spawn([os.path.join(EXAMPLES, "dask_ppo.py"), "--scheduler", address, *NEVER],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            procs.append(example)
            watchdog(example)
            lines, stopped_at, back_at = [], None, None
            for line in example.stdout:
                lines.append(line.rstrip("\n"))
                if stopped_at is None and line.startswith("update"):
                    scheduler.send_signal(signal.SIGSTOP)
                    stopped_at = len(lines)
                elif line.startswith("the scheduler has not answered"):
                    hung = len(lines)
                    scheduler.send_signal(signal.SIGCONT)
                elif line.startswith("the scheduler answers again"):
                    back_at = len(lines)
                elif back_at is not None and line.startswith("update"):
                    os.killpg(example.pid, signal.SIGINT)
                    break
            out = "\n".join(lines) + example.stdout.read()
            assert example.wait(timeout=60) == 130, out[-3000:]
            assert_clean(out)
            assert stopped_at < hung < back_at
            assert any(line.startswith("update") for line in lines[stopped_at:hung - 1]), out[-3000:]
    finally:
        end_all(procs)


@cluster_runs
@pytest.mark.parametrize("script", ["dask_ppo.py", "dask_sweep.py"])
def test_unreachable_scheduler_is_one_line_and_status_2(script):
    address = f"tcp://127.0.0.1:{free_port()}"
    code, out, err = run_example(script, ["--scheduler", address, "--connect-timeout", "2"], timeout=30)
    assert code == 2, out + err
    assert out == "" and len(err.splitlines()) == 1 and address in err, err


@pytest.mark.parametrize("args", [["--scheduler", ""], ["--scheduler", "  "], ["--connect-timeout", "nan"],
                                  ["--connect-timeout", "inf"], ["--connect-timeout", "0"], ["--workers", "0"],
                                  ["--batch", "1000", "--envs-per-worker", "3"], ["--batch", "1026"]])
def test_bad_arguments_are_a_usage_error(args):
    code, out, err = run_example("dask_ppo.py", args, timeout=60)
    assert code == 2 and out == "" and err.startswith("usage: ") and "Traceback" not in err, (code, out, err)


@cluster_runs
@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_stops_the_run_and_leaves_no_process(presses):
    """SIGINT to the run's process group, as a terminal sends it, once or again during the close: the run ends
    with status 130 and no traceback, and nothing of its session is left."""
    def press(line):
        return line.startswith("update") and int(line.split()[1]) == 5 or \
            line.startswith("interrupted") and presses == 2

    assert_interrupted_cleanly([os.path.join(EXAMPLES, "dask_ppo.py"), "--workers", "2", *NEVER], press)
