"""ReplayBuffer.sample and compute_gae_batched against the NumPy code a user would otherwise write."""
import numpy as np

import statistics

from common import compare, fmt, interleaved, quartiles, row, section

import _vesk_core as vc


class NumpyRing:
    """The usual NumPy replay buffer: preallocated columns, Generator.integers, fancy indexing."""

    def __init__(self, capacity, obs_dim, act_dim):
        self.obs = np.zeros((capacity, obs_dim), np.float32)
        self.next_obs = np.zeros((capacity, obs_dim), np.float32)
        self.actions = np.zeros((capacity, act_dim), np.float32)
        self.rewards = np.zeros(capacity, np.float32)
        self.terminated = np.zeros(capacity, np.uint8)
        self.truncated = np.zeros(capacity, np.uint8)
        self.count = capacity

    def sample(self, batch_size, seed):
        idx = np.random.default_rng(seed).integers(0, self.count, batch_size)
        return {"obs": self.obs[idx], "next_obs": self.next_obs[idx], "actions": self.actions[idx],
                "rewards": self.rewards[idx], "terminated": self.terminated[idx], "truncated": self.truncated[idx]}


def bench_sample():
    capacity, act_dim = 1_000_000, 6
    section(f"ReplayBuffer.sample, capacity {capacity:,} filled")
    for obs_dim in (4, 17, 376):
        ours = vc.ReplayBuffer(capacity, obs_dim, act_dim)
        chunk = 100_000
        obs = np.random.default_rng(0).normal(size=chunk * obs_dim).astype(np.float32)
        for _ in range(capacity // chunk):
            ours.push_batch(obs, obs, np.zeros(chunk * act_dim, np.float32), np.zeros(chunk, np.float32),
                            np.zeros(chunk, np.uint8), np.zeros(chunk, np.uint8))
        peer = NumpyRing(capacity, obs_dim, act_dim)
        peer.obs[:] = 1.0
        peer.next_obs[:] = 1.0
        for batch in (32, 256, 4096):
            compare(f"obs_dim {obs_dim:3d}, batch {batch:4d}", lambda: ours.sample(batch, 7),
                    lambda: peer.sample(batch, 7))
        del ours, peer


def numpy_gae(rewards, values, dones, last_values, n_steps, gamma, lam):
    n_envs = len(last_values)
    r, v, d = (x.reshape(n_envs, n_steps) for x in (rewards, values, dones))
    adv = np.zeros((n_envs, n_steps), rewards.dtype)
    carry = np.zeros(n_envs, rewards.dtype)
    for t in reversed(range(n_steps)):
        m = 1.0 - d[:, t]
        v_next = last_values if t == n_steps - 1 else v[:, t + 1]
        delta = r[:, t] + gamma * v_next * m - v[:, t]
        carry = delta + gamma * lam * m * carry
        adv[:, t] = carry
    return adv.ravel(), (adv + v).ravel()


def bench_gae():
    n_envs, n_steps = 8, 1_000_000
    rng = np.random.default_rng(1)
    r, v = rng.normal(size=(2, n_envs * n_steps))
    d = (rng.random(n_envs * n_steps) < 0.01).astype(np.float64)
    last = rng.normal(size=n_envs)
    section(f"compute_gae_batched, {n_envs} envs x {n_steps:,} steps")
    # The NumPy loop takes seconds a call: three rounds each, with a plain copy of the inputs as the floor.
    times = interleaved({
        "vesk": lambda: vc.compute_gae_batched(r, v, d, last, n_steps, 0.99, 0.95),
        "numpy": lambda: numpy_gae(r, v, d, last, n_steps, 0.99, 0.95),
        "copy": lambda: (r.copy(), v.copy(), d.copy()),
    }, rounds=3)
    t_ours, t_peer, t_copy = (statistics.median(times[k]) for k in ("vesk", "numpy", "copy"))
    row("vs NumPy loop over time", t_ours, t_peer, ratios=[p / o for o, p in zip(times["vesk"], times["numpy"])])
    of_copy = [o / c for o, c in zip(times["vesk"], times["copy"])]
    low, high = quartiles(of_copy)
    print(f"  plain copy of the three input arrays: {fmt(t_copy)}; compute_gae_batched is "
          f"{statistics.median(of_copy):.2f}x that  [{low:.3g}-{high:.3g}]")
    r32, v32, d32, last32 = (x.astype(np.float32) for x in (r, v, d, last))
    compare("compute_gae_batched_f32 vs NumPy loop, float32",
            lambda: vc.compute_gae_batched_f32(r32, v32, d32, last32, n_steps, 0.99, 0.95),
            lambda: numpy_gae(r32, v32, d32, last32, n_steps, np.float32(0.99), np.float32(0.95)), rounds=3)


if __name__ == "__main__":
    bench_sample()
    bench_gae()
