"""Token KL, group advantages and sequence packing against the NumPy / Python code a user would otherwise write."""
import time

import numpy as np

from common import best_time, fmt, row

import _vesk_core as vc


def bench_token_kl():
    seq_len = 1024
    n = 20_000_000 // seq_len * seq_len
    rng = np.random.default_rng(0)
    print(f"batched token KL, {n:,} tokens, seq_len {seq_len}")
    for dtype, suffix in ((np.float64, ""), (np.float32, "_f32")):
        p = rng.uniform(-9.0, 0.0, n).astype(dtype)
        r = rng.uniform(-9.0, 0.0, n).astype(dtype)

        def numpy_plain():
            return (np.exp(p) * (p - r)).reshape(-1, seq_len).sum(axis=1)

        def numpy_schulman():
            d = p - r
            return (np.exp(d) - d - 1).reshape(-1, seq_len).sum(axis=1)

        plain = getattr(vc, "compute_batch_token_kl" + suffix)
        schulman = getattr(vc, "compute_batch_token_kl_schulman" + suffix)
        t_ours = best_time(lambda: plain(p, r, seq_len))
        t_peer = best_time(numpy_plain)
        row(f"  compute_batch_token_kl{suffix}", t_ours, t_peer)
        t_ours = best_time(lambda: schulman(p, r, seq_len))
        t_peer = best_time(numpy_schulman)
        row(f"  compute_batch_token_kl_schulman{suffix}", t_ours, t_peer)


def bench_group_advantages():
    n = 16_000_000
    x = np.random.default_rng(1).normal(size=n)
    print(f"compute_batch_group_advantages, {n:,} rewards")
    for group_size in (8, 64):
        def numpy_groups():
            y = x.reshape(-1, group_size)
            return ((y - y.mean(axis=1, keepdims=True)) / y.std(axis=1, keepdims=True)).ravel()

        t_ours = best_time(lambda: vc.compute_batch_group_advantages(x, group_size))
        t_peer = best_time(numpy_groups)
        row(f"  groups of {group_size} vs reshape-mean-std", t_ours, t_peer)


def python_ffd(sequences, max_length):
    """First-fit-decreasing written as a plain Python loop, building the same list of dicts."""
    order = sorted(range(len(sequences)), key=lambda i: -len(sequences[i]))
    members, used = [], []
    for i in order:
        length = len(sequences[i])
        for b, u in enumerate(used):
            if u + length <= max_length:
                used[b] = u + length
                members[b].append(i)
                break
        else:
            used.append(length)
            members.append([i])
    bins = []
    for placed in members:
        seqs = [sequences[i] for i in placed]
        lengths = [len(s) for s in seqs]
        bins.append({
            "input_ids": np.concatenate(seqs),
            "attention_mask": np.ones(sum(lengths), np.uint32),
            "position_ids": np.concatenate([np.arange(n, dtype=np.uint32) for n in lengths]),
            "sequence_starts": np.cumsum([0] + lengths[:-1]).astype(np.uint64),
        })
    return bins


def bench_pack():
    count, max_length = 100_000, 4096
    rng = np.random.default_rng(2)
    sequences = [rng.integers(0, 50_000, n, dtype=np.uint32) for n in rng.integers(1, 2049, count)]
    print(f"pack_sequences, {count:,} sequences of 1..2048 tokens, max_length {max_length}")
    t_ours = best_time(lambda: vc.pack_sequences(sequences, max_length), repeat=3)
    # The Python loop scans every bin for every sequence: one run takes minutes.
    t0 = time.perf_counter()
    want = python_ffd(sequences, max_length)
    t_peer = time.perf_counter() - t0
    got = vc.pack_sequences(sequences, max_length)
    assert len(got) == len(want) and all(np.array_equal(g["input_ids"], w["input_ids"]) for g, w in zip(got, want))
    row("  vs Python first-fit-decreasing loop", t_ours, t_peer, "python")


if __name__ == "__main__":
    bench_token_kl()
    bench_group_advantages()
    bench_pack()
