"""MmapReplayBuffer and OfflineDatasetBuffer against the NumPy code a user would otherwise write."""
import os
import tempfile

import numpy as np

from common import compare, section

import _vesk_core as vc

f32 = np.float32


class NumpyMmapRing:
    """The usual NumPy two-tier buffer: in-memory hot columns, cold columns in np.memmap files, the oldest
    hot rows copied to the cold ring before they are overwritten, fancy indexing to sample."""

    def __init__(self, hot, total, obs_dim, act_dim, directory):
        self.hot, self.cold_cap = hot, total - hot
        widths = {"obs": obs_dim, "next_obs": obs_dim, "actions": act_dim, "rewards": 0, "terminated": 0,
                  "truncated": 0}
        dtypes = {"terminated": np.uint8, "truncated": np.uint8}

        def shape(n, w):
            return (n, w) if w else (n,)

        self.h = {k: np.zeros(shape(hot, w), dtypes.get(k, f32)) for k, w in widths.items()}
        self.c = {k: np.memmap(os.path.join(directory, k), dtypes.get(k, f32), "w+", shape=shape(self.cold_cap, w))
                  for k, w in widths.items()}
        self.hot_count = self.write_pos = self.cold_count = self.cold_pos = 0

    def push_batch(self, obs, next_obs, actions, rewards, terminated, truncated):
        n = len(rewards)
        new = {"obs": obs.reshape(n, -1), "next_obs": next_obs.reshape(n, -1), "actions": actions.reshape(n, -1),
               "rewards": rewards, "terminated": terminated != 0, "truncated": truncated != 0}
        pos = (self.write_pos + np.arange(n)) % self.hot
        full = np.arange(n) + self.hot_count >= self.hot
        spill_from = pos[full]
        if len(spill_from):
            dst = (self.cold_pos + np.arange(len(spill_from))) % self.cold_cap
            for k in self.h:
                self.c[k][dst] = self.h[k][spill_from]
            self.cold_pos = int(dst[-1] + 1) % self.cold_cap
            self.cold_count = min(self.cold_count + len(dst), self.cold_cap)
        for k in self.h:
            self.h[k][pos] = new[k]
        self.write_pos = int(pos[-1] + 1) % self.hot
        self.hot_count = min(self.hot_count + n, self.hot)

    def push(self, obs, action, reward, terminated, truncated, next_obs):
        if self.hot_count == self.hot:
            p, q = self.write_pos, self.cold_pos
            for k in self.h:
                self.c[k][q] = self.h[k][p]
            self.cold_pos = (q + 1) % self.cold_cap
            self.cold_count = min(self.cold_count + 1, self.cold_cap)
        else:
            self.hot_count += 1
        p = self.write_pos
        h = self.h
        h["obs"][p] = obs
        h["next_obs"][p] = next_obs
        h["actions"][p] = action
        h["rewards"][p] = reward
        h["terminated"][p] = terminated
        h["truncated"][p] = truncated
        self.write_pos = (p + 1) % self.hot

    def sample(self, batch_size, seed):
        n = self.cold_count + self.hot_count
        idx = np.random.default_rng(seed).integers(0, n, batch_size)
        cold = idx < self.cold_count
        ci, hi = idx[cold], idx[~cold] - self.cold_count
        out = {}
        for k in self.h:
            col = np.empty((batch_size,) + self.h[k].shape[1:], self.h[k].dtype)
            col[cold] = self.c[k][ci]
            col[~cold] = self.h[k][hi]
            out[k] = col
        return out


def bench_mmap():
    hot, total, obs_dim, act_dim = 100_000, 1_000_000, 17, 6
    section(f"MmapReplayBuffer: hot {hot:,}, total {total:,}, obs_dim {obs_dim}, act_dim {act_dim}")
    with tempfile.TemporaryDirectory() as d:
        ours = vc.MmapReplayBuffer(hot, total, obs_dim, act_dim, os.path.join(d, "cold.bin"))
        peer = NumpyMmapRing(hot, total, obs_dim, act_dim, d)
        rng = np.random.default_rng(0)
        chunk = 1000
        obs = rng.normal(size=chunk * obs_dim).astype(f32)
        act = rng.normal(size=chunk * act_dim).astype(f32)
        rew = rng.normal(size=chunk).astype(f32)
        flags = (rng.random(chunk) < 0.01).astype(f32)
        args = (obs, obs, act, rew, flags, flags)
        fill = total // chunk
        for _ in range(fill):
            ours.push_batch(*args)
            peer.push_batch(*args)
        assert len(ours) == total and peer.cold_count + peer.hot_count == total

        # Every push below spills one row into the full cold ring.
        compare(f"push_batch of {chunk} rows, spilling", lambda: ours.push_batch(*args),
                lambda: peer.push_batch(*args))

        o, a = obs[:obs_dim], act[:act_dim]
        compare("push of one row, spilling", lambda: ours.push(o, a, 0.5, False, False, o),
                lambda: peer.push(o, a, 0.5, False, False, o))

        ours.sample(256, 0)  # maps the cold tier after the pushes above
        for batch in (256, 4096):
            compare(f"sample batch {batch} across both tiers", lambda: ours.sample(batch, 7),
                    lambda: peer.sample(batch, 7))
        # A sample after spills first flushes the writable map synchronously and maps the file afresh.
        compare("push_batch 1000 then sample 256, alternating", lambda: (ours.push_batch(*args), ours.sample(256, 7)),
                lambda: (peer.push_batch(*args), peer.sample(256, 7)))
        ours.close()
        del peer


class NumpyOffline:
    """The usual NumPy trajectory sampler: episode tables, then one fancy-indexed gather per column."""

    def __init__(self, obs, actions, rewards, terminated, truncated):
        self.obs, self.actions, self.rewards = obs, actions, rewards
        n = len(rewards)
        ends = np.flatnonzero((terminated != 0) | (truncated != 0))
        if len(ends) == 0 or ends[-1] != n - 1:
            ends = np.append(ends, n - 1)
        self.starts = np.concatenate(([0], ends[:-1] + 1))
        self.lengths = ends + 1 - self.starts

    def sample_trajectories(self, batch_size, seq_len, seed):
        rng = np.random.default_rng(seed)
        e = rng.integers(0, len(self.starts), batch_size)
        s, length = self.starts[e], self.lengths[e]
        off = rng.integers(0, np.maximum(length - seq_len, 0) + 1)
        steps = np.arange(seq_len)
        mask = steps[None, :] < np.minimum(length - off, seq_len)[:, None]
        rows = np.where(mask, (s + off)[:, None] + steps, 0)
        rewards = np.where(mask, self.rewards[rows], 0).astype(f32)
        rtg = np.flip(np.cumsum(np.flip(rewards, 1), 1, dtype=f32), 1)
        return {"obs": np.where(mask[..., None], self.obs[rows], 0).astype(f32),
                "actions": np.where(mask[..., None], self.actions[rows], 0).astype(f32),
                "rewards": rewards, "returns_to_go": rtg,
                "timesteps": np.where(mask, off[:, None] + steps, 0).astype(np.uint32),
                "mask": mask.astype(np.uint8)}


def bench_offline():
    n, obs_dim, act_dim = 1_000_000, 17, 6
    rng = np.random.default_rng(2)
    obs = rng.normal(size=(n, obs_dim)).astype(f32)
    actions = rng.normal(size=(n, act_dim)).astype(f32)
    rewards = rng.normal(size=n).astype(f32)
    terminated = (rng.random(n) < 1 / 1000).astype(np.uint8)
    truncated = np.zeros(n, np.uint8)
    ours = vc.OfflineDatasetBuffer(obs.ravel(), obs.ravel(), actions.ravel(), rewards, terminated, truncated)
    peer = NumpyOffline(obs, actions, rewards, terminated, truncated)
    section(f"OfflineDatasetBuffer: {n:,} transitions, {ours.n_episodes():,} episodes, obs_dim {obs_dim}, "
          f"act_dim {act_dim}")
    for batch, seq_len in ((64, 20), (256, 50)):
        compare(f"sample_trajectories batch {batch}, seq_len {seq_len}",
                lambda: ours.sample_trajectories(batch, seq_len, 3),
                lambda: peer.sample_trajectories(batch, seq_len, 3))
    compare("sample batch 256", lambda: ours.sample(256, 3),
            lambda: {"obs": obs[idx := np.random.default_rng(3).integers(0, n, 256)], "next_obs": obs[idx],
                     "actions": actions[idx], "rewards": rewards[idx], "terminated": terminated[idx].astype(f32)})


if __name__ == "__main__":
    bench_mmap()
    bench_offline()
