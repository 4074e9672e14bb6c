# A child forked while other threads of the parent use the module: its pool calls complete with the parent's
# bits, and every process-wide lock of the module and every pipeline's lock is free there, whatever those
# threads were doing. Every forked child draws unseeded initial weights of its own, and seeded streams alike to
# the parent's.
import ast
import os
import subprocess
import sys
import textwrap

import pytest

# The parent's bounded wait for a forked child, shared by the scripts below: the child's exit code, or None
# for a child that outlived `patience` and was killed.
WAIT_OR_KILL = """
import os, time

def wait_or_kill(pid, patience):
    deadline = time.monotonic() + patience
    while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.002)
    if not done[0]:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return None
    return os.waitstatus_to_exitcode(done[1])
"""

BUSY_PARENT = """
import functools, os, threading, time
import numpy as np
import _vesk_core as vc
import _vesk_frame_test as ft

FORKS, PATIENCE = {forks}, 30.0

n_envs, n_steps = 256, 4096
n = n_envs * n_steps
gae_args = (np.linspace(-1.0, 1.0, n), np.linspace(1.0, -1.0, n), (np.arange(n) % 97 == 0) * 1.0,
            np.ones(n_envs), n_steps, 0.99, 0.95)
want_gae = vc.compute_gae_batched(*gae_args)

# Inputs whose private copies in the batched KL outgrow the block cache: scratch blocks.
@functools.cache
def big():
    return np.linspace(-1.0, 1.0, 2_100_000), np.linspace(1.0, -1.0, 2_100_000)

@functools.cache
def want_kl():
    return vc.compute_batch_token_kl(*big(), 1000)

def same(got, want):
    return all(np.array_equal(a, b) for a, b in zip(got, want))

def act_forever():
    policy, obs = vc.ActorCritic("tensor", 4, 2), np.zeros(1024 * 4, np.float32)
    while True:
        policy.act(obs)

def collect_forever():
    c = vc.PolicyCollector("CartPole-v1", 512, 4, 2, 8, capacity=2)
    while True:
        c.recv()

def own_collector():
    c = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4)
    got = c.recv()["n_steps"]
    c.stop()
    return got == 4

# A pipeline that threads of the parent send into and receive from at once.
pipe_n = 64
pipe_batch = vc.RolloutBatch(np.arange(4 * pipe_n, dtype=np.float32), np.ones(pipe_n, np.float32), np.ones(pipe_n),
                             np.zeros(pipe_n), np.zeros(pipe_n), np.zeros(pipe_n), 4, 1, pipe_n, 1)
pipe = vc.Pipeline(2)

def whole(batch):
    return (np.array_equal(batch.observations, pipe_batch.observations) and batch.n_steps == pipe_n
            and batch.rewards.size == pipe_n)

# Every call on the child's copy completes, and the queue holds what was queued at the fork, each batch whole.
def use_pipeline():
    queued = len(pipe)
    got = [pipe.try_recv() for _ in range(queued)]
    if pipe.try_recv() is not None or not pipe.is_empty():
        return False
    pipe.send(pipe_batch)
    pipe.send(pipe_batch)
    got += [pipe.recv(), pipe.recv()]
    return queued <= 2 and all(whole(b) for b in got) and len(pipe) == 0

def forever(step):
    while True:
        step()

for step, count in [{churn}]:
    for _ in range(count):
        threading.Thread(target=forever, args=(step,), daemon=True).start()
time.sleep(0.2)

outcomes = {{}}
for _ in range(FORKS):
    pid = os.fork()
    if pid == 0:
        try:
            ok = {child}
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    # The busy threads go on meanwhile: each fork lands somewhere else in their work.
    code = wait_or_kill(pid, PATIENCE)
    outcome = "hung" if code is None else "ok" if code == 0 else "failed"
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(outcomes)
"""


@pytest.mark.skipif(os.environ.get("VESK_SANITIZED") == "address",
                    reason="AddressSanitizer's allocator takes no part in fork: a child forked while another "
                           "thread allocates may wait on its lock for ever")
@pytest.mark.parametrize(
    "churn, child, forks",
    [
        # The pool, kept busy by collection threads, which never take the interpreter lock: a fork lands
        # while they and the pool's workers come and go.
        ("(collect_forever, 4)", "same(vc.compute_gae_batched(*gae_args), want_gae)", 200),
        # ... and by a policy acting with the lock held.
        ("(act_forever, 2)", "vc.ActorCritic('tensor', 4, 2).act(np.zeros(1024 * 4, np.float32))[0].size == 1024",
         64),
        # Result blocks and the large scratch blocks of the batched KL.
        ("(lambda: same(vc.compute_batch_token_kl(*big(), 1000), want_kl()), 2), "
         "(lambda: vc.compute_gae_batched(*gae_args), 2)",
         "same(vc.compute_batch_token_kl(*big(), 1000), want_kl())", 32),
        # References released without the interpreter lock, queued until a thread next holds it.
        ("(lambda: ft.release_without_gil(object()), 2)",
         "ft.release_without_gil(object()) is None and ft.parse(1, 2) is not None", 200),
        # The registry of live collectors, which their threads leave without the interpreter lock.
        ("(lambda: vc.PolicyCollector('CartPole-v1', 2, 4, 2, 4, capacity=1), 2)", "own_collector()", 64),
        # A pipeline whose lock a sending or receiving thread may hold at the fork.
        ("(lambda: pipe.send(pipe_batch), 1), (pipe.recv, 1)", "use_pipeline()", 200),
        # The process-wide generator that draws initial weights.
        ("(lambda: vc.ActorCritic('graph', 4, 2).act(np.zeros(4, np.float32)), 2)",
         "vc.ActorCritic('graph', 4, 2).act(np.zeros(4, np.float32))[0].shape == (1,)", 64),
    ],
    ids=["pool", "pool-lock-held", "blocks", "release-queue", "collector-registry", "pipeline", "generator"],
)
def test_children_forked_from_a_busy_parent_complete_every_call(churn, child, forks):
    code = WAIT_OR_KILL + BUSY_PARENT.format(churn=churn, child=child, forks=forks)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=600, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout == f"{{'ok': {forks}}}\n", out.stderr


UNSEEDED_AFTER_FORK = """
import ast, hashlib, multiprocessing, os, threading, traceback
import numpy as np
import _vesk_core as vc
import _vesk_policy_test as pt

CHILDREN, PATIENCE = 6, 60.0
obs = np.linspace(-1.0, 1.0, 256 * 4, dtype=np.float32)

def digest(arrays):
    return hashlib.sha256(b"".join(a.tobytes() for a in arrays)).hexdigest()

# Digests of the initial weights of new unseeded policies: each backend's, and a collector's.
def weights():
    got = [digest(pt.parameters(vc.ActorCritic(backend, 4, 2))) for backend in ("tensor", "graph")]
    c = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4)
    got.append(digest([c.get_weights()]))
    c.stop()
    return got

# Policies of one seed, made on the forking thread and part used before the forks: each process continues
# them from the same point. A new policy of that seed given their weights draws what a new one draws in the
# parent.
seeded = []
def seeded_actions():
    got = [digest(p.act(obs)) for p in seeded]
    for backend, p in zip(("tensor", "graph"), seeded):
        fresh = vc.ActorCritic(backend, 4, 2, seed=7)
        pt.load_parameters(fresh, [a.ravel() for a in pt.parameters(p)])
        got.append(digest(fresh.act(obs)))
    return got

# After the forks, each process draws its next actions from the seeded policies as well.
def report(after_forks=True):
    got = {{"pid": os.getpid(), "weights": weights()}}
    if after_forks:
        got["seeded"] = seeded_actions()
    return got

def fork_children():
    reports = []
    for _ in range(CHILDREN):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                os.write(w, repr(report()).encode())
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(0)
        os.close(w)
        wait_or_kill(pid, PATIENCE)  # a child that failed or ran out of time sent no report
        with os.fdopen(r, "rb") as f:
            text = f.read().decode()
        reports.append(ast.literal_eval(text) if text else {{"pid": pid, "failed": True}})
    return reports

# Pool workers: the barrier keeps every worker to one task, so the reports come from distinct processes.
def init(b):
    global barrier
    barrier = b

def pool_task(_):
    barrier.wait(PATIENCE)
    return report()

def pool_workers():
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(CHILDREN, initializer=init, initargs=(ctx.Barrier(CHILDREN),)) as pool:
        return pool.map_async(pool_task, range(CHILDREN), chunksize=1).get(PATIENCE)

# On the forking thread: the seeded policies made, and that thread's generator and the process generator keyed
# and drawn from, before the forks.
def run():
    seeded.extend(vc.ActorCritic(backend, 4, 2, seed=7) for backend in ("tensor", "graph"))
    for p in seeded:
        p.act(obs)
    return [report(after_forks=False)] + {forks}() + [report()]

if {from_thread}:
    out = [report(after_forks=False)]
    t = threading.Thread(target=lambda: out.extend(run()))
    t.start()
    t.join()
    reports = out
else:
    reports = run()
print(repr(reports))
"""


@pytest.mark.parametrize("forks, from_thread", [("fork_children", False), ("fork_children", True),
                                                ("pool_workers", False)],
                         ids=["fork", "fork-from-thread", "fork-pool"])
def test_forked_children_draw_unseeded_weights_of_their_own(forks, from_thread):
    code = WAIT_OR_KILL + UNSEEDED_AFTER_FORK.format(forks=forks, from_thread=from_thread)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=600, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    reports = ast.literal_eval(out.stdout)
    assert not [r for r in reports if "failed" in r], out.stderr  # a child failed or ran out of time
    assert len({r["pid"] for r in reports}) == 7, out.stderr  # the parent and its six children
    weights = [w for r in reports for w in r["weights"]]
    assert len(set(weights)) == len(weights), "initial weights repeated across processes"
    seeded = [tuple(r["seeded"]) for r in reports if "seeded" in r]
    assert len(seeded) == 7 and len(set(seeded)) == 1, "a seeded stream differs between processes"
