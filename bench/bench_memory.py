"""Minor page faults per call of repeated same-shape calls, in steady state.

A call that allocates its result and scratch arrays afresh each time must not fault in fresh pages each
time. Each case runs in a fresh interpreter, twice: as started, and after the process has allocated and
freed large blocks (which moves glibc's mmap and trim thresholds). After warm-up calls, the faults of the
whole process (getrusage minor faults, pool threads included) over many calls are divided by the calls.
Goal: at most one fault per call. A new function that returns arrays call after call gets a case here.
"""
import json
import resource
import subprocess
import sys
import time

import numpy as np

import common  # noqa: F401  (puts the build on sys.path)

import _vesk_core as vc

WARMUP = 100
CALLS = 1000
GOAL = 1.0

# Setup allocates no large temporaries and keeps what it allocates: freeing large blocks would move glibc's
# thresholds before the "fresh process" measurement.
_inputs = []


def flags(n, dtype):
    d = np.zeros(n, dtype)
    d[::97] = 1
    return d


def gae_inputs(n_envs, n_steps, dtype):
    rng = np.random.default_rng(0)
    n = n_envs * n_steps
    return (rng.standard_normal(n, dtype), rng.standard_normal(n, dtype), flags(n, dtype),
            rng.standard_normal(n_envs, dtype))


def case_gae():
    r, v, d, _ = gae_inputs(1, 16384, np.float64)
    return lambda: vc.compute_gae(r, v, d, 0.5, 0.99, 0.95)


def case_gae_batched(n_envs, n_steps, dtype):
    def make():
        r, v, d, last = gae_inputs(n_envs, n_steps, dtype)
        fn = vc.compute_gae_batched if dtype == np.float64 else vc.compute_gae_batched_f32
        return lambda: fn(r, v, d, last, n_steps, 0.99, 0.95)
    return make


def case_sample(obs_dim, batch):
    def make():
        buf = vc.ReplayBuffer(100_000, obs_dim, 6)
        n = 10_000
        rows = (np.random.default_rng(0).random(n * obs_dim, np.float32), np.zeros(n * 6, np.float32),
                np.zeros(n, np.float32), np.zeros(n, np.uint8))
        _inputs.append(rows)
        obs, actions, rewards, done = rows
        for _ in range(10):
            buf.push_batch(obs, obs, actions, rewards, done, done)
        return lambda: buf.sample(batch, 7)
    return make


def case_kl(dtype, schulman):
    def make():
        rng = np.random.default_rng(0)
        p, r = rng.random(64 * 1024, dtype), rng.random(64 * 1024, dtype)
        p *= -9
        r *= -9
        name = "compute_batch_token_kl" + ("_schulman" if schulman else "") + ("_f32" if dtype == np.float32 else "")
        fn = getattr(vc, name)
        return lambda: fn(p, r, 1024)
    return make


def case_vtrace():
    rng = np.random.default_rng(0)
    log_rhos, rewards, values = (rng.standard_normal(16384, np.float32) for _ in range(3))
    dones = flags(16384, np.float32)
    return lambda: vc.compute_vtrace(log_rhos, rewards, values, dones, 0.5, 0.99)


def case_vec_env(n):
    def make():
        env = vc.VecEnv(n)
        rng = np.random.default_rng(0)
        actions = [rng.integers(0, 2, n).astype(np.uint32) for _ in range(16)]
        calls = iter(range(1 << 62))
        return lambda: env.step_all(actions[next(calls) % 16])
    return make


CASES = {
    "compute_gae, 16384 steps": case_gae,
    "compute_gae_batched, 8 x 2048": case_gae_batched(8, 2048, np.float64),
    "compute_gae_batched, 64 x 2048": case_gae_batched(64, 2048, np.float64),
    "compute_gae_batched, 256 x 2048": case_gae_batched(256, 2048, np.float64),
    "compute_gae_batched_f32, 8 x 2048": case_gae_batched(8, 2048, np.float32),
    "ReplayBuffer.sample, obs 17, batch 256": case_sample(17, 256),
    "ReplayBuffer.sample, obs 17, batch 4096": case_sample(17, 4096),
    "ReplayBuffer.sample, obs 376, batch 256": case_sample(376, 256),
    "ReplayBuffer.sample, obs 376, batch 4096": case_sample(376, 4096),
    "compute_batch_token_kl, 64 x 1024": case_kl(np.float64, False),
    "compute_batch_token_kl_schulman_f32, 64 x 1024": case_kl(np.float32, True),
    "compute_vtrace, 16384 steps": case_vtrace,
    "VecEnv.step_all, CartPole x 8192": case_vec_env(8192),
}


def free_large_blocks():
    """What a training script does anyway: large temporaries come and go, raising glibc's thresholds."""
    for mib in (1, 4, 16, 30, 64):
        a = np.ones(mib << 17)
        del a


def measure(name, freed):
    fn = CASES[name]()
    if freed:
        free_large_blocks()
    for _ in range(WARMUP):
        fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t0 = time.perf_counter()
    for _ in range(CALLS):
        fn()
    elapsed = time.perf_counter() - t0
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    return {"faults": faults / CALLS, "seconds": elapsed / CALLS}


def main():
    print(f"minor page faults per call after {WARMUP} warm-up calls, over {CALLS} calls (goal <= {GOAL:g})")
    print(f"  {'':<48} {'fresh process':>24}   {'after freeing large blocks':>28}")
    worst = 0.0
    for name in CASES:
        cells = []
        for freed in (False, True):
            out = subprocess.run([sys.executable, __file__, name, str(int(freed))], check=True,
                                 capture_output=True, text=True).stdout
            m = json.loads(out)
            worst = max(worst, m["faults"])
            cells.append(f"{m['faults']:6.2f} faults {m['seconds'] * 1e6:8.1f} us")
        print(f"  {name:<48} {cells[0]:>24}   {cells[1]:>28}", flush=True)
    print(f"worst: {worst:.2f} faults per call ({'met' if worst <= GOAL else 'NOT met'})")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(measure(sys.argv[1], sys.argv[2] == "1")))
    else:
        main()
