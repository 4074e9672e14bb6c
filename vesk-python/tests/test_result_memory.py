# Result arrays whose blocks are reused once released: live results are never overwritten, releasing them
# from another thread or at interpreter exit is safe, and only the module's own results take their memory
# from its blocks.
import gc
import os
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest
try:
    from numpy._core.multiarray import get_handler_name  # NumPy 2
except ImportError:
    from numpy.core.multiarray import get_handler_name

import _vesk_core as vc

N_ENVS, N_STEPS = 8, 2048  # 128 KiB per float64 array: blocks the module keeps for reuse


def gae_inputs(seed):
    rng = np.random.default_rng(seed)
    r, v = rng.normal(size=(2, N_ENVS * N_STEPS))
    d = (rng.random(N_ENVS * N_STEPS) < 0.01).astype(np.float64)
    return r, v, d, rng.normal(size=N_ENVS)


def gae(inputs):
    return vc.compute_gae_batched(*inputs, N_STEPS, 0.99, 0.95)


def rollout_batch(n=N_ENVS * N_STEPS):
    return vc.RolloutBatch(np.ones(4 * n, np.float32), np.ones(n, np.float32), np.ones(n), np.zeros(n), np.zeros(n),
                           np.zeros(n), 4, 1, n, 1)


def replay_flags(n=16384):
    buf = vc.ReplayBuffer(n, 1, 1)
    ones = np.ones(n, np.float32)
    buf.push_batch(ones, ones, ones, ones, np.zeros(n, np.uint8), np.ones(n, np.uint8))
    sample = buf.sample(n, 0)
    return [sample["terminated"], sample["truncated"]]


# Calls whose results are copies of 16 KiB and more, one per element type the module copies out.
CACHED_RESULTS = {
    "RolloutBatch.observations": lambda: [rollout_batch().observations],
    "RolloutBatch.rewards": lambda: [rollout_batch().rewards],
    "ReplayBuffer.sample flags": replay_flags,
}


def test_live_results_keep_their_values_while_later_calls_reuse_released_blocks():
    inputs = [gae_inputs(s) for s in range(4)]
    want = [tuple(a.copy() for a in gae(x)) for x in inputs]
    kept = []
    for round_ in range(20):
        for i, x in enumerate(inputs):
            got = gae(x)
            if round_ % 5 == 0:
                kept.append((i, got))  # stays alive while the loop releases and reuses other results
    for i, (adv, ret) in kept:
        np.testing.assert_array_equal(adv, want[i][0])
        np.testing.assert_array_equal(ret, want[i][1])


def test_results_released_on_other_threads_are_reused_safely():
    inputs = gae_inputs(7)
    want_adv, want_ret = gae(inputs)
    results = [gae(inputs) for _ in range(64)]
    errors = []

    def drop(chunk):
        try:
            while chunk:
                chunk.pop()
                adv, ret = gae(inputs)
                if not (np.array_equal(adv, want_adv) and np.array_equal(ret, want_ret)):
                    errors.append("wrong result")
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(repr(e))

    threads = [threading.Thread(target=drop, args=(results[k::8],)) for k in range(8)]
    del results
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_results_alive_at_interpreter_exit_are_released_cleanly():
    script = """
import threading, numpy as np, _vesk_core as vc
r = np.ones(16384); kept = [vc.compute_gae_batched(r, r, r * 0, np.ones(8), 2048, 0.99, 0.95) for _ in range(8)]
buf = vc.ReplayBuffer(1000, 376, 6)
buf.push_batch(np.ones(376 * 100, np.float32), np.ones(376 * 100, np.float32), np.ones(600, np.float32),
               np.ones(100, np.float32), np.zeros(100, np.uint8), np.zeros(100, np.uint8))
samples = [buf.sample(64, s) for s in range(8)]
def worker():
    global held
    held = [vc.compute_vtrace(np.zeros(40000, np.float32), np.ones(40000, np.float32),
                              np.ones(40000, np.float32), np.zeros(40000, np.float32), 0.0, 0.99)]
t = threading.Thread(target=worker); t.start(); t.join()
print("ok")
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


@pytest.mark.parametrize("results", CACHED_RESULTS.values(), ids=CACHED_RESULTS.keys())
def test_cached_results_are_plain_arrays_that_own_their_data(results):
    """A cached result looks like any array NumPy allocates through a handler: it owns its data, which NumPy
    traces in its tracemalloc domain while the array lives and untraces when it frees them."""
    def numpy_traced():
        traces = tracemalloc.take_snapshot().traces
        return sum(t.size for t in traces if t.domain == np.lib.tracemalloc_domain)

    made = results()  # anything made on first use is made before tracing starts
    tracemalloc.start()
    try:
        before = numpy_traced()
        made = results()
        alive = numpy_traced()
        nbytes = sum(r.nbytes for r in made)
        for r in made:
            assert get_handler_name(r) == "vesk_block_cache"
            assert r.flags.owndata and r.base is None
            assert r.flags.c_contiguous and r.flags.aligned and r.flags.writeable
            assert r.nbytes >= 16 << 10 and r.ctypes.data % 16 == 0
        del r
        made.clear()
        released = numpy_traced()
    finally:
        tracemalloc.stop()
    assert (alive - before, released) == (nbytes, before)


def test_arrays_made_by_finalizers_during_a_call_never_take_the_modules_blocks():
    """A garbage collection can start in the middle of a call that makes a result, and a finalizer it runs
    can make arrays: those keep NumPy's own allocator, and the results keep the module's."""
    batch = rollout_batch(4096)
    seen, stop = {}, []

    class Finalized:
        def __init__(self):
            self.me = self  # a cycle, so only the collector frees it

        def __del__(self):
            for size in (100, 100_000):
                name = get_handler_name(np.empty(size))
                seen[name] = seen.get(name, 0) + 1
            if not stop:
                Finalized()  # the next collection finds another one

    results = set()
    thresholds = gc.get_threshold()
    gc.collect()
    gc.set_threshold(1)  # a collection at nearly every allocation of a tracked object
    try:
        Finalized()
        for _ in range(1000):
            got = [batch.observations, batch.rewards]  # a tracked object: collections between calls too
            results.update(get_handler_name(r) for r in got)
    finally:
        gc.set_threshold(*thresholds)
        stop.append(True)
        gc.collect()
    assert results == {"vesk_block_cache"}
    assert set(seen) == {"default_allocator"}, seen
    assert seen["default_allocator"] >= 1000, seen  # finalizers ran all through the loop
