# Result arrays whose blocks are reused once released: live results are never overwritten, and releasing
# them from another thread or at interpreter exit is safe.
import os
import subprocess
import sys
import threading

import numpy as np

import _vesk_core as vc

N_ENVS, N_STEPS = 8, 2048  # 128 KiB per float64 array: blocks the module keeps for reuse


def gae_inputs(seed):
    rng = np.random.default_rng(seed)
    r, v = rng.normal(size=(2, N_ENVS * N_STEPS))
    d = (rng.random(N_ENVS * N_STEPS) < 0.01).astype(np.float64)
    return r, v, d, rng.normal(size=N_ENVS)


def gae(inputs):
    return vc.compute_gae_batched(*inputs, N_STEPS, 0.99, 0.95)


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
