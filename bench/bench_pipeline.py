"""Pipeline against queue.Queue: the round trip of a CartPole-sized RolloutBatch (2048 steps x 8
environments, obs_dim 4, act_dim 1) between two Python threads, and what send and recv each cost; and what
live and departed Pipelines add to a fork. Against an earlier build of the module (VESK_BASE_BUILD_DIR, a
build of 264986e for the rows here; skipped when unset): the round trip between threads, each trip timed alone
and back to back, and the latency of PolicyCollector.sync_weights alone, beside a busy Python thread and
beside threads looping on get_weights."""
import ctypes
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

from common import compare, interleaved, row, section

import _vesk_core as vc

OBS_DIM, ACT_DIM, N_STEPS, N_ENVS = 4, 1, 2048, 8
FIELDS = ("observations", "actions", "rewards", "dones", "advantages", "returns", "log_probs", "values")


def cartpole_arrays(n_steps=N_STEPS, n_envs=N_ENVS, seed=0):
    rng = np.random.default_rng(seed)
    n = n_steps * n_envs
    return dict(observations=rng.normal(size=n * OBS_DIM).astype(np.float32),
                actions=rng.integers(0, 2, size=n * ACT_DIM).astype(np.float32),
                rewards=np.ones(n), dones=(rng.random(n) < 0.05).astype(np.float64),
                advantages=rng.normal(size=n), returns=rng.normal(size=n),
                log_probs=rng.normal(size=n), values=rng.normal(size=n))


def make_batch(arrays, n_steps=N_STEPS, n_envs=N_ENVS):
    return vc.RolloutBatch(**arrays, obs_dim=OBS_DIM, act_dim=ACT_DIM, n_steps=n_steps, n_envs=n_envs)


class Echo:
    """A thread that sends back everything it receives, until it receives `stop`."""

    def __init__(self, receive, send, stop):
        self.thread = threading.Thread(target=self.run, args=(receive, send, stop), daemon=True)
        self.thread.start()

    @staticmethod
    def run(receive, send, stop):
        while True:
            item = receive()
            if stop(item):
                return
            send(item)


def bench_round_trip():
    arrays = cartpole_arrays()
    batch = make_batch(arrays)
    sizes = dict(obs_dim=OBS_DIM, act_dim=ACT_DIM, n_steps=N_STEPS, n_envs=N_ENVS)

    there, back = vc.Pipeline(), vc.Pipeline()
    Echo(there.recv, back.send, lambda b: b.n_steps == 0)
    # The same arrays through queue.Queue: by reference, or copied as Pipeline.send copies.
    q_there, q_back = queue.Queue(4), queue.Queue(4)
    Echo(q_there.get, q_back.put, lambda item: item is None)
    c_there, c_back = queue.Queue(4), queue.Queue(4)
    Echo(c_there.get, lambda item: c_back.put({k: v.copy() if isinstance(v, np.ndarray) else v for k, v in item.items()}), lambda item: item is None)
    message = dict(arrays, **sizes)

    def vesk_round_trip():
        there.send(batch)
        return back.recv()

    def queue_round_trip():
        q_there.put(message)
        return q_back.get()

    def queue_copy_round_trip():
        c_there.put({k: v.copy() if isinstance(v, np.ndarray) else v for k, v in message.items()})
        return c_back.get()

    assert np.array_equal(vesk_round_trip().observations, arrays["observations"])
    section(f"Round trip (send there, echo back) of a {N_STEPS}x{N_ENVS} CartPole batch between two threads")
    compare("vs queue.Queue passing the arrays", vesk_round_trip, queue_round_trip, peer_name="queue")
    compare("vs queue.Queue passing copies (as send does)", vesk_round_trip, queue_copy_round_trip,
            peer_name="queue")
    there.send(make_batch(cartpole_arrays(0, 1), 0, 1))
    q_there.put(None)
    c_there.put(None)


def bench_send_recv_read():
    """What a learner does with each batch: receive it and read its eight arrays. RolloutBatch hands out a
    fresh copy on every read; the dict from the queue hands out the copies that were put in."""
    arrays = cartpole_arrays()
    batch = make_batch(arrays)
    pipe, q = vc.Pipeline(1), queue.Queue(1)
    message = dict(arrays, obs_dim=OBS_DIM, act_dim=ACT_DIM, n_steps=N_STEPS, n_envs=N_ENVS)

    def vesk_side():
        pipe.send(batch)
        received = pipe.recv()
        return [getattr(received, f) for f in FIELDS]

    def queue_side():
        q.put({k: v.copy() if isinstance(v, np.ndarray) else v for k, v in message.items()})
        received = q.get()
        return [received[f] for f in FIELDS]

    assert all(np.array_equal(a, b) for a, b in zip(vesk_side(), queue_side()))
    section(f"Send, receive and read the eight arrays of a {N_STEPS}x{N_ENVS} CartPole batch on one thread")
    compare("vs queue.Queue passing copies", vesk_side, queue_side, peer_name="queue")


def bench_send_and_recv():
    """recv moves the received record into the new object: receiving a 2048x8 batch costs about what
    receiving a 1x1 batch does, far less than one copy of it. send copies the batch."""
    big, tiny = make_batch(cartpole_arrays()), make_batch(cartpole_arrays(1, 1), 1, 1)
    rounds, number = 7, 10
    full = {name: vc.Pipeline(rounds * number) for name in ("big", "tiny")}
    for name, b in (("big", big), ("tiny", tiny)):
        for _ in range(rounds * number):
            full[name].send(b)
    kept = []  # received batches stay alive, so releasing them is not timed
    recv = interleaved({name: lambda p=p: kept.append(p.recv()) for name, p in full.items()},
                       rounds=rounds, number=number)
    assert len(full["big"]) == 0 and len(full["tiny"]) == 0 and len(kept) == 2 * rounds * number
    kept.clear()

    loops = {name: vc.Pipeline(1) for name in ("big", "tiny")}
    big_copy = {k: v for k, v in cartpole_arrays().items()}
    # The NumPy copy runs in the same rounds as the two loops, so its row has per-round ratios as well.
    send_recv = interleaved({"big": lambda: loops["big"].send(big) or loops["big"].recv(),
                             "tiny": lambda: loops["tiny"].send(tiny) or loops["tiny"].recv(),
                             "copy": lambda: {k: v.copy() for k, v in big_copy.items()}})

    def versus(times, ours, peer, label, peer_name):
        ratios = [p / o for o, p in zip(times[ours], times[peer])]
        row(label, statistics.median(times[ours]), statistics.median(times[peer]), peer_name, ratios=ratios)

    section("Pipeline.recv and Pipeline.send on one thread, 2048x8 batch against a 1x1 batch")
    versus(recv, "big", "tiny", "recv alone (moves the record, no copy)", "1x1")
    versus(send_recv, "big", "tiny", "send + recv (send copies the batch)", "1x1")
    versus(send_recv, "big", "copy", "send + recv vs a NumPy copy of the 8 arrays", "copy")


def trim():
    """Gives the C allocator's free pages back to the system."""
    ctypes.CDLL(None).malloc_trim(0)


def pipelines_gone():
    """200,000 Pipelines live together, then go."""
    kept = [vc.Pipeline() for _ in range(200_000)]
    del kept
    trim()


def bytes_gone():
    """The control: as much memory in 200,000 1 KiB bytearrays, no locks."""
    kept = [bytearray(1024) for _ in range(200_000)]
    del kept
    trim()


# What each fork scenario leaves in a fresh interpreter before its forks are timed (the scenario's result is
# kept alive meanwhile). A fork copies the page tables of all the process has mapped, and the C allocator keeps
# what 200,000 freed Pipelines took (some 1 KiB each) until malloc_trim gives its pages back: the "gone"
# scenarios trim, beside a control that had that memory and no locks.
FORK_SCENARIOS = {
    "none": lambda: None,
    "live": lambda: [vc.Pipeline() for _ in range(10_000)],
    "gone": pipelines_gone,
    "bytes_gone": bytes_gone,
}


# Rounds of fresh interpreters, a multiple of the scenarios so each runs as often first as last; and rounds of
# forks in each interpreter. What moves a fork's time most is the interpreter and the moment it runs, so the
# time goes to more interpreters rather than more forks in each.
FORK_ROUNDS = 20
FORK_ROUNDS_IN_EACH = 5


def fork_scenario(name):
    """Prints the median time of fork() + child _exit + waitpid after the scenario's setup."""
    def fork_and_wait():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)

    kept = FORK_SCENARIOS[name]()  # noqa: F841 (alive while the forks are timed)
    print(statistics.median(interleaved({"fork": fork_and_wait}, rounds=FORK_ROUNDS_IN_EACH)["fork"]))


def bench_fork():
    """A fork takes every live Pipeline's lock before it and releases it in parent and child after: its cost
    grows with the Pipelines alive. Those that are gone take no lock at a fork; they add only what the memory
    kept for them costs, as any memory the process keeps does (the registry keeps a 24-byte slot per lock
    once alive for reuse, about 5 MB here, beside what the allocator keeps). Each scenario runs in a fresh
    interpreter, so none sees another's memory.

    One fork takes a millisecond or two, and the time of a fresh interpreter's forks moves from one
    interpreter to the next and with what else the machine runs, by more than the differences measured. So
    the scenarios run in rounds, each round every scenario once, each in an interpreter of its own, the order
    rotated by one every round; a scenario's time is the median over the rounds, and a bracket gives the
    quartiles of the ratios between scenarios run in the same round."""
    def fork_time(name):
        out = subprocess.run([sys.executable, __file__, "--fork-scenario", name], check=True, capture_output=True,
                             text=True, timeout=600)
        return float(out.stdout)

    names = list(FORK_SCENARIOS)
    times = {name: [] for name in names}
    for r in range(FORK_ROUNDS):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(fork_time(name))
    t = {name: statistics.median(times[name]) for name in names}

    def cost(label, ours, peer, peer_name):
        ratios = [o / p for o, p in zip(times[ours], times[peer])]
        row(label, t[ours], t[peer], peer_name, ratios=ratios, as_cost=True)

    section(f"fork() + child _exit + waitpid, medians of {FORK_ROUNDS} rounds of fresh interpreters "
            "(what the gone left, malloc_trim gave back)")
    cost("10,000 live Pipelines vs none made", "live", "none", "none")
    cost("200,000 came and went vs none made", "gone", "none", "none")
    cost("200,000 came and went vs 1 KiB bytes", "gone", "bytes_gone", "bytes")


BASE_BUILD = os.environ.get("VESK_BASE_BUILD_DIR")
BASE_ROUNDS = 7
BACK_TO_BACK_ROUNDS = 15


def round_trip_time(n_steps, n_envs):
    """Prints the median time of one round trip of a batch between this thread and an echo thread."""
    batch = make_batch(cartpole_arrays(n_steps, n_envs), n_steps, n_envs)
    there, back = vc.Pipeline(), vc.Pipeline()
    Echo(there.recv, back.send, lambda b: b.n_steps == 0)
    print(statistics.median(interleaved({"trip": lambda: there.send(batch) or back.recv()}, rounds=5)["trip"]))
    there.send(make_batch(cartpole_arrays(0, 1), 0, 1))


BACK_TO_BACK_TRIPS = 2000


def back_to_back_time(capacity):
    """Prints the time per round trip of a 1x1 batch over two Pipelines of `capacity`, the trips back to back
    (as a producer and a consumer at full speed run): the median of three loops of BACK_TO_BACK_TRIPS."""
    batch = make_batch(cartpole_arrays(1, 1), 1, 1)
    there, back = vc.Pipeline(capacity), vc.Pipeline(capacity)
    Echo(there.recv, back.send, lambda b: b.n_steps == 0)
    loops = []
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(BACK_TO_BACK_TRIPS):
            there.send(batch)
            back.recv()
        loops.append((time.perf_counter() - t0) / BACK_TO_BACK_TRIPS)
    there.send(make_batch(cartpole_arrays(0, 1), 0, 1))
    print(statistics.median(loops))


# The collector of the sync rows: its act calls are short (about a millisecond here), so a sync waits for one
# at most that long; what else runs decides the rest.
SYNC_COLLECTOR = ("CartPole-v1", 64, 4, 2, 16)
SYNC_HIDDEN = 256
SYNCS = 30


def sync_latency(case):
    """Prints the median time of a sync_weights on a running collector, beside what `case` names: nothing,
    a Python thread that never waits, or four threads looping on get_weights."""
    c = vc.PolicyCollector(*SYNC_COLLECTOR, hidden=SYNC_HIDDEN, capacity=100_000)
    weights = c.get_weights()
    running = [True]

    def busy():
        while running[0]:
            pass

    def read():
        while running[0]:
            c.get_weights()

    helpers = {"alone": [], "busy": [busy], "readers": [read] * 4}[case]
    threads = [threading.Thread(target=fn) for fn in helpers]
    for t in threads:
        t.start()
    times = []
    for _ in range(SYNCS):
        t0 = time.perf_counter()
        c.sync_weights(weights)
        times.append(time.perf_counter() - t0)
    running[0] = False
    for t in threads:
        t.join()
    c.stop()
    print(statistics.median(times))


def in_build(build, *args):
    """The number a fresh interpreter prints when running this file with `args` on the module of `build`."""
    out = subprocess.run([sys.executable, __file__, *args], check=True, capture_output=True, text=True,
                         timeout=600, env=dict(os.environ, VESK_BUILD_DIR=build))
    return float(out.stdout)


def against_base(label, *args, rounds=BASE_ROUNDS):
    """One row: this build against the base build, each side a fresh interpreter per round, in alternating
    order; the ratio is a cost (this build's time over the base's)."""
    ours_build = os.path.abspath(os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..",
                                                                                  "build"))
    sides = {"vesk": ours_build, "base": os.path.abspath(BASE_BUILD)}
    times = {name: [] for name in sides}
    for r in range(rounds):
        for name in (list(sides) if r % 2 == 0 else list(reversed(sides))):
            times[name].append(in_build(sides[name], *args))
    ratios = [o / b for o, b in zip(times["vesk"], times["base"])]
    row(label, statistics.median(times["vesk"]), statistics.median(times["base"]), "base", ratios=ratios,
        as_cost=True)


def bench_against_base():
    if not BASE_BUILD:
        print("(rows against an earlier build skipped: set VESK_BASE_BUILD_DIR to its build directory)")
        return
    section(f"Against the build in {BASE_BUILD}, medians of {BASE_ROUNDS} rounds of fresh interpreters")
    against_base(f"round trip between threads, {N_STEPS}x{N_ENVS} batch", "--round-trip", str(N_STEPS),
                 str(N_ENVS))
    against_base("round trip between threads, 1x1 batch", "--round-trip", "1", "1")
    # Back to back, as a producer and a consumer at full speed run: the time of a loop swings with the load by
    # several times from one interpreter to the next, so these rows take more rounds.
    for capacity in (1, 4):
        against_base(f"back-to-back round trips, 1x1, capacity {capacity}", "--back-to-back", str(capacity),
                     rounds=BACK_TO_BACK_ROUNDS)
    for case, text in (("alone", "alone"), ("busy", "beside a busy Python thread"),
                       ("readers", "beside 4 get_weights threads")):
        against_base(f"sync_weights, {text}", "--sync-latency", case)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--fork-scenario":
        fork_scenario(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) == 4 and sys.argv[1] == "--round-trip":
        round_trip_time(int(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "--back-to-back":
        back_to_back_time(int(sys.argv[2]))
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "--sync-latency":
        sync_latency(sys.argv[2])
        sys.exit(0)
    bench_round_trip()
    bench_send_recv_read()
    bench_send_and_recv()
    bench_fork()
    bench_against_base()
