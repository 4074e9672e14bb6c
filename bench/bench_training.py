"""compute_vtrace, RunningStatsVec.batch_update and random_shift_batch against the NumPy code a user
would otherwise write."""
import numpy as np

from common import compare, section

import _vesk_core as vc


def numpy_vtrace(log_rhos, rewards, values, dones, bootstrap, gamma, rho_bar=1.0, c_bar=1.0):
    """Vectorised clipping and TD errors, then the backward recursion as a Python loop (float32)."""
    ratios = np.exp(log_rhos)
    rhos = np.minimum(np.float32(rho_bar), ratios)
    cs = np.minimum(np.float32(c_bar), ratios)
    gm = (np.float32(1) - dones) * np.float32(gamma)
    v_next = np.append(values[1:], np.float32(bootstrap))
    deltas = rhos * (rewards + gm * v_next - values)
    coef = (cs * gm).tolist()
    deltas_l = deltas.tolist()
    acc = 0.0
    diffs = [0.0] * len(deltas_l)
    for t in range(len(deltas_l) - 1, -1, -1):
        acc = deltas_l[t] + coef[t] * acc
        diffs[t] = acc
    vs = values + np.asarray(diffs, np.float32)
    vs_next = np.append(vs[1:], np.float32(bootstrap))
    pg = rhos * (rewards + gm * vs_next - values)
    return vs, pg


def bench_vtrace():
    n = 1_000_000
    rng = np.random.default_rng(0)
    log_rhos = rng.normal(scale=0.3, size=n).astype(np.float32)
    rewards, values = rng.normal(size=(2, n)).astype(np.float32)
    dones = (rng.random(n) < 0.01).astype(np.float32)
    section(f"compute_vtrace, {n:,} steps")
    compare("vs NumPy + Python backward loop", lambda: vc.compute_vtrace(log_rhos, rewards, values, dones, 0.5, 0.99),
            lambda: numpy_vtrace(log_rhos, rewards, values, dones, 0.5, 0.99), rounds=5)


class NumpyRunningStats:
    """The usual batched update: batch mean and variance merged into the running ones (Chan et al.)."""

    def __init__(self, dim):
        self.mean = np.zeros(dim)
        self.var = np.zeros(dim)
        self.count = 0

    def batch_update(self, data, batch_size):
        x = data.reshape(batch_size, -1)
        batch_mean, batch_var = x.mean(axis=0), x.var(axis=0)
        total = self.count + batch_size
        delta = batch_mean - self.mean
        m2 = self.var * self.count + batch_var * batch_size + delta ** 2 * self.count * batch_size / total
        self.mean = self.mean + delta * batch_size / total
        self.var = m2 / total
        self.count = total


def bench_running_stats_vec():
    batch, dim = 4096, 376
    data = np.random.default_rng(1).normal(size=batch * dim)
    ours, peer = vc.RunningStatsVec(dim), NumpyRunningStats(dim)
    section(f"RunningStatsVec.batch_update, batch {batch} x dim {dim}")
    compare("vs NumPy batched mean/var merge", lambda: ours.batch_update(data, batch),
            lambda: peer.batch_update(data, batch))


def numpy_random_shift(images, b, c, h, w, pad, seed):
    """Pad every image with zeros, then crop each at its own random offset."""
    x = images.reshape(b, c, h, w)
    padded = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    offsets = np.random.default_rng(seed).integers(0, 2 * pad + 1, size=(b, 2))
    out = np.empty_like(x)
    for i, (dy, dx) in enumerate(offsets):
        out[i] = padded[i, :, dy:dy + h, dx:dx + w]
    return out.reshape(-1)


def bench_random_shift():
    b, c, h, w, pad = 256, 3, 84, 84, 4
    images = np.random.default_rng(2).random(b * c * h * w, dtype=np.float32)
    section(f"random_shift_batch, {b} images of {c}x{h}x{w}, pad {pad}")
    compare("vs NumPy pad-and-crop", lambda: vc.random_shift_batch(images, b, c, h, w, pad, 7),
            lambda: numpy_random_shift(images, b, c, h, w, pad, 7))


if __name__ == "__main__":
    bench_vtrace()
    bench_running_stats_vec()
    bench_random_shift()
