"""Token KL, group advantages and sequence packing against the NumPy / Python code a user would otherwise write."""
import numpy as np

from common import compare, section

import _vesk_core as vc


def bench_token_kl():
    seq_len = 1024
    n = 20_000_000 // seq_len * seq_len
    rng = np.random.default_rng(0)
    section(f"batched token KL, {n:,} tokens, seq_len {seq_len}")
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
        compare(f"compute_batch_token_kl{suffix}", lambda: plain(p, r, seq_len), numpy_plain)
        compare(f"compute_batch_token_kl_schulman{suffix}", lambda: schulman(p, r, seq_len), numpy_schulman)


def bench_group_advantages():
    n = 16_000_000
    x = np.random.default_rng(1).normal(size=n)
    section(f"compute_batch_group_advantages, {n:,} rewards")
    for group_size in (8, 64):
        def numpy_groups():
            y = x.reshape(-1, group_size)
            return ((y - y.mean(axis=1, keepdims=True)) / y.std(axis=1, keepdims=True)).ravel()

        compare(f"groups of {group_size} vs reshape-mean-std", lambda: vc.compute_batch_group_advantages(x, group_size),
                numpy_groups)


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
    section(f"pack_sequences, {count:,} sequences of 1..2048 tokens, max_length {max_length}")
    packed = {}

    def peer():
        packed["python"] = python_ffd(sequences, max_length)

    # The Python loop scans every bin for every sequence: one call takes minutes, so it runs once.
    compare("vs Python first-fit-decreasing loop", lambda: vc.pack_sequences(sequences, max_length), peer,
            "python", rounds=1, number={"python": 1})
    got, want = vc.pack_sequences(sequences, max_length), packed["python"]
    assert len(got) == len(want) and all(np.array_equal(g["input_ids"], w["input_ids"]) for g, w in zip(got, want))


if __name__ == "__main__":
    bench_token_kl()
    bench_group_advantages()
    bench_pack()
