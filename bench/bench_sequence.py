"""SequenceReplayBuffer.sample_sequences against a NumPy arange-window gather over the same episodes."""
import numpy as np

from common import compare, section

import _vesk_core as vc


class NumpySequences:
    """Episode starts and lengths beside ring columns; windows gathered with one arange-offset fancy index."""

    def __init__(self, obs, next_obs, actions, rewards, terminated, truncated, starts, lengths):
        self.obs, self.next_obs, self.actions = obs, next_obs, actions
        self.rewards, self.terminated, self.truncated = rewards, terminated, truncated
        self.starts, self.lengths = starts, lengths
        self.capacity = len(rewards)

    def sample_sequences(self, batch_size, seq_len, seed):
        rng = np.random.default_rng(seed)
        eligible = np.flatnonzero(self.lengths >= seq_len)
        e = eligible[rng.integers(0, len(eligible), batch_size)]
        offsets = rng.integers(0, self.lengths[e] - seq_len + 1)
        idx = (self.starts[e] + offsets)[:, None] + np.arange(seq_len)
        idx %= self.capacity
        return {"obs": self.obs[idx], "next_obs": self.next_obs[idx], "actions": self.actions[idx],
                "rewards": self.rewards[idx], "terminated": self.terminated[idx], "truncated": self.truncated[idx]}


def main():
    capacity, act_dim, batch, seq_len = 200_000, 6, 64, 32
    rng = np.random.default_rng(2)
    lengths = rng.integers(50, 500, capacity // 50)
    lengths = lengths[np.cumsum(lengths) <= capacity]
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    n = int(lengths.sum())
    done = np.zeros(n, bool)
    done[starts + lengths - 1] = True
    section(f"SequenceReplayBuffer.sample_sequences, {len(lengths):,} episodes ({n:,} transitions), "
          f"batch {batch}, seq_len {seq_len}")
    for obs_dim in (17, 64):
        obs = rng.normal(size=(n, obs_dim)).astype(np.float32)
        actions = rng.normal(size=(n, act_dim)).astype(np.float32)
        rewards = rng.normal(size=n).astype(np.float32)
        ours = vc.SequenceReplayBuffer(capacity, obs_dim, act_dim)
        for i in range(n):
            ours.push(obs[i], obs[i], actions[i], float(rewards[i]), bool(done[i]), False)
        peer = NumpySequences(obs, obs, actions, rewards, done.astype(np.uint8), np.zeros(n, np.uint8), starts,
                              lengths)
        compare(f"obs_dim {obs_dim:3d}", lambda: ours.sample_sequences(batch, seq_len, 7),
                lambda: peer.sample_sequences(batch, seq_len, 7))


if __name__ == "__main__":
    main()
