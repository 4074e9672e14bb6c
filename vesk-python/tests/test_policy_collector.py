# PolicyCollector: construction and its errors, the rollout dict against CartPole's dynamics and a NumPy
# GAE, the weight layout against a NumPy forward pass, the weight exchange and its failures (a signal
# handler's exception included), what other threads wait for during a sync, a graceful shutdown from a
# handler that runs during one, batches too large to allocate, stopping, borrows and Ctrl-C while a receive
# waits, threads, collectors left running at interpreter exit, and the copies a forked child inherits.
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _vesk_core as vc
from signal_helpers import sigint_handler_raising, sigint_then

f32 = np.float32
KEYS = ["observations", "actions", "rewards", "dones", "log_probs", "values", "advantages", "returns",
        "obs_dim", "act_dim", "n_steps", "n_envs"]
DISCONNECTED = "^Buffer error: pipeline channel disconnected$"
HANG_GUARD = 30.0  # seconds; only a collector that never stops waits this long


def settle(predicate):
    """Waits (by polling) until predicate() holds; fails after the hang guard."""
    done = threading.Event()
    for _ in range(int(HANG_GUARD / 0.01)):
        if predicate():
            return
        done.wait(0.01)
    pytest.fail("condition never held")


def shapes(obs_dim, n_actions, hidden):
    """Shapes of the flat weight vector's tensors, in order: actor, then critic; per layer weight, bias."""
    out = []
    for n_out in (n_actions, 1):
        widths = [obs_dim, hidden, hidden, n_out]
        for i in range(3):
            out += [(widths[i + 1], widths[i]), (widths[i + 1],)]
    return out


def unflatten(flat, obs_dim, n_actions, hidden):
    params, at = [], 0
    for shape in shapes(obs_dim, n_actions, hidden):
        n = int(np.prod(shape))
        params.append(flat[at:at + n].reshape(shape))
        at += n
    assert at == flat.size
    return params[:6], params[6:]


def forward(params, x):
    """Float64 reference of Linear, Tanh, Linear, Tanh, Linear over rows of x."""
    h = x.astype(np.float64)
    for i in range(0, 6, 2):
        h = h @ params[i].T.astype(np.float64) + params[i + 1]
        if i < 4:
            h = np.tanh(h)
    return h


def log_softmax(z):
    z = z - z.max(axis=1, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=1, keepdims=True))


def cartpole_step(s, a):
    """CartPole's Euler step from float32 observations (float64 arithmetic)."""
    x, xd, th, thd = s.astype(np.float64).T
    force = np.where(a == 1, 10.0, -10.0)
    c, sn = np.cos(th), np.sin(th)
    temp = (sn * (thd * (thd * 0.05)) + force) / 1.1
    ath = (sn * 9.8 - c * temp) / ((((c * (c * -0.1)) / 1.1) + 1.3333333333333333) * 0.5)
    ax = temp - (c * (ath * 0.05)) / 1.1
    return np.stack([x + xd * 0.02, xd + ax * 0.02, th + thd * 0.02, thd + ath * 0.02], 1)


def gae(rewards, values, dones, last_values, gamma, lam):
    """Per-environment GAE over time-major (n_steps, n_envs) arrays."""
    adv = np.zeros_like(rewards)
    running = np.zeros(rewards.shape[1])
    for t in reversed(range(rewards.shape[0])):
        next_values = last_values if t == rewards.shape[0] - 1 else values[t + 1]
        nonterminal = 1.0 - dones[t]
        delta = rewards[t] + gamma * next_values * nonterminal - values[t]
        running = delta + gamma * lam * nonterminal * running
        adv[t] = running
    return adv, adv + values


def per_step(d, key):
    return d[key].reshape(d["n_steps"], d["n_envs"])


def obs_of(d):
    return d["observations"].reshape(d["n_steps"], d["n_envs"], d["obs_dim"])


@pytest.fixture
def collectors():
    """Makes collectors and stops every one at the end of the test."""
    made = []

    def make(*args, **kwargs):
        made.append(vc.PolicyCollector(*args, **kwargs))
        return made[-1]

    yield make
    for c in made:
        c.stop()


def test_class_facts():
    cls = vc.PolicyCollector
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == ("(env_id, n_envs, obs_dim, n_actions, n_steps, hidden=64, lr=2.5e-4, "
                                      "gamma=0.99, gae_lambda=0.95, seed=42, capacity=2)")
    assert cls.__doc__.startswith("Rollout collector powered by the native `tensor` policy.\n\n")
    assert "\nArgs:\n    env_id: " in cls.__doc__ and cls.__doc__.endswith(
        "    seed: random seed (default 42)\n    capacity: pipeline buffer capacity (default 2)")
    assert cls.recv.__doc__ == ("Receive the next rollout batch (blocks until available).\n\nReturns a dict with numpy "
                                "arrays: observations, actions, rewards,\ndones, log_probs, values, advantages, "
                                "returns, plus shape metadata.")
    assert cls.try_recv.__doc__ == "Try to receive a batch without blocking. Returns None if empty."
    assert cls.stop.__doc__ == "Stop the background collection thread."
    assert cls.sync_weights.__doc__.startswith("Synchronize weights from a flat f32 numpy array.\n\n")
    assert cls.get_weights.__doc__.startswith("Extract the current weights")
    for name, sig in [("recv", "($self)"), ("try_recv", "($self)"), ("stop", "($self)"),
                      ("get_weights", "($self)"), ("sync_weights", "($self, weights)")]:
        assert getattr(cls, name).__text_signature__ == sig
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("Pendulum-v1", 2, 4, 2, 8), {}, ValueError,
     r"^PolicyCollector currently supports only CartPole-v1 .*Got 'Pendulum-v1'\.$"),
    (("cartpole-v1", 2, 4, 2, 8), {}, ValueError, r"Got 'cartpole-v1'\.$"),
    (("CartPole-v1", 2, 4, 2, 8), {"capacity": 0}, ValueError, "^capacity must be >= 1$"),
    (("CartPole-v1", 0, 4, 2, 8), {}, RuntimeError,
     "^Environment error: VecEnv requires at least one environment$"),
    (("CartPole-v1", 2, 0, 2, 8), {}, RuntimeError, "^Backend error: "),
    (("CartPole-v1", 2, 4, 2, 8), {"hidden": None}, TypeError, "^argument 'hidden': "),
    (("CartPole-v1", 2, 4, 2, 8), {"gamma": None}, TypeError, "^argument 'gamma': "),
    ((b"CartPole-v1", 2, 4, 2, 8), {}, TypeError, "^argument 'env_id': "),
    (("CartPole-v1", -1, 4, 2, 8), {}, OverflowError, ""),
    (("CartPole-v1", 2, 4, 2), {}, TypeError,
     r"^PolicyCollector.__new__\(\) missing 1 required positional argument: 'n_steps'$"),
])
def test_refused_constructions(args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        vc.PolicyCollector(*args, **kwargs)


def test_received_dict_layout_follows_the_cartpole_dynamics_and_gae(collectors):
    c = collectors("CartPole", 3, 4, 2, 64, gamma=0.97, gae_lambda=0.9, capacity=1)
    first, second = c.recv(), c.recv()
    assert list(first) == KEYS
    dtypes = [f32, f32] + [np.float64] * 6
    for key, dtype in zip(KEYS[:8], dtypes):
        a = first[key]
        assert a.dtype == dtype and a.ndim == 1 and a.flags.writeable
    # Past a kilobyte an array takes over the batch's own vector (smaller ones are copied, which is cheaper).
    assert first["observations"].base is not None and first["rewards"].base is not None
    assert [first[k] for k in KEYS[8:]] == [4, 1, 64, 3]
    assert first["observations"].size == 64 * 3 * 4 and first["rewards"].size == 64 * 3
    assert set(np.unique(first["actions"])) <= {0.0, 1.0}
    assert np.all(first["rewards"] == 1.0)

    # Time-major records: each step follows from the previous observation and action, unless the step
    # ended the episode, where the next observation is a fresh reset state. Batches continue each other.
    obs = np.concatenate([obs_of(first), obs_of(second)])
    actions = np.concatenate([per_step(first, "actions"), per_step(second, "actions")])
    dones = np.concatenate([per_step(first, "dones"), per_step(second, "dones")])
    assert set(np.unique(dones)) <= {0.0, 1.0} and dones.sum() > 0
    for t in range(obs.shape[0] - 1):
        predicted = cartpole_step(obs[t], actions[t])
        for e in range(3):
            if dones[t, e]:
                assert np.all(np.abs(obs[t + 1, e]) <= 0.05)
            else:
                np.testing.assert_allclose(obs[t + 1, e], predicted[e], rtol=1e-5, atol=1e-5)
                assert not np.any(np.abs(predicted[e][[0, 2]]) > [2.4, 0.2095])

    # The values of the step after the last are the next batch's first values (same weights, same rows).
    adv, ret = gae(per_step(first, "rewards"), per_step(first, "values"), per_step(first, "dones"),
                   per_step(second, "values")[0], 0.97, 0.9)
    np.testing.assert_allclose(per_step(first, "advantages"), adv, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(per_step(first, "returns"), ret, rtol=1e-12, atol=1e-12)


def test_synced_weights_drive_values_log_probs_and_actions(collectors):
    obs_dim, n_actions, hidden = 4, 2, 16
    c = collectors("CartPole-v1", 4, obs_dim, n_actions, 32, hidden=hidden, capacity=1)
    n = c.get_weights().size
    assert n == 2 * (hidden * obs_dim + hidden + hidden * hidden + hidden) + n_actions * hidden + n_actions + hidden + 1
    weights = np.random.default_rng(3).normal(0, 0.5, n).astype(f32)
    c.sync_weights(weights=weights)
    np.testing.assert_array_equal(c.get_weights(), weights)
    # At most one queued batch and one being collected can predate the new weights.
    d = [c.recv() for _ in range(3)][-1]
    actor, critic = unflatten(weights, obs_dim, n_actions, hidden)
    rows = d["observations"].reshape(-1, obs_dim)
    np.testing.assert_allclose(d["values"], forward(critic, rows)[:, 0], rtol=1e-4, atol=1e-5)
    log_probs = log_softmax(forward(actor, rows))
    actions = d["actions"].astype(np.int64)
    np.testing.assert_allclose(d["log_probs"], log_probs[np.arange(len(rows)), actions], rtol=1e-4, atol=1e-5)
    # Both actions occur, each the more often where it is the likelier one.
    likely = log_probs.argmax(axis=1)
    assert 0.5 < np.mean(actions == likely) < 1.0

    c.sync_weights(np.zeros(n, dtype=f32))
    d = [c.recv() for _ in range(3)][-1]
    np.testing.assert_array_equal(d["values"], 0.0)
    np.testing.assert_allclose(d["log_probs"], np.log(0.5), rtol=1e-6)


def test_weight_exchange_and_its_failures_change_nothing(collectors):
    c = collectors("CartPole-v1", 2, 4, 2, 8, hidden=8)
    w = c.get_weights()
    assert w.dtype == f32 and w.shape == (251,) and w.flags.writeable
    assert c.sync_weights(w) is None
    np.testing.assert_array_equal(c.get_weights(), w)
    cases = [
        (np.ones(252, dtype=f32), RuntimeError, "^Shape mismatch: expected 251 total elements, got 252 elements$"),
        # actor layer 0 (32 + 8) fits, its layer 1 weight (64) does not: 40 + 64
        (np.ones(100, dtype=f32), RuntimeError, "^Shape mismatch: expected at least 104 elements, got 100 elements$"),
        (np.ones(0, dtype=f32), RuntimeError, "^Shape mismatch: expected at least 32 elements, got 0 elements$"),
        (np.ones(251), TypeError, "^argument 'weights': "),
        (list(w), TypeError, "^argument 'weights': "),
        (np.ones(502, dtype=f32)[::2], TypeError, "^The given array is not contiguous$"),
        (np.ones((1, 251), dtype=f32), TypeError, "^argument 'weights': "),
    ]
    for bad, exc, text in cases:
        with pytest.raises(exc, match=text):
            c.sync_weights(bad)
        np.testing.assert_array_equal(c.get_weights(), w)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'weights'"):
        c.sync_weights()


def test_a_sync_interrupted_by_a_signal_handlers_exception_has_written_nothing(collectors):
    # Pending as the call starts, the signal is handled after the wait for the policy's lock and before the write.
    c = collectors("CartPole-v1", 2, 4, 2, 8, hidden=8)
    w = c.get_weights()
    with sigint_handler_raising(TimeoutError("alarm")) as raised, pytest.raises(TimeoutError) as e:
        sigint_then(c.sync_weights, w + 1)()
    assert e.value is raised
    np.testing.assert_array_equal(c.get_weights(), w)


# One act call of this collector's thread (16384 rows through both networks) lasts far longer than a copy of
# its weights: a sync that had to wait for the call while holding the interpreter lock shows as a silence of
# other threads many times as long as the copy.
WIDE = dict(env_id="CartPole-v1", n_envs=16384, obs_dim=4, n_actions=2, n_steps=1, hidden=512, capacity=100000)

# 33 MB of weights, one act call of 31 rows as long as a few copies of them: a sync whose write copied and
# laid out the weights while holding the interpreter lock kept other threads out for tens of milliseconds.
WIDE_POLICY = dict(env_id="CartPole-v1", n_envs=31, obs_dim=4, n_actions=2, n_steps=1, hidden=2048, capacity=100000)

SILENCE = """
    import statistics, sys, threading, time
    import _vesk_core as vc

    c = vc.PolicyCollector(**COLLECTOR)
    weights = [c.get_weights(), c.get_weights() + 1]
    BESIDE_SETUP
    # The ticker keeps only its gaps (not every tick: a list that long takes a while to grow).
    gaps, ticking = [], True

    def tick():
        last = time.perf_counter()
        while ticking:
            PAUSE
            now = time.perf_counter()
            if now - last > GAP:
                gaps.append((last, now))
            last = now

    def longest_silence(start, end):
        return max([b - a for a, b in gaps if a < end and b > start] + [GAP])

    ticker = threading.Thread(target=tick)
    ticker.start()
    syncing, beside = [], []
    for i in range(9):
        time.sleep(0.02)
        start = time.perf_counter()
        c.sync_weights(weights[i % 2])
        end = time.perf_counter()
        syncing.append(longest_silence(start, end))
        # Windows as long as the sync, so that the machine's own pauses count alike on both sides.
        time.sleep(0.02)
        beside_start = time.perf_counter()
        while time.perf_counter() - beside_start < end - start:
            BESIDE
        beside.append(longest_silence(beside_start, time.perf_counter()))
    ticking = False
    ticker.join()
    c.stop()
    # Silences of up to a few milliseconds come on either side, in as many as half the windows of a quiet
    # machine: the pool's workers take every CPU during an act call and the ticker waits out a time slice, or
    # a thread that holds the lock for moments keeps it until the switch interval asks it to let go. A fault
    # keeps the ticker out for as long as the sync waits (tens of milliseconds), so silences up to the switch
    # interval are the floor on the side of calls that wait for nothing.
    print(statistics.median(syncing) / max(statistics.median(beside), sys.getswitchinterval()))
"""


def run_beside_wide(code):
    """run_python, with WIDE defined in the child."""
    return run_python(f"WIDE = {WIDE!r}\n" + textwrap.dedent(code))


@pytest.mark.parametrize("collector, beside_setup, beside, pause, gap", [
    # A busy ticker; syncs of a stopped collector (nothing to wait for) beside the running one.
    (WIDE, "stopped = vc.PolicyCollector(**COLLECTOR); stopped.stop()", "stopped.sync_weights(weights[0])", "pass",
     0.0001),
    # A ticker that sleeps 0.2 ms between ticks; reads of the same weights, whose copy runs without the lock.
    (WIDE_POLICY, "", "c.get_weights()", "time.sleep(0.0002)", 0.0004),
], ids=["behind-an-act-call", "wide-weights"])
def test_a_sync_keeps_other_threads_out_no_longer_than_calls_that_wait_for_nothing(collector, beside_setup, beside,
                                                                                 pause, gap):
    # A ticker thread shares the interpreter lock with syncs that wait for the collection thread's act calls
    # or lay out 33 MB of weights. A sync waits and lays the weights out without the lock and then only swaps
    # them in: the ticker's longest silence during it is about what it is during as long a run of calls that
    # hold the lock only for moments.
    code = (SILENCE.replace("BESIDE_SETUP", beside_setup).replace("BESIDE", beside).replace("PAUSE", pause)
            .replace("GAP", repr(gap)))
    out = run_python(f"COLLECTOR = {collector!r}\n" + textwrap.dedent(code))
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 3, out.stdout


@pytest.mark.parametrize("collector", [WIDE, WIDE_POLICY], ids=["behind-an-act-call", "wide-weights"])
def test_a_signal_during_a_sync_raises_with_nothing_written(collector):
    # One signal per sync, at moments spread over the sync (one act call of the collection thread that it
    # waits for, or the layout of wide weights), beside a busy Python thread (so taking the interpreter lock
    # back takes a while). A signal sent during a sync is raised by it, with nothing written. The exceptions
    # are the interpreter's limit: a signal that arrives after the last look, while the new weights are
    # swapped in and the old ones freed, is raised just after the call returns.
    c = vc.PolicyCollector(**collector)
    spinning = [1]
    spinner = threading.Thread(target=lambda: [None for _ in iter(lambda: bool(spinning), False)])
    weights = [c.get_weights(), c.get_weights() + 1]

    def handler(signum, frame):
        raise TimeoutError("alarm")

    previous = signal.signal(signal.SIGINT, handler)
    spinner.start()
    during = after_writing = 0
    try:
        for i in range(40):
            new = weights[(i + 1) % 2]
            sent, start, end = [], None, None

            def fire():
                sent.append(time.perf_counter())
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

            timer = threading.Timer(0.005 * (i % 20), fire)
            try:
                timer.start()
                start = time.perf_counter()
                c.sync_weights(new)
                end = time.perf_counter()
                timer.join(HANG_GUARD)
                while True:  # the handler runs at the latest here
                    time.sleep(0.001)
            except TimeoutError:
                timer.join(HANG_GUARD)
            if start is not None and start < sent[0] and (end is None or sent[0] < end):
                during += 1
                after_writing += np.array_equal(c.get_weights(), new)
            c.sync_weights(new)
    finally:
        signal.signal(signal.SIGINT, previous)
        spinning.clear()
        spinner.join(HANG_GUARD)
        c.stop()
    assert during >= 10
    assert after_writing <= during // 5, (after_writing, during)


READERS = """
    import functools, operator, threading, time
    import _vesk_core as vc

    c = vc.PolicyCollector("CartPole-v1", 64, 4, 2, 1, hidden=512, capacity=100000)
    versions = [c.get_weights() + i for i in range(21)]  # told apart by their first value
    c.sync_weights(versions[0])
    reading = True
    reads = [[] for _ in range(4)]  # per thread: (start, first value) of every read

    def read(log):
        while reading:
            start = time.perf_counter()
            log.append((start, c.get_weights()[0]))

    readers = [threading.Thread(target=read, args=(log,)) for log in reads]
    for r in readers:
        r.start()
    while sum(map(len, reads)) < 100:
        pass
    # Without writers first, the readers would keep the sync out as long as they loop: they stop after 20 s.
    timer = threading.Timer(20, lambda: globals().update(reading=False))
    timer.start()
    spans = []
    for i in range(20):
        # The span's ends are read by C code around the call, with no Python code between that could hand the
        # interpreter lock to a reader: a read that starts after `start` starts after the write was announced.
        start, _, end = map(operator.call, [time.perf_counter,
                                            functools.partial(c.sync_weights, versions[i + 1]),
                                            time.perf_counter])
        spans.append((start, end, versions[i][0]))
    reading = False
    timer.cancel()
    for r in readers:
        r.join()
    c.stop()
    # Per sync, the reads that started during it and still read the weights it replaced.
    print(max(sum(start < t < end and first == old for log in reads for t, first in log)
              for start, end, old in spans))
"""


def test_readers_in_a_loop_let_a_sync_through_after_the_reads_inside():
    # Four threads loop on get_weights() beside the collection thread. A sync waits only for the reads that
    # had begun: one that starts during the sync reads the weights it writes, unless it slipped in at one of the
    # sync's looks at signals (made with the write withdrawn), which lets at most one read per thread in.
    out = run_python(READERS)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) <= 4, out.stdout


HANDLER_CALLS = """
    import signal
    import numpy as np
    import _vesk_core as vc
    from signal_helpers import sigint_then

    c = vc.PolicyCollector("CartPole-v1", {n_envs}, 4, 2, 1, hidden={hidden}, capacity=100000)
    {stop}
    before = c.get_weights()
    seen = []

    def handler(signum, frame):
        seen.append(c.get_weights())
        c.sync_weights(before + 2)
        seen.append(c.get_weights())

    signal.signal(signal.SIGINT, handler)
    sigint_then(c.sync_weights, before + 1)()
    assert len(seen) == 2
    np.testing.assert_array_equal(seen[0], before)
    np.testing.assert_array_equal(seen[1], before + 2)
    np.testing.assert_array_equal(c.get_weights(), before + 1)  # the interrupted sync writes last
    c.stop()
    print("ok")
"""


@pytest.mark.parametrize("n_envs, hidden, stop", [(2, 8, "c.stop()"), (2048, 128, "")],
                         ids=["claimed-at-once", "behind-an-act-call"])
def test_a_handler_at_a_syncs_look_reads_and_syncs_the_same_collector(n_envs, hidden, stop):
    # The handler runs while the sync holds its claim on the policy (a stopped collector's is free at once)
    # or is announced and waits for an act call: either way this thread's own calls go through.
    out = run_python(HANDLER_CALLS.format(n_envs=n_envs, hidden=hidden, stop=stop))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


SHUTDOWN = """
    import os, signal, threading
    import _vesk_core as vc

    c = vc.PolicyCollector(**WIDE)
    weights = c.get_weights()
    running = True
    PATTERN

    def handler(signum, frame):
        global running
        running = False
        shut_down()

    for s in HANDLED:
        signal.signal(s, handler)
    # Sent while the loop below syncs: nearly always during a sync's wait for an act call.
    threading.Timer(0.5, os.kill, (os.getpid(), SENT)).start()
    while running:
        c.sync_weights(weights)
    c.stop()
    print("shut down")
"""

JOIN_A_READER = """
    reading = threading.Event()
    reading.set()

    def read():
        while reading.is_set():
            c.get_weights()

    reader = threading.Thread(target=read)
    reader.start()

    def shut_down():
        reading.clear()
        reader.join()
"""

RECEIVE_A_BATCH = """
    def shut_down():
        while c.try_recv() is not None:
            pass
        assert c.recv()["n_envs"] == WIDE["n_envs"]
"""


@pytest.mark.parametrize("pattern", [JOIN_A_READER, RECEIVE_A_BATCH], ids=["join-a-reader", "receive-a-batch"])
@pytest.mark.parametrize("handled, sent", [("[signal.SIGTERM]", "signal.SIGTERM"),
                                           ("[signal.SIGTERM, signal.SIGINT]", "signal.SIGINT")],
                         ids=["sigterm", "sigint-by-the-same-handler"])
def test_a_graceful_shutdown_from_a_handler_that_runs_during_a_sync_ends(pattern, handled, sent):
    # The main thread loops on sync_weights; the handler stops a thread that loops on get_weights() and
    # joins it, or receives a batch (after the queued ones), both of which wait for a reader of the policy.
    # The sync looks at signals with its write withdrawn, so that reader goes on while the handler runs.
    # A hang ends in the timeout.
    body = SHUTDOWN.replace("    PATTERN\n", textwrap.indent(textwrap.dedent(pattern), "    "))
    out = run_beside_wide(body.replace("HANDLED", handled).replace("SENT", sent))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "shut down\n"


FORK_IN_HANDLER = """
    import os, signal, time
    import numpy as np
    import _vesk_core as vc
    from signal_helpers import sigint_then

    c = vc.PolicyCollector(**WIDE)
    c.recv()
    weights = c.get_weights()
    REFUSAL = (f"PolicyCollector belongs to process {os.getpid()}: "
               "a copy of the collector in another process cannot use it")
    children = []

    def handler(signum, frame):
        if (pid := os.fork()) == 0:
            children.append(0)
        else:
            children.append(pid)

    signal.signal(signal.SIGINT, handler)
    try:
        sigint_then(CALL)()
    except RuntimeError as e:
        os._exit(0 if children == [0] and str(e) == REFUSAL else 3)
    if children == [0]:
        os._exit(4)  # the child went on as if it owned the collector
    deadline = time.monotonic() + 30
    while not (done := os.waitpid(children[0], os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if not done[0]:
        os.kill(children[0], 9)
        os.waitpid(children[0], 0)
        print("hung")
    else:
        print(os.waitstatus_to_exitcode(done[1]))
    c.stop()
"""


@pytest.mark.parametrize("call", ["c.sync_weights, weights", "c.recv", "c.try_recv"])
def test_a_handler_that_forks_at_a_look_leaves_the_child_with_the_refusal(call):
    # The fork lands while the collection thread is inside an act call, holding the policy's read lock, and
    # batches are queued: a child that went on would wait for ever for the lock, or take a batch of a thread
    # it does not have.
    out = run_beside_wide(FORK_IN_HANDLER.replace("CALL", call))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "0\n", out.stderr


@pytest.mark.parametrize("n_envs, n_steps", [(1, 2**61), (2, 2**62)],
                         ids=["bytes-beyond-64-bits", "values-beyond-64-bits"])
def test_a_batch_beyond_64_bits_is_refused_before_any_collection(capfd, n_envs, n_steps):
    with pytest.raises(MemoryError, match=f"^cannot allocate a rollout batch of {n_steps} steps of {n_envs} "
                                          "environments$"):
        vc.PolicyCollector("CartPole", n_envs, 4, 2, n_steps)
    assert capfd.readouterr().err == ""  # no collection thread ran, so none reported its end


ADDRESS_SPACE = """
    import resource
    import _vesk_core as vc

    # A collector made and stopped first: what the module maps once is mapped before the limit.
    warm = vc.PolicyCollector("CartPole", 64, 4, 2, 8)
    warm.recv()
    warm.stop()
    del warm
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**30, resource.RLIM_INFINITY))
    for n_envs, n_steps in [(4096, 10**6), (32, 567_500), (32, 250_000)]:
        try:
            vc.PolicyCollector("CartPole", n_envs, 4, 2, n_steps).stop()
            print("made")
        except MemoryError as e:
            print(e)
"""


@pytest.mark.skipif(bool(os.environ.get("VESK_SANITIZED")), reason="a sanitizer's runtime maps more than the limit")
def test_a_batch_beyond_the_address_space_left_is_refused_before_any_collection():
    # With 1 GiB of address space left: a batch of 180 GB; one of 18.16 M environment steps, whose records take
    # 0.94 GB (float32 observations and actions; rewards, dones, values and log-probabilities as float64) and
    # its advantages and returns 0.29 GB more; and one of 8 M steps, 0.54 GB in all, which fits. The same on
    # any host, whatever its memory and whether or not it lets a process map more than it has.
    out = run_python(ADDRESS_SPACE, VESK_NUM_THREADS="1", MALLOC_ARENA_MAX="1")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["cannot allocate a rollout batch of 1000000 steps of 4096 environments",
                                       "cannot allocate a rollout batch of 567500 steps of 32 environments",
                                       "made"], out.stderr


def test_a_full_channel_stops_and_drains(collectors):
    c = collectors("CartPole-v1", 2, 4, 2, 4, capacity=2)
    settle(lambda: len(c) == 2)
    assert c and len(c) == 2
    assert c.stop() is None and c.stop() is None
    got = [c.try_recv(), c.try_recv()]
    assert all(list(d) == KEYS for d in got)
    assert c.try_recv() is None and len(c) == 0 and not c
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        c.recv()
    w = c.get_weights()
    c.sync_weights(w + 1)
    np.testing.assert_array_equal(c.get_weights(), w + 1)


@pytest.mark.parametrize("env_id, obs_dim, n_actions, text", [
    ("CartPole-v1", 5, 2, "obs_dim 5 does not match CartPole-v1's observation size 4"),
    ("CartPole", 3, 2, "obs_dim 3 does not match CartPole-v1's observation size 4"),
    ("CartPole-v1", 4, 3, "n_actions 3 does not match CartPole-v1's action count 2"),
    ("CartPole", 4, 1, "n_actions 1 does not match CartPole-v1's action count 2"),
    ("CartPole-v1", 5, 3, "obs_dim 5 does not match CartPole-v1's observation size 4"),
])
def test_policy_sizes_must_be_the_environments_before_any_collection(capfd, env_id, obs_dim, n_actions, text):
    with pytest.raises(ValueError) as e:
        vc.PolicyCollector(env_id, 2, obs_dim, n_actions, 8)
    assert type(e.value) is ValueError and str(e.value) == text
    assert capfd.readouterr().err == ""  # no collection thread ran, so none reported its end


def test_same_seed_same_start_states_different_initial_weights(collectors):
    a = collectors("CartPole-v1", 3, 4, 2, 2, seed=7)
    b = collectors("CartPole-v1", 3, 4, 2, 2, seed=7)
    other = collectors("CartPole-v1", 3, 4, 2, 2, seed=8)
    first = [x.recv()["observations"][:12] for x in (a, b, other)]
    np.testing.assert_array_equal(first[0], first[1])
    assert not np.array_equal(first[0], first[2])
    assert not np.array_equal(a.get_weights(), b.get_weights())


@pytest.fixture
def interrupt_main():
    """Runs `before()` on a helper thread once the main thread is (presumably) blocked, then sends it one
    SIGINT."""
    assert threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timers = []

    def arm(before):
        def fire():
            before()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        timers.append(threading.Timer(0.3, fire))
        timers[-1].start()

    yield arm
    for t in timers:
        t.join(HANG_GUARD)
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_ends_a_waiting_recv_and_stop_is_refused_meanwhile(interrupt_main, collectors):
    # A wide policy makes the first batch take over a second here.
    c = collectors("CartPole-v1", 1, 4, 2, 3000, hidden=1024, capacity=1)
    refused = []

    def try_stop():
        try:
            c.stop()
        except RuntimeError as e:
            refused.append(str(e))

    interrupt_main(try_stop)
    with pytest.raises(KeyboardInterrupt):
        c.recv()
    assert refused == ["Already borrowed"]
    # The collection goes on: the batch it was making arrives whole.
    d = c.recv()
    assert d["n_steps"] == 3000 and d["observations"].size == 3000 * 4


def test_threads_receive_distinct_batches_while_weights_are_synced(collectors):
    c = collectors("CartPole-v1", 4, 4, 2, 16, hidden=8, capacity=2)
    received, errors = [[], []], []

    def consume(k):
        try:
            for _ in range(10):
                received[k].append(c.recv()["observations"])
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=consume, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    base = c.get_weights()
    for i in range(50):
        c.sync_weights(base * (1 + i % 3))
        c.get_weights()
        len(c)
    for t in threads:
        t.join(HANG_GUARD)
    assert not errors and all(len(r) == 10 for r in received)
    # Consecutive batches continue the same episodes, so no two batches hold the same observations.
    keys = {r.tobytes() for r in received[0] + received[1]}
    assert len(keys) == 20


@pytest.mark.parametrize("exchange", ["sync_weights", "get_weights"])
def test_stop_and_release_go_ahead_while_another_thread_exchanges_weights(exchange):
    # A wide policy keeps the collection thread's act calls, and so each exchange's wait for the policy's
    # lock, long: the exchanging thread is nearly always inside a call.
    holder = {"c": vc.PolicyCollector("CartPole-v1", 64, 4, 2, 256, hidden=256, capacity=1)}
    args = (holder["c"].get_weights(),) if exchange == "sync_weights" else ()
    calls, errors = [], []

    def loop():
        try:
            while (c := holder.get("c")) is not None:
                getattr(c, exchange)(*args)
                calls.append(exchange)
                del c
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=loop)
    t.start()
    try:
        settle(lambda: len(calls) >= 3)
        holder["c"].stop()
        # The exchange goes on with the stopped collector's policy; then the collector goes, most likely
        # while the loop is inside a call, which then releases it on that thread.
        n = len(calls)
        settle(lambda: len(calls) >= n + 3)
    finally:
        holder.clear()
        t.join(HANG_GUARD)
    assert not t.is_alive() and not errors


def run_python(code, **env_vars):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env_vars)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)


def test_release_and_interpreter_exit_never_wait_for_a_consumer():
    # Collectors left running: one released with a full channel, one stopped with a full channel, one in
    # a module global, one never released at all (a leaked reference), one blocked on a full channel. The
    # interpreter exits normally and promptly.
    out = run_python("""
        import ctypes, time
        import _vesk_core as vc

        def full(c):
            while len(c) < c_capacity:
                time.sleep(0.01)

        c_capacity = 1
        released = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4, capacity=1)
        stopped = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4, capacity=1)
        full(released); full(stopped)
        del released
        stopped.stop()
        kept = vc.PolicyCollector("CartPole-v1", 8, 4, 2, 32)
        leaked = vc.PolicyCollector("CartPole-v1", 8, 4, 2, 32)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(leaked))
        blocked = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4, capacity=1)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(blocked))
        full(blocked)
        print("done", flush=True)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
    assert "panicked" not in out.stderr and "ended:" not in out.stderr


def test_interpreter_exit_while_daemon_threads_sync():
    # The interpreter parks daemon threads that take its lock back at exit, some of them between the
    # announcement of their write and the write: the collection thread, kept from the policy behind it, sees
    # its stop request there and ends, so the exit goes on.
    out = run_python("""
        import threading, time
        import _vesk_core as vc

        c = vc.PolicyCollector("CartPole-v1", 16384, 4, 2, 1, hidden=512, capacity=100000)
        weights = c.get_weights()

        def sync():
            while True:
                c.sync_weights(weights)

        for _ in range(3):
            threading.Thread(target=sync, daemon=True).start()
        time.sleep(0.5)
        print("exiting", flush=True)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\n"
    assert "ended:" not in out.stderr


FORKED = """
    import os, sys, threading, time
    import numpy as np
    import _vesk_core as vc

    pc = vc.PolicyCollector("CartPole-v1", 4, 4, 2, 64)
    pc.recv()
    busy = vc.PolicyCollector("CartPole-v1", 512, 4, 2, 8, capacity=8)
    if os.environ.get("VESK_SANITIZED") == "address":
        # AddressSanitizer's allocator takes no part in fork here: a child forked while another thread is
        # inside it may wait for ever on its lock. Under it the forks land while both collectors wait on full
        # channels, each thread having made one more batch (some 15 ms) after its channel filled.
        while len(pc) < 2 or len(busy) < 8:
            time.sleep(0.01)
        time.sleep(0.5)
    REFUSAL = (f"PolicyCollector belongs to process {os.getpid()}: "
               "a copy of the collector in another process cannot use it")

    def refused(call):
        try:
            call()
        except RuntimeError as e:
            assert str(e) == REFUSAL, e
        else:
            raise AssertionError("not refused")

    def use_the_pool():
        v = vc.VecEnv(256)
        v.reset_all()
        v.step_all([1] * 256)
        n = 64 * 1024
        vc.compute_gae_batched(np.ones(n), np.zeros(n), np.zeros(n), np.zeros(1024), 64, 0.99, 0.95)

    statuses = []
    for _ in range({forks}):
        pid = os.fork()
        if pid == 0:
            # A thread of the child's own, which may be given the pthread_t of the parent's collector thread.
            threading.Thread(target=time.sleep, args=(100,), daemon=True).start()
    {child}
            sys.exit(0)
        deadline = time.monotonic() + 30
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        if not done[0]:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            statuses.append("hung")
        else:
            statuses.append(os.waitstatus_to_exitcode(done[1]))
    print(*statuses)
    # The parent's collectors go on.
    busy.sync_weights(busy.get_weights())
    print(pc.recv()["n_steps"], busy.recv()["n_envs"])
"""


@pytest.mark.parametrize(
    "child, forks",
    [
        ("pass", 1),
        ("del pc", 1),
        ("pc.stop(); pc.stop()", 1),
        ("for call in (pc.recv, pc.try_recv, pc.get_weights, lambda: pc.sync_weights(np.zeros(3, np.float32)),\n"
         "             lambda: len(pc)):\n"
         "    refused(call)\n"
         "use_the_pool(); pc.stop(); del pc", 1),
        ("use_the_pool()", 1),
        ("own = vc.PolicyCollector('CartPole-v1', 4, 4, 2, 8)\n"
         "own.sync_weights(own.get_weights())\n"
         "assert own.recv()['n_steps'] == 8\n"
         "left_running = vc.PolicyCollector('CartPole-v1', 8, 4, 2, 8)", 1),
        # The fork may land while the busy collector's thread holds the policy's read lock.
        ("refused(lambda: busy.sync_weights(np.zeros(3, np.float32)))", 10),
    ],
    ids=["exit", "del", "stop", "refused", "pool", "own-collector", "busy-sync"],
)
def test_a_forked_child_lets_go_of_the_parents_collectors(child, forks):
    body = textwrap.indent(child, " " * 12).lstrip()
    out = run_python(FORKED.replace("{forks}", str(forks)).replace("    {child}", " " * 12 + body))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [" ".join(["0"] * forks), "64 512"], out.stderr
