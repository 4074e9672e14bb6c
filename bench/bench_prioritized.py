"""PrioritizedReplayBuffer push + sample + update_priorities against a NumPy sum/min tree."""
import numpy as np

from common import compare, section

import _vesk_core as vc


class NumpyPrioritized:
    """The level-by-level vectorised sum and min trees common Python RL libraries write, over NumPy columns."""

    def __init__(self, capacity, obs_dim, act_dim, alpha=0.6, beta=0.4):
        self.capacity = capacity
        self.leaves = 1 << max(capacity - 1, 0).bit_length()
        self.depth = self.leaves.bit_length() - 1
        self.sum = np.zeros(2 * self.leaves)
        self.min = np.full(2 * self.leaves, np.inf)
        self.obs = np.zeros((capacity, obs_dim), np.float32)
        self.next_obs = np.zeros((capacity, obs_dim), np.float32)
        self.actions = np.zeros((capacity, act_dim), np.float32)
        self.rewards = np.zeros(capacity, np.float32)
        self.terminated = np.zeros(capacity, np.uint8)
        self.truncated = np.zeros(capacity, np.uint8)
        self.alpha, self.beta = alpha, beta
        self.pos = self.count = 0
        self.rng = np.random.default_rng(0)

    def fill(self, priorities):
        """Setup only: every slot stored with the given priorities, the trees built bottom-up."""
        n = len(priorities)
        self.sum[self.leaves:self.leaves + n] = priorities ** self.alpha
        self.min[self.leaves:self.leaves + n] = priorities ** self.alpha
        size = self.leaves
        while size > 1:
            half = size // 2
            self.sum[half:size] = self.sum[size:2 * size:2] + self.sum[size + 1:2 * size:2]
            self.min[half:size] = np.fmin(self.min[size:2 * size:2], self.min[size + 1:2 * size:2])
            size = half
        self.count = n
        self.pos = n % self.capacity

    def _update(self, slots, values):
        idx = slots + self.leaves
        self.sum[idx] = values
        self.min[idx] = values
        for _ in range(self.depth):
            idx //= 2
            left = 2 * idx
            self.sum[idx] = self.sum[left] + self.sum[left + 1]
            self.min[idx] = np.fmin(self.min[left], self.min[left + 1])

    def push(self, obs, action, reward, terminated, truncated, next_obs, priority=1.0):
        p = self.pos
        self.obs[p], self.next_obs[p], self.actions[p] = obs, next_obs, action
        self.rewards[p], self.terminated[p], self.truncated[p] = reward, terminated, truncated
        self._update(np.array([p]), np.array([priority]) ** self.alpha)
        self.pos = (p + 1) % self.capacity
        self.count = min(self.count + 1, self.capacity)

    def sample(self, batch_size):
        total = self.sum[1]
        u = (np.arange(batch_size) + self.rng.random(batch_size)) * (total / batch_size)
        idx = np.ones(batch_size, np.int64)
        for _ in range(self.depth):
            left = 2 * idx
            s = self.sum[left]
            right = u >= s
            u = np.where(right, u - s, u)
            idx = left + right
        slots = np.minimum(idx - self.leaves, self.count - 1)
        n = self.count
        max_w = (self.min[1] / total * n) ** -self.beta
        w = ((self.sum[slots + self.leaves] / total) * n) ** -self.beta / max_w
        return {"obs": self.obs[slots], "next_obs": self.next_obs[slots], "actions": self.actions[slots],
                "rewards": self.rewards[slots], "terminated": self.terminated[slots],
                "truncated": self.truncated[slots], "weights": w.astype(np.float32),
                "indices": slots.astype(np.uint64)}

    def update_priorities(self, indices, priorities):
        self._update(indices.astype(np.int64), priorities ** self.alpha)


def main():
    capacity, obs_dim, act_dim, batch = 1_000_000, 17, 6, 256
    rng = np.random.default_rng(1)
    priorities = rng.uniform(0.1, 10.0, capacity)
    section(f"PrioritizedReplayBuffer, capacity {capacity:,} filled, obs_dim {obs_dim}, act_dim {act_dim}, "
            f"batch {batch}")
    ours = vc.PrioritizedReplayBuffer(capacity, obs_dim, act_dim)
    row_obs, row_act = rng.normal(size=obs_dim).astype(np.float32), np.zeros(act_dim, np.float32)
    for p in priorities:
        ours.push(row_obs, row_act, 0.0, False, False, row_obs, p)
    peer = NumpyPrioritized(capacity, obs_dim, act_dim)
    peer.fill(priorities)
    new_priorities = rng.uniform(0.1, 10.0, batch)

    def ours_step():
        ours.push(row_obs, row_act, 1.0, False, False, row_obs, 2.0)
        d = ours.sample(batch, 7)
        ours.update_priorities(d["indices"], new_priorities)

    def peer_step():
        peer.push(row_obs, row_act, 1.0, False, False, row_obs, 2.0)
        d = peer.sample(batch)
        peer.update_priorities(d["indices"], new_priorities)

    indices = ours.sample(batch, 1)["indices"]
    compare("push + sample + update_priorities", ours_step, peer_step)
    compare("push", lambda: ours.push(row_obs, row_act, 1.0, False, False, row_obs, 2.0),
            lambda: peer.push(row_obs, row_act, 1.0, False, False, row_obs, 2.0))
    compare("sample", lambda: ours.sample(batch, 7), lambda: peer.sample(batch))
    compare("update_priorities", lambda: ours.update_priorities(indices, new_priorities),
            lambda: peer.update_priorities(indices, new_priorities))

if __name__ == "__main__":
    main()
