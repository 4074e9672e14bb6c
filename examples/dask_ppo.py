"""Trains CartPole with PPO on a Dask cluster: every worker collects a share of each update's batch with the
learner's latest weights, and the learner trains on the shares together.

Each update has three steps:
1. broadcast: the learner, the module's ActorCritic in this process, sends its weights to every worker, with
   a request for the worker's share of the batch;
2. gather: each worker's collector (a Dask actor holding a VecEnv and an ActorCritic that acts) steps its
   environments with exactly those weights and answers with its rows, advantages and returns included;
3. train: the learner runs the main job's PPO update (examples/train_cartpole_ppo.py) on all the shares as one
   batch, then starts the next update. It never trains on rows of older weights.

The batch of an update is --batch steps (default 1024, the main job's 8 cart-poles x 128 steps), split between
the workers, each with --envs-per-worker environments (default 8, the main job's): on 2 workers, 8 cart-poles
x 64 steps each; on 4, 8 x 32. The batch does not grow with the cluster: more workers mean a shorter wait per
update. The split goes by steps because a worker's time goes by them: each step is a few calls whose cost
hardly depends on the number of environments.
The environment is made by `make_envs` below: change it there.

After each update it prints the main job's progress line and the workers that collected it. It stops once
the average return of the last 20 episodes reaches 475 (exit status 0), or after --total-steps steps trained
on (status 1), and then prints the steps collected and the steps trained on. The time excludes the cluster's
start and the collectors' creation.

Failures are all handled in Fleet.gather, and each is reported on one line:
- a lost worker (killed, or its machine gone): its share goes to the others, and from the next update the
  batch is split over the workers that remain, until one joins; with none left, the run waits for one;
- a late worker: a share is late once it has taken FACTOR times its worker's recent median time per step
  (at least FLOOR_SECONDS); it goes to the others, and the late worker gets no new share until it answers.
  A share counts once, and only in the update that asked for it: one that comes after is dropped;
- a worker that cannot collect (its collector fails to start or to collect: no _vesk_core there, say) is
  left out, and the run goes on with the others;
- a hung scheduler: every call to it has a time limit, measured the same way (at least SCHEDULER_FLOOR
  seconds); meanwhile the run goes on with the workers it knows.
At the end, the calls still on their way are awaited no longer than their own bound.

--checkpoint PATH writes the learner's state (the policy with its optimizer, the counters and the episode
returns so far) every 50 updates and at the end, atomically as the main job does; --resume PATH goes on from
it, with the same settings. The collectors hold nothing that a checkpoint must keep: every share is collected
with the weights sent with its request, so the first batch after a resume is of the restored weights, from
fresh episodes. A resumed run is not the same bits as one never stopped: the shares arrive in the order the
cluster gives, and the environments start again. A file that is no checkpoint of this example, or one of
other settings, ends the run with one line naming it and exit status 2.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_ppo.py [--workers N] [--threads-per-worker T]
    PYTHONPATH=build/python /usr/bin/python3 examples/dask_ppo.py --scheduler tcp://HOST:8786

--workers starts a local cluster of N worker processes on 127.0.0.1 (default 2); --scheduler joins a running
cluster instead, whose workers must be able to import _vesk_core. --threads-per-worker bounds the module's
threads in each worker process (set_num_threads); by default each worker takes its machine's CPUs divided by
the workers on that machine, unless VESK_NUM_THREADS was set where the worker started. Ctrl-C ends the run
and closes the local cluster (exit status 130). A scheduler that cannot be reached within --connect-timeout
seconds (10) ends the run with status 2.
"""
import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import hmac
import logging
import secrets
import socket
import statistics
import struct
import sys
import threading
import time
from typing import Any

import dask_cluster
import distributed

dask_cluster.ignore_interrupts_in_local_workers(__name__)

import numpy as np  # noqa: E402

import _vesk_core as vc  # noqa: E402
import train_cartpole_ppo as main_job  # noqa: E402

OBS_DIM, N_ACTIONS = main_job.OBS_DIM, main_job.N_ACTIONS


def make_envs(n, seed):
    """The environments of one worker's collector: anything with reset_all() and step_all(actions) as VecEnv
    has them, OBS_DIM observations and N_ACTIONS discrete actions."""
    return vc.VecEnv(n, seed=seed)


# A share's rows, one per step, time-major: the observation, then one column per name.
COLUMNS = ("obs",) * OBS_DIM + ("actions", "log_probs", "values", "advantages", "returns")
ACTION, LOG_PROB, VALUE, ADVANTAGE, RETURN = range(OBS_DIM, len(COLUMNS))
FACTOR = 5.0  # a call is late after FACTOR times its recent median time
FLOOR_SECONDS = 1.0  # and never before this
SCHEDULER_FLOOR = 2.0  # the same floor for the scheduler's answers
CHECKPOINT_EVERY = main_job.CHECKPOINT_EVERY  # updates between checkpoints
CHECKPOINT_FORMAT = b"vesk dask_ppo checkpoint"
CHECKPOINT_VERSION = 1
POLL_SECONDS = 0.5  # how often the learner asks the scheduler which workers are alive
RECENT = 9  # the times a median is taken over


class Collector:
    """The Dask actor on a worker: environments, and a policy that acts with the weights it is sent.

    The shares go over a connection of their own between the learner and the collector's thread: a round trip
    of Dask's (its protocol, its event loops, the actor's thread) took a few times the collection of a share.
    The connection is a TCP one on the worker's host, not Dask's, with the cluster's TLS settings where it has
    them (the worker's for the collector, the client's for the learner). The learner gets the address and a token
    to show through Dask (endpoint()); a peer without the token is turned away, and nothing received is
    unpickled.

    The module's environments and policy are bound to the thread that made them, and Dask may run the actor's
    methods on one thread and drop the actor on another (its event loop's, once the learner has gone). So they
    live on the collector's thread alone, which makes, uses and drops them; an error goes to the learner as text.
    close(), or the actor's end, ends that thread."""

    def __init__(self, cfg, seed, threads):
        self.line = Line(worker_tls())
        if threads is not None:
            vc.set_num_threads(threads)
        # The thread holds the line, never the collector, so that dropping the collector ends it.
        self.thread = threading.Thread(target=serve, args=(self.line, cfg, seed), name="collector", daemon=True)
        self.thread.start()

    def endpoint(self):
        return self.line.host, self.line.port, self.line.token

    def close(self):
        self.line.close()

    def __del__(self):
        if hasattr(self, "line"):
            self.line.close()


# The messages on a collector's connection, after the learner's token: a request is its header, (steps,
# weights), then the float32 weights; an answer is its header, (status, rows, returns), then the rows' float32
# and the returns' float64, or for status 1 an error's text of `rows` bytes.
# Formats, not struct.Structs: a run of this file sends its functions to the workers by value, in pickles.
REQUEST, ANSWER = "<qq", "<qqq"
TOKEN_BYTES = 32
MAX_WEIGHTS = 1 << 28
TOKEN_SECONDS = 10.0  # a connection that does not show its token within this is closed


def worker_tls():
    """The worker's server-side TLS context, None on a cluster without TLS or off a worker."""
    try:
        worker = distributed.get_worker()
    except ValueError:
        return None
    return worker.security.get_listen_args("worker").get("ssl_context")


def client_tls(client):
    """The client's TLS context for its connections to workers, None on a cluster without TLS."""
    return client.security.get_connection_args("client").get("ssl_context")


class Line:
    """The collector's end of its connection: a listening socket on the worker's host, and the connection
    taken, which close() shuts from any thread to wake the collector's thread. With `tls` (a server-side
    ssl.SSLContext) a peer must complete its handshake before it shows its token."""

    def __init__(self, tls=None):
        try:
            host = distributed.comm.get_address_host(distributed.get_worker().address)
        except ValueError:  # not on a worker: a collector made in this process
            host = "127.0.0.1"
        self.tls = tls
        self.listener = socket.create_server((host, 0), family=socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.host, self.port = host, self.listener.getsockname()[1]
        self.token = secrets.token_bytes(TOKEN_BYTES)
        self.conn: socket.socket | None = None
        self.closed = False

    def accept(self):
        """The next connection that shows the token, or None once closed."""
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue  # shut by close()
            try:
                conn.settimeout(TOKEN_SECONDS)
                if self.tls is not None:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                shown = receive(conn, TOKEN_BYTES)
                conn.settimeout(None)
            except OSError:  # a peer gone, silent, or failing its handshake
                shown = b""
            if not hmac.compare_digest(shown, self.token):
                conn.close()
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conn = conn
            if self.closed:  # close() may have looked for a connection just before
                conn.close()
                return None
            return conn
        return None

    def close(self):
        self.closed = True
        for sock in (self.listener, self.conn):
            with contextlib.suppress(OSError):  # already shut, or closed by the collector's thread
                if sock is not None:
                    sock.shutdown(socket.SHUT_RDWR)


def receive(conn, n):
    """`n` bytes from `conn`, fewer if the peer closes first."""
    data = bytearray()
    while len(data) < n and (part := conn.recv(n - len(data))):
        data += part
    return bytes(data)


def serve(line, cfg, seed):
    """The collector's thread: answers the learner's requests in turn, making its Rollout at the first, and
    drops it once its line is closed."""
    rollout = None
    with line.listener:
        while (conn := line.accept()) is not None:
            with conn, conn.makefile("rb") as stream:
                while (asked := read_request(stream)) is not None:
                    steps, weights = asked
                    try:
                        rollout = rollout or Rollout(cfg, seed)
                        share = rollout.collect(np.frombuffer(weights, np.float32), steps)
                        returns = np.asarray(share["episode_returns"], np.float64)
                        answer = b"".join([struct.pack(ANSWER, 0, len(share["rows"]), len(returns)),
                                           share["rows"].tobytes(), returns.tobytes()])
                    except Exception as e:  # noqa: BLE001 - the learner's to report
                        text = f"{type(e).__name__}: {e}".encode()
                        answer = struct.pack(ANSWER, 1, len(text), 0) + text
                    try:
                        conn.sendall(answer)
                    except OSError:
                        break  # the learner is gone: wait for the next
    del rollout


def read_request(stream):
    """(steps, float32 weights' bytes) of the next request, or None at its connection's end: the learner gone
    or broken, the line closed, or what came is no request."""
    try:
        header = stream.read(struct.calcsize(REQUEST))
        if len(header) != struct.calcsize(REQUEST):
            return None
        steps, size = struct.unpack(REQUEST, header)
        weights = stream.read(4 * size) if steps > 0 and 0 < size <= MAX_WEIGHTS else b""
    except OSError:
        return None
    return (steps, weights) if len(weights) == 4 * size else None


class CollectorError(RuntimeError):
    """A collector's share failed on its worker."""


async def connect(host, port, token, tls=None):
    """The learner's end of a collector's connection: (reader, writer) of asyncio streams. `tls`: the client's
    ssl.SSLContext on a cluster with TLS."""
    reader, writer = await asyncio.open_connection(host, port, ssl=tls)
    writer.write(token)
    return reader, writer


async def request(link, weights, steps):
    """A share from the collector at the other end of `link`: `steps` steps of every environment with these
    weights (float32 bytes), continuing the episodes of the last request: a dict of "rows" (float32, COLUMNS, a
    row per step, time-major) and "episode_returns", the returns of the episodes that ended. ConnectionError
    when the connection fails, CollectorError when the collection did."""
    reader, writer = link
    try:
        writer.write(struct.pack(REQUEST, steps, len(weights) // 4))
        writer.write(weights)
        status, rows, returns = struct.unpack(ANSWER, await reader.readexactly(struct.calcsize(ANSWER)))
        if status:
            raise CollectorError((await reader.readexactly(rows)).decode(errors="replace"))
        body = await reader.readexactly(4 * len(COLUMNS) * rows + 8 * returns)
    except (OSError, EOFError) as e:
        raise ConnectionError(f"the collector's connection failed ({type(e).__name__}: {e})") from None
    return {"rows": np.frombuffer(body, np.float32, len(COLUMNS) * rows).reshape(rows, len(COLUMNS)),
            "episode_returns": np.frombuffer(body, np.float64, returns, 4 * len(COLUMNS) * rows)}


class Rollout:
    """One worker's environments and the policy that acts in them, used only on the thread that made them."""

    def __init__(self, cfg, seed):
        self.cfg, self.n = cfg, cfg["envs_per_worker"]
        self.envs = cfg["make_envs"](self.n, seed)
        self.policy = vc.ActorCritic("tensor", OBS_DIM, N_ACTIONS, hidden=cfg["hidden"], seed=seed)
        self.obs = self.envs.reset_all()
        self.episode_return = np.zeros(self.n)

    def collect(self, weights, steps):
        """Collector.collect, on the collector's thread."""
        policy = self.policy
        policy.set_weights(weights)
        obs = np.empty((steps, self.n * OBS_DIM), np.float32)
        actions, log_probs, values = (np.empty((steps, self.n), np.float32) for _ in range(3))
        rewards, dones = np.empty((steps, self.n)), np.empty((steps, self.n))
        for t in range(steps):
            obs[t] = self.obs.reshape(-1)
            values[t] = policy.value(obs[t])
            actions[t], log_probs[t] = policy.act(obs[t])
            out = self.envs.step_all(actions[t].astype(np.uint32))
            self.obs = out["obs"]
            rewards[t] = out["rewards"]
            np.logical_or(out["terminated"], out["truncated"], out=dones[t], casting="unsafe")
        # The episodes' returns, from the running sums: an episode that ends at step t takes the sum so far,
        # and its environment's later sums start again from 0. nonzero() goes step by step.
        running = self.episode_return + np.cumsum(rewards, axis=0)
        finished = []
        for t, e in zip(*np.nonzero(dones)):
            finished.append(running[t, e])
            running[t + 1:, e] -= running[t, e]
        self.episode_return = np.where(dones[-1] > 0, 0.0, running[-1])
        last_values = policy.value(self.obs.reshape(-1)).astype(np.float64)
        advantages, returns = vc.compute_gae_batched(
            rewards.T.ravel(), values.T.astype(np.float64).ravel(), dones.T.ravel(), last_values, steps,
            self.cfg["gamma"], self.cfg["gae_lambda"])
        rows = np.empty((steps, self.n, len(COLUMNS)), np.float32)
        rows[:, :, :OBS_DIM] = obs.reshape(steps, self.n, OBS_DIM)
        for column, values_of in ((ACTION, actions), (LOG_PROB, log_probs), (VALUE, values)):
            rows[:, :, column] = values_of
        rows[:, :, ADVANTAGE] = advantages.reshape(self.n, steps).T
        rows[:, :, RETURN] = returns.reshape(self.n, steps).T
        return {"rows": rows.reshape(-1, len(COLUMNS)), "episode_returns": np.array(finished)}


class Clock:
    """The recent times per unit of work of something the learner waits for, and when it is late."""

    def __init__(self, floor):
        self.floor = floor
        self.times: collections.deque[float] = collections.deque(maxlen=RECENT)

    def add(self, seconds, units=1):
        self.times.append(seconds / units)

    def bound(self, units=1, fallback=None):
        """The seconds after which a call of `units` is late; None while nothing was measured."""
        times = self.times or (fallback.times if fallback else ())
        if not times:
            return None
        return max(self.floor, FACTOR * statistics.median(times) * units)


class Worker:
    """A worker as the learner sees it: its collector, and the one call it may have on its way."""

    def __init__(self, name, address, future):
        self.name, self.address = name, address
        self.future = future  # the Dask future of its collector
        self.made = done_future(future)  # done once the collector exists, or failed to
        self.since = time.monotonic()
        self.actor = None
        self.link = None  # its collector's connection, made by the first call, on the client's event loop
        self.call = None  # a concurrent future, and what it asked for:
        self.update, self.share, self.steps, self.asked_at = 0, 0, 0, 0.0
        self.late = False
        self.clock = Clock(FLOOR_SECONDS)

    @property
    def idle(self):
        return self.actor is not None and self.call is None


def done_future(dask_future):
    """A concurrent future that is done once the Dask future is, so that both kinds are awaited in one
    concurrent.futures.wait."""
    done: concurrent.futures.Future[None] = concurrent.futures.Future()
    dask_future.add_done_callback(lambda f: done.set_result(None))
    return done


class Fleet:
    """The collectors, one per live worker, and the one place where failures are handled."""

    def __init__(self, client, cfg, threads, seed):
        self.client, self.cfg, self.threads = client, cfg, threads
        self.loop = client.loop.asyncio_loop
        self.seeds = np.random.SeedSequence(seed)
        self.names = {}  # address -> short name, in joining order
        self.workers = {}  # address -> Worker, for the workers whose collector lives or is being made
        self.left_out = set()  # the addresses of workers that cannot collect
        self.listed = set()  # the addresses the scheduler last listed
        self.poll, self.polled_at, self.hung_said = None, -POLL_SECONDS, False
        self.scheduler_clock = Clock(SCHEDULER_FLOOR)
        self.any_worker = Clock(FLOOR_SECONDS)  # every worker's times: the bound of one yet unmeasured
        self.waiting_said = False
        self.polled = False  # whether the scheduler has listed the workers once
        self.collected = self.trained = 0

    @staticmethod
    def say(line):
        print(line, flush=True)

    # ---- one update: broadcast, gather ----

    def split(self, n):
        """The steps per environment of each of n shares: the batch's, as evenly as they go."""
        per_env = self.cfg["batch"] // self.cfg["envs_per_worker"]
        return [per_env // n + (i < per_env % n) for i in range(n)]

    def gather(self, weights, update):
        """Asks the workers for the shares of this update's batch, each collected with these weights, and
        returns (rows, episode returns, the names of the workers that collected them) once all are in."""
        while not (ready := [w for w in self.workers.values() if w.idle and not w.late]) or (
                not self.trained and self.creating()):  # the first update waits for the collectors being made
            for worker in self.wait():
                self.drop(self.answer(worker), worker)
        sizes = self.split(len(ready))
        weights = np.ascontiguousarray(weights, np.float32).tobytes()  # one buffer for every request
        got: dict[int, tuple[str, dict]] = {}
        pending: collections.deque[int] = collections.deque()
        while len(got) < len(sizes):
            # A share that no live worker is collecting in time (its worker lost, late or left out) goes to
            # the next idle one.
            claimed = set(got) | set(pending) | {w.share for w in self.workers.values()
                                                 if w.call is not None and not w.late and w.update == update}
            pending.extend(s for s in range(len(sizes)) if s not in claimed)
            for worker in [w for w in self.workers.values() if w.idle]:
                while pending and pending[0] in got:
                    pending.popleft()
                if pending:
                    share = pending.popleft()
                    self.ask(worker, weights, update, share, sizes[share])
            for worker in self.wait():
                result = self.answer(worker)
                if result is not None and worker.update == update and worker.share not in got:
                    got[worker.share] = (worker.name, result)
                else:
                    self.drop(result, worker)
            self.find_late()
        shares = [got[s] for s in sorted(got)]
        rows = np.concatenate([result["rows"] for _, result in shares])
        self.trained += len(rows)
        returns = np.concatenate([result["episode_returns"] for _, result in shares])
        return rows, returns, [name for name, _ in shares]

    def creating(self):
        """Whether a collector is being made, and not for longer than the scheduler's bound."""
        bound = self.scheduler_clock.bound() or SCHEDULER_FLOOR
        return any(w.actor is None and time.monotonic() - w.since < bound for w in self.workers.values())

    def drop(self, result, worker):
        """A share that came after its update had moved on, or a second time: never trained on."""
        if result is not None:
            self.say(f"dropped a share of update {worker.update} from worker {worker.name}: it came too late")

    def ask(self, worker, weights, update, share, steps):
        async def call():
            if worker.link is None:
                host, port, token = await worker.actor.endpoint()
                worker.link = await connect(host, port, token, client_tls(self.client))
            return await request(worker.link, weights, steps)

        worker.call = asyncio.run_coroutine_threadsafe(call(), self.loop)
        worker.update, worker.share, worker.steps = update, share, steps
        worker.asked_at = time.monotonic()

    def bound(self, worker):
        return worker.clock.bound(worker.steps, self.any_worker)

    # ---- what can happen meanwhile, all of it here ----

    def wait(self):
        """Waits for something to happen: a call or a collector's creation that ends, the scheduler's
        answer, a call that becomes late, or the next poll. Returns the workers whose call has ended."""
        self.watch()
        if self.polled and not self.workers and not self.waiting_said:
            self.say("no worker left: waiting for one to join (Ctrl-C ends the run)")
        self.waiting_said = self.polled and not self.workers
        watched: dict[concurrent.futures.Future, Any] = {w.call: w for w in self.workers.values() if w.call}
        watched.update({w.made: w for w in self.workers.values() if w.actor is None})
        until = [time.monotonic() + POLL_SECONDS]
        if self.poll is None:
            until.append(self.polled_at + POLL_SECONDS)
        else:
            watched[self.poll] = None
            if not self.hung_said:
                until.append(self.polled_at + (self.scheduler_clock.bound() or SCHEDULER_FLOOR) + 0.01)
        until += [w.asked_at + self.bound(w) for w in self.workers.values()
                  if w.call is not None and not w.late and self.bound(w) is not None]
        done, _ = concurrent.futures.wait(list(watched), timeout=max(0.0, min(until) - time.monotonic()),
                                          return_when=concurrent.futures.FIRST_COMPLETED)
        ended = []
        for future in done:
            worker = watched[future]
            if worker is None:
                continue  # the scheduler's answer: taken in by the next watch()
            if future is worker.made:
                self.created(worker)
            elif self.workers.get(worker.address) is worker:
                ended.append(worker)
        return ended

    def find_late(self):
        """Marks the calls that have just become late."""
        now = time.monotonic()
        for worker in self.workers.values():
            bound = self.bound(worker) if worker.call is not None and not worker.late else None
            if bound is not None and now - worker.asked_at > bound:
                worker.late = True
                self.say(f"worker {worker.name} ({worker.address}) is late: its share of update {worker.update} "
                         f"is not in after {bound:.2f} s ({FACTOR:g}x its recent time): the others collect it")

    def answer(self, worker):
        """The result of the worker's call that has ended, or None when it failed, and its worker with it.
        A late call's time counts too: a worker that stays slower moves its median and is late no more."""
        call, worker.call = worker.call, None
        seconds = time.monotonic() - worker.asked_at
        try:
            result = call.result()
        except CollectorError as e:
            self.leave_out(worker, str(e))
            return None
        except Exception as e:  # noqa: BLE001 - a lost worker's calls fail in many ways
            self.lose(worker, f"{type(e).__name__}: {e}")
            return None
        self.collected += len(result["rows"])
        worker.clock.add(seconds, worker.steps)
        self.any_worker.add(seconds, worker.steps)
        if worker.late:
            worker.late = False
            self.say(f"worker {worker.name} answered again after {seconds:.1f} s")
        return result

    def watch(self):
        """Asks the scheduler which workers are alive, at most every POLL_SECONDS, and takes its answer in
        once it has come, without waiting for it: a hung scheduler is reported once its answer is late."""
        now = time.monotonic()
        if self.poll is None and now - self.polled_at >= POLL_SECONDS:
            async def ask():
                return await self.client.scheduler.ncores()

            self.poll, self.polled_at = asyncio.run_coroutine_threadsafe(ask(), self.loop), now
        if self.poll is None:
            return
        if not self.poll.done():
            bound = self.scheduler_clock.bound() or SCHEDULER_FLOOR
            if now - self.polled_at > bound and not self.hung_said:
                self.say(f"the scheduler has not answered for {bound:.1f} s: going on with the "
                         f"{len(self.workers)} workers known")
                self.hung_said = True
            return
        poll, self.poll = self.poll, None
        if poll.exception() is not None:
            raise OSError(f"{type(poll.exception()).__name__}: {poll.exception()}")
        if self.hung_said:
            self.say(f"the scheduler answers again, after {now - self.polled_at:.1f} s")
            self.hung_said = False
        self.scheduler_clock.add(now - self.polled_at)
        self.place(set(poll.result()))

    def place(self, alive):
        """Starts a collector on every listed worker that has none, and forgets the workers not listed."""
        for address in sorted(alive - self.listed):
            self.names.setdefault(address, f"w{len(self.names) + 1}")
        for address in sorted(set(self.workers) - alive):
            self.lose(self.workers[address], "no longer listed by the scheduler")
        self.listed, self.polled = alive, True
        for address in sorted(alive - set(self.workers) - self.left_out):
            seed = int(self.seeds.spawn(1)[0].generate_state(1)[0])
            host = address.rsplit(":", 1)[0]
            here = sum(1 for a in alive if a.rsplit(":", 1)[0] == host)
            future = self.client.submit(Collector, self.cfg, seed, dask_cluster.threads_for(self.threads, here),
                                        workers=[address], allow_other_workers=False, actor=True, pure=False)
            self.workers[address] = Worker(self.names[address], address, future)

    def created(self, worker):
        """Takes in a collector that was made, or could not be: whatever fails there (the module missing on
        the worker, an error in the collector's making, its future cancelled) is that worker's failure to
        collect."""
        try:
            worker.actor = worker.future.result(timeout=self.scheduler_clock.bound() or SCHEDULER_FLOOR)
        except Exception as e:  # noqa: BLE001 - the error is the collector's, whatever its type
            self.leave_out(worker, f"{type(e).__name__}: {e}")
            return
        if self.trained:
            self.say(f"worker {worker.name} joined: {worker.address}")

    def lose(self, worker, why):
        """Forgets a worker and what it still has on its way. Listed again, it gets a new collector: a worker
        restarted at the same address, or one that is gone but still listed, whose collector is then never made
        and is dropped without a word (the loss was reported once)."""
        if self.workers.pop(worker.address, None) is not worker:
            return
        self.listed.discard(worker.address)
        self.forget(worker)
        if worker.actor is not None:
            self.say(f"lost worker {worker.name} ({worker.address}), {why}: going on with {len(self.workers)}")
        worker.actor = None

    def leave_out(self, worker, why):
        """Forgets a worker whose collector failed for good, and never asks it again."""
        del self.workers[worker.address]
        self.left_out.add(worker.address)
        self.forget(worker)
        worker.actor = None
        self.say(f"worker {worker.name} cannot collect, left out: {why}")

    def forget(self, worker):
        """Drops a worker's call, its connection and its collector, without waiting for any."""
        if worker.call is not None:
            worker.call.cancel()
        self.loop.call_soon_threadsafe(hang_up, worker)
        worker.future.release()

    def close(self):
        """Waits for the calls on their way, each no longer than its bound (the late ones not at all), counts what
        they collected, then closes the collectors and releases them."""
        calls = [w for w in self.workers.values() if w.call is not None and not w.late]
        deadline = max([w.asked_at + (self.bound(w) or FLOOR_SECONDS) + FLOOR_SECONDS for w in calls], default=0.0)
        concurrent.futures.wait([w.call for w in calls], timeout=max(0.0, deadline - time.monotonic()))
        closing = []
        for worker in self.workers.values():
            call = worker.call
            if call is not None and call.done() and not call.cancelled() and call.exception() is None:
                self.collected += len(call.result()["rows"])
            if worker.actor is not None and not worker.late:
                async def close(actor=worker.actor):
                    return await actor.close()

                closing.append(asyncio.run_coroutine_threadsafe(close(), self.loop))
        concurrent.futures.wait(closing, timeout=FLOOR_SECONDS)
        for worker in self.workers.values():
            self.forget(worker)
        self.workers.clear()


def hang_up(worker):
    """Closes the learner's end of a worker's connection; on the client's event loop, where it was made."""
    if worker.link is not None:
        worker.link[1].close()
        worker.link = None


class Learner:
    """The learner between two updates: what its checkpoint holds. The collectors hold nothing that counts:
    every share is collected with the weights sent with its request, the first after a resume included."""

    def __init__(self, cfg, seed):
        self.seed = seed
        self.policy = vc.ActorCritic("tensor", OBS_DIM, N_ACTIONS, hidden=cfg["hidden"], lr=cfg["lr"], seed=seed,
                                     init_seed=seed)
        self.rng = np.random.default_rng(seed)
        self.update = self.steps = 0
        self.finished = []  # the returns of the episodes ended
        self.elapsed = 0.0  # seconds of training before this process took over

    def state(self, config):
        out = {"checkpoint.format": np.frombuffer(CHECKPOINT_FORMAT, np.uint8),
               "checkpoint.version": np.array(CHECKPOINT_VERSION, np.int64)}
        out.update({f"config.{k}": v for k, v in config.items()})
        out.update({f"policy.{k}": v for k, v in self.policy.state_dict().items()})
        out.update({"run.update": np.array(self.update, np.int64), "run.steps": np.array(self.steps, np.int64),
                    "run.finished": np.array(self.finished, np.float64), "run.elapsed": np.array(self.elapsed)})
        return out

    def load(self, path, config):
        """Takes the learner over from the checkpoint in `path`; CheckpointError, naming the file, for a file
        that is not one of this example's, or of other settings."""
        state = main_job.load_checkpoint(path)

        def take(key, dtype, shape=None):
            value = state.get(key)
            if value is None or value.dtype != dtype or (shape is not None and value.shape != shape):
                raise main_job.CheckpointError(f"{path}: not a checkpoint of examples/dask_ppo.py ({key!r})")
            return value

        if bytes(take("checkpoint.format", np.uint8)) != CHECKPOINT_FORMAT or \
                int(take("checkpoint.version", np.int64, ())) != CHECKPOINT_VERSION:
            raise main_job.CheckpointError(f"{path}: not a checkpoint of examples/dask_ppo.py")
        for key, want in config.items():
            got = take(f"config.{key}", want.dtype)
            if not np.array_equal(got, want):
                raise main_job.CheckpointError(f"{path}: a checkpoint of other settings: {key} {got} there, "
                                               f"{want} here")
        try:
            self.policy.load_state_dict({k[7:]: v for k, v in state.items() if k.startswith("policy.")})
        except (ValueError, TypeError) as e:
            raise main_job.CheckpointError(f"{path}: not a checkpoint of examples/dask_ppo.py: policy: {e}")
        update, steps = int(take("run.update", np.int64, ())), int(take("run.steps", np.int64, ()))
        finished, elapsed = take("run.finished", np.float64), float(take("run.elapsed", np.float64, ()))
        if update < 0 or steps != update * int(config["batch"]) or finished.ndim != 1 or not elapsed >= 0:
            raise main_job.CheckpointError(f"{path}: not a checkpoint of examples/dask_ppo.py: its counters "
                                           f"disagree")
        self.update, self.steps, self.finished, self.elapsed = update, steps, finished.tolist(), elapsed
        # The minibatches' shuffles go on from a generator of their own: batches arrive in the cluster's order,
        # so a resumed run is not the same bits as one never stopped anyway.
        self.rng = np.random.default_rng([self.seed, update])


def checkpoint_config(cfg, total_steps, target):
    """The settings a checkpoint must share with the run that resumes from it, as arrays."""
    return main_job.run_config(None, total_steps, target, {k: v for k, v in cfg.items() if k != "make_envs"})


def learn(fleet, learner, cfg, total_steps, target, checkpoint=None):
    """The learner's loop: broadcast, gather, train. Returns (reached, steps, seconds)."""
    policy, config = learner.policy, checkpoint_config(cfg, total_steps, target)
    updates = max(1, total_steps // cfg["batch"])
    start = None
    while learner.update < updates:
        rows, returns, names = fleet.gather(policy.get_weights(), learner.update + 1)
        start = start or time.perf_counter() - learner.elapsed  # the collectors' creation left out
        policy.learning_rate = cfg["lr"] * (1.0 - learner.update / updates)
        main_job.ppo_update(policy, learner.rng, cfg, rows[:, :OBS_DIM], *(rows[:, c] for c in (
            ACTION, LOG_PROB, ADVANTAGE, RETURN, VALUE)))
        learner.update += 1
        learner.steps += len(rows)
        learner.finished.extend(returns)
        learner.elapsed = time.perf_counter() - start

        recent = learner.finished[-main_job.WINDOW:]
        average = float(np.mean(recent)) if recent else 0.0
        reached = len(recent) >= main_job.WINDOW and average >= target
        print(f"{main_job.progress(learner.update, learner.steps, learner.elapsed, average, len(learner.finished))}"
              f"  from {' '.join(names)}", flush=True)
        if checkpoint and (reached or learner.update % CHECKPOINT_EVERY == 0 or learner.update == updates):
            main_job.save_checkpoint(checkpoint, learner.state(config))
        if reached:
            return True, learner.steps, learner.elapsed
    return False, learner.steps, learner.elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    dask_cluster.add_arguments(parser)
    parser.add_argument("--batch", type=int, default=main_job.DEFAULTS["n_envs"] * main_job.DEFAULTS["n_steps"],
                        help="steps per update, split between the workers (default 1024)")
    parser.add_argument("--envs-per-worker", type=int, default=8, help="environments per worker (default 8)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the initial weights and the collectors")
    parser.add_argument("--total-steps", type=int, default=main_job.TOTAL_STEPS)
    parser.add_argument("--target", type=float, default=main_job.TARGET_RETURN)
    parser.add_argument("--checkpoint", metavar="PATH", help="write the learner's state to PATH as it goes")
    parser.add_argument("--resume", metavar="PATH", help="go on from the learner's state in PATH")
    args = parser.parse_args()
    dask_cluster.check_arguments(parser, args)
    if not 0 <= args.seed < 2**64:
        parser.error("--seed must be in [0, 2**64)")
    cfg = dict(main_job.DEFAULTS, batch=args.batch, envs_per_worker=args.envs_per_worker, make_envs=make_envs)
    if args.envs_per_worker < 1 or args.batch < 1 or args.batch % args.envs_per_worker:
        parser.error("--batch must be a positive multiple of --envs-per-worker")
    if args.batch % cfg["minibatches"]:
        parser.error(f"--batch must be a multiple of the {cfg['minibatches']} minibatches")
    return run(args, cfg)


def run(args, cfg):
    interrupts = dask_cluster.Interrupts()
    learner = Learner(cfg, args.seed)
    held: dict[str, Any] = {}
    result = None
    try:
        if args.resume:
            learner.load(args.resume, checkpoint_config(cfg, args.total_steps, args.target))
        dask_cluster.connect(args, held, "dask_ppo.py", interrupts)
        held["fleet"] = Fleet(held["client"], cfg, args.threads_per_worker, args.seed)
        result = learn(held["fleet"], learner, cfg, args.total_steps, args.target, args.checkpoint)
    except main_job.CheckpointError as e:
        print(f"dask_ppo.py: {e}", file=sys.stderr, flush=True)
        return 2
    except KeyboardInterrupt:
        print("interrupted: closing the cluster", flush=True)
    except OSError as e:  # Dask's comm errors and time-outs are OSErrors
        print(f"dask_ppo.py: lost the Dask scheduler: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        dask_cluster.close(held)  # ignores Ctrl-C from here on
    if "fleet" in held:
        fleet = held["fleet"]
        print(f"steps collected {fleet.collected}, trained on {fleet.trained} "
              f"(ratio {fleet.collected / max(1, fleet.trained):.3f})", flush=True)
    if result is None:
        return 130
    reached, steps, seconds = result
    print(main_job.verdict(reached, args.target, steps, seconds))
    return 0 if reached else 1


if __name__ == "__main__":
    logging.getLogger("distributed").setLevel(logging.ERROR)
    sys.exit(main())
