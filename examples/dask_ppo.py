"""Trains CartPole with PPO: one ActorCritic learns, a PolicyCollector on every Dask worker collects.

Each worker of a Dask cluster holds one PolicyCollector as a Dask actor, which collects 8 cart-poles for 128
steps a batch on its own thread. The learner, the module's ActorCritic in this process, asks the collectors in
turn for batches, sending its latest weights with each request; a collector answers with a batch collected
wholly with the weights it then holds, and drops what it collected before them. The learner runs the main
job's PPO update (examples/train_cartpole_ppo.py) on each batch as it arrives and then sends its weights to
every collector. With one request on its way at a time (--in-flight 1, the default) every batch is collected
with the learner's latest weights, as in the main job; with N, the learner trains while the next batches come,
on batches up to N - 1 updates old (their lag). Every collector starts from the learner's weights, and a worker
that joins the cluster later gets a collector.

After each update it prints the main job's progress line, then the worker whose batch it was, the batch's lag
(the updates made between asking for it and training on it) and every worker's batch count. It stops once the
average return of the last 20 episodes reaches 475 (the main job's last line, exit status 0), or after
--total-steps steps trained on (status 1). The time excludes the cluster's start and the collectors' creation.

A lost worker (killed, or its machine gone) is reported on one line; the run goes on with the others (a request
left unanswered for 5 s stops holding it back before Dask tells of the loss), and a collector with a fresh seed
and the learner's latest weights takes its place on the live worker that holds the fewest, until a new worker
joins. With no worker left, the run waits for one. A batch is counted once: what a lost collector still had on
its way is dropped.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_ppo.py [--workers N] [--threads-per-worker T]
    PYTHONPATH=build/python /usr/bin/python3 examples/dask_ppo.py --scheduler tcp://HOST:8786

--workers starts a local cluster of N worker processes on 127.0.0.1 (default 2); --scheduler joins a running
cluster instead, whose workers must be able to import _vesk_core. --threads-per-worker bounds the module's
threads in each worker process (set_num_threads); by default each worker takes its machine's CPUs divided by
the workers on that machine, unless VESK_NUM_THREADS was set where the worker started. Ctrl-C stops the
collectors and the local cluster (exit status 130). A scheduler that cannot be reached within
--connect-timeout seconds (10) ends the run with status 2.
"""
import argparse
import asyncio
import contextlib
import logging
import os
import queue
import signal
import sys
import time

# The terminal's Ctrl-C reaches the whole process group, the local cluster's workers included, and is the
# learner's alone to handle: it closes the cluster.
if __name__ == "__main__":
    # Held back until the local cluster has started, so that it arrives once there is a cluster to close.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
elif __name__ == "__mp_main__":
    # A local worker process: multiprocessing's spawn runs this file under that name first, also in a worker
    # that a nanny starts again.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

import numpy as np  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import _vesk_core as vc  # noqa: E402
import train_cartpole_ppo as main_job  # noqa: E402

OBS_DIM, N_ACTIONS = main_job.OBS_DIM, main_job.N_ACTIONS
N_ENVS, N_STEPS = main_job.DEFAULTS["n_envs"], main_job.DEFAULTS["n_steps"]
# The columns of a batch's rows: the observation, then one column per name.
COLUMNS = ("obs",) * OBS_DIM + ("actions", "log_probs", "values", "advantages", "returns")
POLL_SECONDS = 0.5  # how often the learner asks the scheduler which workers are alive
FAIL_SECONDS = 5.0  # how long a worker whose actor call failed may stay listed before the failure is fatal
STALL_SECONDS = 5.0  # how long a batch request may stay unanswered before another collector is asked too
DRAIN_SECONDS = 10.0  # the longest wait for the actors' calls in flight at the end


class Collector:
    """The Dask actor: a PolicyCollector on the worker, and the bookkeeping that tells which of its batches
    were collected wholly with the weights it holds.

    Its methods run one at a time on the worker's actor thread, so its weights change only between them. The
    collector's channel holds one batch (capacity=1), and its thread collects a batch, waits for room in the
    channel, sends it and starts the next: batch j + 2 starts after batch j was handed over, and batch j + 1
    too when the hand-over of batch j found the channel empty and waited. The weights held at that hand-over
    are thus the oldest that the batch can have been collected with: its version (None for the batches that
    may hold steps of the collector's own initial weights)."""

    def __init__(self, weights, version, seed, threads, workers_here, hidden, gamma, gae_lambda):
        if threads is None and "VESK_NUM_THREADS" not in os.environ:
            threads = max(1, len(os.sched_getaffinity(0)) // max(1, workers_here))
        if threads is not None:
            vc.set_num_threads(threads)
        self._collector = vc.PolicyCollector("CartPole-v1", N_ENVS, OBS_DIM, N_ACTIONS, N_STEPS, hidden=hidden,
                                             gamma=gamma, gae_lambda=gae_lambda, seed=seed, capacity=1)
        self._collector.sync_weights(weights)
        self._version = version
        self._next = [None, None]  # the versions of the next two batches
        self._episode_return = np.zeros(N_ENVS)

    def _take(self):
        """The next batch, its version, and the returns of the episodes it ends."""
        waits = len(self._collector) == 0
        batch = self._collector.recv()
        version = self._next[0]
        self._next = [self._version if waits else self._next[1], self._version]
        rewards = batch["rewards"].reshape(N_STEPS, N_ENVS)
        dones = batch["dones"].reshape(N_STEPS, N_ENVS) > 0
        finished = []
        for t in range(N_STEPS):  # batches continue each other's episodes
            self._episode_return += rewards[t]
            finished.extend(self._episode_return[dones[t]])
            self._episode_return[dones[t]] = 0.0
        return batch, version, finished

    def next_batch(self, weights=None, version=None):
        """The next batch collected wholly with the weights held now, after taking the given ones; the batches
        before it are dropped, and their episodes go uncounted. A dict: "rows", what PPO trains on as one
        float32 array, a row per step (COLUMNS), and "version" and "episode_returns"."""
        if weights is not None:
            self.set_weights(weights, version)
        while True:
            batch, version, finished = self._take()
            if version == self._version:
                break
        # One array crosses the cluster faster than the dict's eight, and the learner trains on float32 anyway.
        rows = np.empty((N_ENVS * N_STEPS, len(COLUMNS)), np.float32)
        rows[:, :OBS_DIM] = batch["observations"].reshape(-1, OBS_DIM)
        for i, name in enumerate(COLUMNS[OBS_DIM:], OBS_DIM):
            rows[:, i] = batch[name]
        return {"rows": rows, "version": version, "episode_returns": np.array(finished)}

    def set_weights(self, weights, version):
        """Takes the learner's weights of that version, unless it holds newer ones."""
        if version > self._version:
            self._collector.sync_weights(weights)
            self._version = version

    def close(self):
        self._collector.stop()


class Inbox:
    """Actor calls run on the client's event loop; what they return or raise arrives here, in the order they
    end, for the learner's thread to take as events (kind, slot, future)."""

    def __init__(self, client):
        self._loop = client.loop.asyncio_loop
        self._events: queue.SimpleQueue[tuple] = queue.SimpleQueue()

    def call(self, slot, kind, method, *args):
        """Starts `method` of slot's actor; the event (kind, slot, future) arrives once it has ended."""
        async def run():
            return await getattr(slot.actor, method)(*args)

        pending = asyncio.run_coroutine_threadsafe(run(), self._loop)
        slot.calls[kind] = pending
        pending.add_done_callback(lambda f: self._events.put((kind, slot, f)))

    def created(self, slot):
        """The event ("created", slot, future) arrives once the actor's Dask future is done."""
        slot.future.add_done_callback(lambda f: self._events.put(("created", slot, f)))

    def get(self, timeout):
        try:
            return self._events.get(timeout=timeout)
        except queue.Empty:
            return None


class Slot:
    """One collector: its worker, its actor and its calls in flight, at most one of each kind ("batch",
    "weights", "close")."""

    def __init__(self, worker, future, version):
        self.worker, self.future = worker, future
        self.actor = None
        self.calls = {}
        self.sent = version  # the weights' version it holds or is taking
        self.asked = None  # the learner's version when the batch in flight was asked for
        self.last_asked = 0  # the number of the last request it had
        self.asked_at = 0.0  # and when
        self.retiring = False  # asks for no more batches, and closes once its calls have ended


class Fleet:
    """The collectors, one per worker: placed again as workers come and go, fed weights and requests."""

    def __init__(self, client, args, cfg):
        self.client, self.args, self.cfg = client, args, cfg
        self.inbox = Inbox(client)
        self.seeds = np.random.SeedSequence(args.seed)
        self.names = {}  # worker address -> short name, in joining order
        self.workers = set()
        self.slots = []
        self.wanted = 0  # collectors to keep: the most workers seen at once
        self.batches = {}  # worker name -> batches counted
        self.requests = 0
        self.weights, self.version = None, 0
        self.last_poll = -POLL_SECONDS
        self.polled = False
        self.waiting_said = False

    def name(self, address):
        return self.names.setdefault(address, f"w{len(self.names) + 1}")

    def poll(self, force=False):
        """Asks the scheduler which workers are alive, and places the collectors again."""
        now = time.monotonic()
        if not force and now - self.last_poll < POLL_SECONDS:
            return
        self.last_poll = now
        alive = set(self.client.nthreads())
        for address in sorted(alive - self.workers):
            name = self.name(address)
            if self.polled:
                print(f"worker {name} joined: {address}", flush=True)
        self.polled = True
        lost = sorted(self.workers - alive)
        self.workers = alive
        self.wanted = max(self.wanted, len(alive))
        for address in lost:
            line = f"lost worker {self.name(address)} ({address}): going on with {len(alive)} workers"
            for slot in [s for s in self.slots if s.worker == address]:
                self.drop(slot)
                if alive:
                    again = self.start(self.least_loaded())
                    line += f", its collector started again on {self.name(again.worker)}"
            print(line, flush=True)
        self.place()
        self.ask()

    def drop(self, slot):
        """Forgets a collector whose worker is gone: its calls in flight are abandoned, and none counts."""
        self.slots.remove(slot)
        for pending in slot.calls.values():
            pending.cancel()
        slot.future.cancel()

    def load(self, address):
        return sum(1 for s in self.slots if s.worker == address and not s.retiring)

    def least_loaded(self):
        return min(sorted(self.workers), key=self.load)

    def place(self):
        """Keeps `wanted` collectors on the live workers, the fewest on each: a worker without one takes one
        from a worker that holds several."""
        if not self.workers:
            if not self.waiting_said:
                print("no worker left: waiting for one to join (Ctrl-C ends the run)", flush=True)
                self.waiting_said = True
            return
        self.waiting_said = False
        while sum(1 for s in self.slots if not s.retiring) < self.wanted:
            self.start(self.least_loaded())
        for address in sorted(self.workers):
            busiest = max(sorted(self.workers), key=self.load)
            if self.load(address) == 0 and self.load(busiest) > 1:
                self.retire(next(s for s in self.slots if s.worker == busiest and not s.retiring))
                self.start(address)

    def start(self, address):
        """Creates a collector on `address` from the learner's latest weights, with a seed of its own."""
        seed = int(self.seeds.spawn(1)[0].generate_state(1)[0])
        host = address.rsplit(":", 1)[0]
        here = sum(1 for w in self.workers if w.rsplit(":", 1)[0] == host)
        future = self.client.submit(Collector, self.weights, self.version, seed, self.args.threads_per_worker,
                                    here, self.cfg["hidden"], self.cfg["gamma"], self.cfg["gae_lambda"],
                                    workers=[address], allow_other_workers=False, actor=True, pure=False)
        slot = Slot(address, future, self.version)
        self.slots.append(slot)
        self.inbox.created(slot)
        return slot

    def retire(self, slot):
        slot.retiring = True
        self.feed(slot)

    def feed(self, slot):
        """The slot's next call when it has none in flight: the latest weights, or its close."""
        if slot.actor is None or slot not in self.slots or slot.calls:
            return
        if slot.retiring:
            self.inbox.call(slot, "close", "close")
        elif slot.sent < self.version:
            slot.sent = self.version
            self.inbox.call(slot, "weights", "set_weights", self.weights, self.version)

    def ask(self):
        """Asks the collectors that were asked longest ago for batches, with the latest weights, until
        --in-flight requests are on their way. A request unanswered for STALL_SECONDS no longer counts: the
        worker may be gone without a word (its machine lost), which Dask tells only later, and the others go
        on meanwhile; its batch, should it come, still counts once."""
        now = time.monotonic()
        idle = [s for s in self.slots if s.actor is not None and not s.retiring and not s.calls]
        in_flight = sum(1 for s in self.slots if "batch" in s.calls and now - s.asked_at < STALL_SECONDS)
        for slot in sorted(idle, key=lambda s: s.last_asked)[:max(0, self.args.in_flight - in_flight)]:
            self.requests += 1
            slot.asked, slot.last_asked, slot.asked_at = self.version, self.requests, now
            if slot.sent < self.version:
                slot.sent = self.version
                self.inbox.call(slot, "batch", "next_batch", self.weights, self.version)
            else:
                self.inbox.call(slot, "batch", "next_batch")

    def new_weights(self, weights, version):
        self.weights, self.version = weights, version
        self.ask()
        for slot in list(self.slots):
            self.feed(slot)

    def event(self, kind, slot, done):
        """Bookkeeping of an event; returns the batch that it brings, to be counted, or None."""
        if slot not in self.slots:
            return None  # a collector already dropped: nothing of it counts
        if kind == "created":
            if done.status != "finished":
                self.failed(slot, done.exception())
                return None
            slot.actor = done.result()
            self.ask()
            self.feed(slot)
            return None
        del slot.calls[kind]
        if done.cancelled():
            return None
        if done.exception() is not None:
            self.failed(slot, done.exception())
            return None
        if kind == "close":
            self.slots.remove(slot)
            slot.future.cancel()
            return None
        self.feed(slot)
        if kind != "batch":
            self.ask()
            return None
        batch = done.result()
        name = self.name(slot.worker)
        self.batches[name] = self.batches.get(name, 0) + 1
        batch["worker"], batch["asked"] = name, slot.asked
        return batch

    def failed(self, slot, error):
        """A call of the slot's actor raised: its worker is gone (the scheduler no longer lists it, or soon
        drops it), or else the collector itself failed, which ends the run."""
        deadline = time.monotonic() + FAIL_SECONDS
        while slot in self.slots:
            self.poll(force=True)
            if slot not in self.slots:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"the collector on worker {self.name(slot.worker)} failed: "
                                   f"{type(error).__name__}: {error}")
            time.sleep(0.1)

    def ready(self):
        return bool(self.slots) and all(s.actor is not None for s in self.slots)

    def shutdown(self):
        """Lets the calls in flight end, then closes every collector and waits for that too, so that no call
        reaches a worker whose actor is gone."""
        for slot in self.slots:
            slot.retiring = True
            self.feed(slot)
        deadline = time.monotonic() + DRAIN_SECONDS
        while self.slots and time.monotonic() < deadline:
            event = self.inbox.get(timeout=0.1)
            if event is None:
                continue
            kind, slot, done = event
            if slot not in self.slots:
                continue
            if kind == "created":
                if done.status == "finished":
                    slot.actor = done.result()
                    self.feed(slot)
                else:
                    self.slots.remove(slot)
                continue
            slot.calls.pop(kind, None)
            if kind == "close" or (not done.cancelled() and done.exception() is not None):
                self.slots.remove(slot)
                slot.future.cancel()
            else:
                self.feed(slot)
        for slot in self.slots:
            for pending in slot.calls.values():
                pending.cancel()
            slot.future.cancel()
        self.slots.clear()


def learn(fleet, cfg, seed, total_steps, target):
    """The learner's loop. Returns (reached, steps, seconds)."""
    policy = vc.ActorCritic("tensor", OBS_DIM, N_ACTIONS, hidden=cfg["hidden"], lr=cfg["lr"], seed=seed)
    rng = np.random.default_rng(seed)
    fleet.new_weights(policy.get_weights(), 0)
    fleet.poll(force=True)
    finished, steps, start = [], 0, None
    while steps < total_steps:
        fleet.poll()
        event = fleet.inbox.get(timeout=0.1)
        batch = fleet.event(*event) if event is not None else None
        if start is None and (fleet.ready() or batch is not None):
            start = time.perf_counter()
        if batch is None:
            continue
        steps += N_ENVS * N_STEPS
        finished.extend(batch["episode_returns"])
        policy.learning_rate = cfg["lr"] * max(0.0, 1.0 - steps / total_steps)
        rows = batch["rows"]
        actions, log_probs, values, advantages, returns = (rows[:, i] for i in range(OBS_DIM, len(COLUMNS)))
        main_job.ppo_update(policy, rng, cfg, rows[:, :OBS_DIM], actions, log_probs, advantages, returns, values)
        lag = fleet.version - batch["asked"]
        fleet.new_weights(policy.get_weights(), fleet.version + 1)

        average = float(np.mean(finished[-main_job.WINDOW:])) if finished else 0.0
        assert start is not None  # set at the latest when this batch arrived
        elapsed = time.perf_counter() - start
        counts = " ".join(f"{n}:{c}" for n, c in fleet.batches.items())
        print(f"{main_job.progress(fleet.version, steps, elapsed, average, len(finished))}  "
              f"from {batch['worker']} lag {lag}  batches {counts}", flush=True)
        if len(finished) >= main_job.WINDOW and average >= target:
            return True, steps, elapsed
    return False, steps, time.perf_counter() - (start or time.perf_counter())


def connect(args, held):
    """Puts the client, and with --workers the local cluster, into `held` as soon as each exists, so that
    whatever happens next closes them. Exits with status 2 when the scheduler cannot be reached."""
    if args.scheduler:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        try:
            held["client"] = Client(args.scheduler, timeout=args.connect_timeout, direct_to_workers=True)
        except (OSError, ValueError, TypeError) as e:
            print(f"dask_ppo.py: no Dask scheduler reachable at {args.scheduler}: {e}", file=sys.stderr)
            sys.exit(2)
        return
    try:
        held["cluster"] = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                       worker_dashboard_address="127.0.0.1:0")
        held["client"] = Client(held["cluster"], direct_to_workers=True)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def close(held):
    """Stops the collectors, then closes the client and the local cluster, with Ctrl-C held back meanwhile:
    each step is bounded, and a second Ctrl-C would leave processes behind."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        if "fleet" in held:
            with contextlib.suppress(OSError):  # a scheduler lost meanwhile: the run ends all the same
                held["fleet"].shutdown()
    finally:
        if "client" in held:
            held["client"].close()
        if "cluster" in held:
            held["cluster"].close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=2, help="worker processes of a local cluster (default 2)")
    where.add_argument("--scheduler", help="the address of a running cluster's scheduler, instead")
    parser.add_argument("--threads-per-worker", type=int, default=None,
                        help="the module's threads in each worker process (default: its CPUs / its workers)")
    parser.add_argument("--in-flight", type=int, default=1,
                        help="batch requests on their way at once (default 1: each batch is collected with the "
                             "learner's latest weights; N lets the learner train while the next batches come, "
                             "with up to N - 1 updates of lag)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--total-steps", type=int, default=main_job.TOTAL_STEPS)
    parser.add_argument("--target", type=float, default=main_job.TARGET_RETURN)
    parser.add_argument("--connect-timeout", type=float, default=10.0, help="seconds to reach the scheduler")
    args = parser.parse_args()
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.threads_per_worker is not None and args.threads_per_worker < 1:
        parser.error("--threads-per-worker must be at least 1")
    if args.in_flight < 1:
        parser.error("--in-flight must be at least 1")

    cfg = dict(main_job.DEFAULTS)
    held: dict[str, object] = {}
    result = None
    try:
        connect(args, held)
        held["fleet"] = Fleet(held["client"], args, cfg)
        result = learn(held["fleet"], cfg, args.seed, args.total_steps, args.target)
    except KeyboardInterrupt:
        print("interrupted: stopping the collectors", flush=True)
    except RuntimeError as e:
        print(f"dask_ppo.py: {e}", file=sys.stderr, flush=True)
        return 1
    except OSError as e:  # the scheduler lost: Dask's comm errors and time-outs are OSErrors
        print(f"dask_ppo.py: lost the Dask scheduler: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
        held.pop("fleet", None)  # its actors cannot be released without the scheduler
        return 1
    finally:
        close(held)
    if result is None:
        return 130
    reached, steps, seconds = result
    print(main_job.verdict(reached, args.target, steps, seconds))
    return 0 if reached else 1


if __name__ == "__main__":
    logging.getLogger("distributed").setLevel(logging.WARNING)
    sys.exit(main())
