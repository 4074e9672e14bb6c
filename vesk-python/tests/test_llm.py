# Token KL, group advantages, DPOPair and pack_sequences against plain Python references that follow the
# stated arithmetic (the C library's exp and expf through math and ctypes).
import ctypes
import math
import sys
import threading

import numpy as np
import pytest

import _vesk_core as vc

f32, f64, u32 = np.float32, np.float64, np.uint32

_libm = ctypes.CDLL("libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(x):
    return f32(_libm.expf(float(x)))


def ref_kl(lp, lr, schulman):
    """Left-to-right sum from -0.0 in the arrays' own precision."""
    if lp.dtype == f32:
        acc = f32(-0.0)
        for p, r in zip(lp, lr):
            d = f32(p - r)
            acc = f32(acc + (f32(f32(expf(d) - d) - f32(1)) if schulman else f32(expf(p) * d)))
        return acc
    acc = -0.0
    for p, r in zip(lp.tolist(), lr.tolist()):
        d = p - r
        acc = acc + (((math.exp(d) - d) - 1.0) if schulman else math.exp(p) * d)
    return acc


def bits(x):
    return np.asarray(x).tobytes()


SINGLE = [  # (function, dtype, Schulman estimator)
    (vc.compute_token_kl, f64, False),
    (vc.compute_token_kl_f32, f32, False),
    (vc.compute_token_kl_schulman, f64, True),
    (vc.compute_token_kl_schulman_f32, f32, True),
]
BATCHED = [  # (batched function, matching single-sequence function, dtype)
    (vc.compute_batch_token_kl, vc.compute_token_kl, f64),
    (vc.compute_batch_token_kl_f32, vc.compute_token_kl_f32, f32),
    (vc.compute_batch_token_kl_schulman, vc.compute_token_kl_schulman, f64),
    (vc.compute_batch_token_kl_schulman_f32, vc.compute_token_kl_schulman_f32, f32),
]


def log_probs(n, dtype, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-9.0, 0.0, n).astype(dtype), rng.uniform(-9.0, 0.0, n).astype(dtype)


@pytest.mark.parametrize("fn, dtype, schulman", SINGLE)
def test_token_kl_matches_reference(fn, dtype, schulman):
    lp, lr = log_probs(1000, dtype, 0)
    got = fn(lp, lr)
    assert type(got) is float
    assert bits(f64(got)) == bits(f64(ref_kl(lp, lr, schulman)))
    if dtype == f32:
        assert float(f32(got)) == got  # a widened float32 sum


@pytest.mark.parametrize("fn, dtype, schulman", SINGLE)
def test_token_kl_edge_values(fn, dtype, schulman):
    empty = np.zeros(0, dtype)
    assert math.copysign(1.0, fn(empty, empty)) == -1.0
    same = np.array([-0.5, -3.0, 0.0, -20.0], dtype)
    assert math.copysign(1.0, fn(same, same)) == 1.0 and fn(same, same) == 0.0
    inf_token = fn(np.array([-1.0, -np.inf], dtype), np.array([-1.0, -2.0], dtype))
    assert (inf_token == math.inf) if schulman else math.isnan(inf_token)


def test_token_kl_one_token_examples():
    one, minus_one = np.array([0.0]), np.array([-1.0])
    assert vc.compute_token_kl(one, minus_one) == 1.0
    assert vc.compute_token_kl_schulman(one, minus_one) == (math.e - 1.0) - 1.0
    assert vc.compute_token_kl_schulman(minus_one, one) == (math.exp(-1.0) + 1.0) - 1.0


@pytest.mark.parametrize("fn, dtype, schulman", SINGLE)
def test_token_kl_refusals(fn, dtype, schulman):
    other = f32 if dtype == f64 else f64
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected len=3, got len=2$"):
        fn(np.zeros(3, dtype), np.zeros(2, dtype))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(np.zeros(6, dtype)[::2], np.zeros(2, dtype))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(np.zeros(2, dtype), np.zeros(6, dtype)[::2])
    with pytest.raises(TypeError, match="^argument 'log_probs_policy': 'ndarray' object cannot be converted"):
        fn(np.zeros(2, other), np.zeros(2, dtype))
    with pytest.raises(TypeError, match="^argument 'log_probs_ref': "):
        fn(np.zeros(2, dtype), [0.0, 0.0])
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'log_probs_ref'"):
        fn(np.zeros(2, dtype))


@pytest.mark.parametrize("batched, single, dtype", BATCHED)
@pytest.mark.parametrize("n, seq_len", [(7, 7), (4095, 4095), (4095, 5), (4096, 4096), (4096, 16), (64 * 1000, 1000)])
def test_batch_token_kl_equals_single_sequence(batched, single, dtype, n, seq_len):
    p, r = log_probs(n, dtype, n + seq_len)
    got = batched(p, r, seq_len)
    assert got.dtype == dtype and got.shape == (n // seq_len,)
    want = np.array([single(p[b * seq_len:(b + 1) * seq_len], r[b * seq_len:(b + 1) * seq_len])
                     for b in range(n // seq_len)], dtype)
    assert bits(got) == bits(want)


@pytest.mark.parametrize("batched, single, dtype", BATCHED)
def test_batch_token_kl_refusals(batched, single, dtype):
    z = lambda n: np.zeros(n, dtype)  # noqa: E731
    assert batched(z(0), z(0), 1).shape == (0,) and batched(z(0), z(0), 1).dtype == dtype
    cases = [
        ((z(0), z(0), 0), "Shape mismatch: expected seq_len > 0, got 0"),
        ((z(6), z(4), 0), "Shape mismatch: expected len=6, got len=4"),
        ((z(6), z(6), 4), "Shape mismatch: expected len divisible by 4, got len=6"),
        ((z(4), z(4), 8), "Shape mismatch: expected len divisible by 8, got len=4"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            batched(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        batched(z(12)[::2], z(4), 0)
    with pytest.raises(OverflowError) as e:
        batched(z(4), z(4), -1)
    assert not str(e.value).startswith("argument")
    with pytest.raises(TypeError, match="^argument 'seq_len': "):
        batched(z(4), z(4), 2.0)
    with pytest.raises(TypeError, match="^argument 'log_probs_ref': "):
        batched(z(4), np.zeros(4, f32 if dtype == f64 else f64), 2)


def other_thread_ran_during(call):
    """Whether another Python thread ran while call() ran (five times over, so that the other thread is
    surely awake by the last). The switch interval is raised so far that the other thread, woken just
    before, can only run inside the calls if they release the lock."""
    gate = threading.Lock()
    gate.acquire()
    phase, seen = ["before"], []

    def other():
        gate.acquire()
        seen.append(phase[0])

    old = sys.getswitchinterval()
    t = threading.Thread(target=other)
    sys.setswitchinterval(100.0)
    try:
        t.start()
        phase[0] = "during"
        gate.release()
        for _ in range(5):
            call()
        phase[0] = "after"
    finally:
        sys.setswitchinterval(old)
        t.join()
    return seen == ["during"]


def test_batched_functions_release_the_interpreter_lock_and_single_ones_hold_it():
    n = 1 << 22
    p, r = log_probs(n, f64, 1)
    p32, r32 = p.astype(f32), r.astype(f32)
    for batched, _, dtype in BATCHED:
        args = (p, r) if dtype == f64 else (p32, r32)
        assert other_thread_ran_during(lambda: batched(*args, 1024)), batched.__name__
    assert other_thread_ran_during(lambda: vc.compute_batch_group_advantages(p, 8))
    for fn, dtype, _ in SINGLE:
        args = (p, r) if dtype == f64 else (p32, r32)
        assert not other_thread_ran_during(lambda: fn(*args)), fn.__name__
    assert not other_thread_ran_during(lambda: vc.compute_group_advantages(p))


def ref_group(x):
    """The stated arithmetic: chained sums from -0.0, population std, multiply by 1/std."""
    x = [float(v) for v in x]
    n = len(x)
    if n == 0:
        return []
    s = -0.0
    for v in x:
        s = s + v
    mean = s / n
    sq = -0.0
    for v in x:
        sq = sq + (v - mean) * (v - mean)
    std = math.sqrt(sq / n)
    if std < 1e-8:
        return [0.0] * n
    inv = 1.0 / std
    return [inv * (v - mean) for v in x]


@pytest.mark.parametrize(
    "rewards, want",
    [
        ([], []),
        ([4.5], [0.0]),
        ([2.0, 2.0, 2.0], [0.0, 0.0, 0.0]),
        ([0.0, 1.0], [-1.0, 1.0]),
        ([1.0, 2.0, 3.0, 5.0], [-1.1832159566199232, -0.50709255283711, 0.1690308509457033, 1.5212776585113297]),
        ([1.0, 1.0 + 1e-9], [0.0, 0.0]),
        ([-1e-8, 1e-8], [-1.0, 1.0]),
    ],
)
def test_group_advantages_exact_values(rewards, want):
    x = np.array(rewards, f64)
    got = vc.compute_group_advantages(x)
    assert got.dtype == f64 and bits(got) == bits(np.array(want, f64))
    batched = vc.compute_batch_group_advantages(x, max(len(rewards), 1))
    assert bits(batched) == bits(got)


@pytest.mark.parametrize("n, group_size", [(4095, 5), (4095, 4095), (4096, 8), (4096, 1), (64 * 500, 64)])
def test_batch_group_advantages_equal_single_group(n, group_size):
    x = np.random.default_rng(n).normal(size=n) * 3.0
    if n > group_size:
        x[group_size] = np.nan  # only the second group turns to NaN
    got = vc.compute_batch_group_advantages(x, group_size)
    singles = [vc.compute_group_advantages(x[k:k + group_size]) for k in range(0, n, group_size)]
    assert bits(got) == bits(np.concatenate(singles))
    for k in range(0, min(n, 4 * group_size), group_size):
        assert bits(singles[k // group_size]) == bits(np.array(ref_group(x[k:k + group_size]), f64))
    if n > group_size:
        assert np.isnan(got[group_size:2 * group_size]).all() and not np.isnan(got[:group_size]).any()


def test_group_advantages_refusals():
    assert vc.compute_batch_group_advantages(np.zeros(0), 3).shape == (0,)
    for args, message in [
        ((np.zeros(0), 0), "Shape mismatch: expected group_size > 0, got 0"),
        ((np.zeros(10), 4), "Shape mismatch: expected len divisible by 4, got len=10"),
        ((np.zeros(3), 5), "Shape mismatch: expected len divisible by 5, got len=3"),
    ]:
        with pytest.raises(ValueError) as e:
            vc.compute_batch_group_advantages(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.compute_batch_group_advantages(np.zeros(8)[::2], 0)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.compute_group_advantages(np.zeros(8)[::2])
    with pytest.raises(TypeError, match="^argument 'rewards': "):
        vc.compute_group_advantages(np.zeros(4, f32))
    with pytest.raises(TypeError, match="^argument 'group_size': "):
        vc.compute_batch_group_advantages(np.zeros(4), 2.0)
    with pytest.raises(OverflowError):
        vc.compute_batch_group_advantages(np.zeros(4), -2)


def test_dpo_pair():
    prompt, chosen, rejected = np.arange(5, dtype=u32), np.arange(3, dtype=u32), np.arange(7, dtype=u32)
    pair = vc.DPOPair(prompt, chosen, rejected)
    chosen[:] = 0
    assert (pair.chosen_len(), pair.rejected_len()) == (3, 7)
    empty = vc.DPOPair(prompt_tokens=np.zeros(0, u32), chosen_tokens=np.zeros(0, u32), rejected_tokens=np.zeros(0, u32))
    assert (empty.chosen_len(), empty.rejected_len()) == (0, 0)
    assert vc.DPOPair.__doc__ == "A DPO preference pair."
    assert vc.DPOPair.__text_signature__ == "(prompt_tokens, chosen_tokens, rejected_tokens)"
    assert vc.DPOPair.chosen_len.__text_signature__ == "($self)" and vc.DPOPair.chosen_len.__doc__ is None
    assert vc.DPOPair.rejected_len.__text_signature__ == "($self)"
    assert vc.DPOPair.__module__ == "builtins" and not hasattr(pair, "__dict__")
    with pytest.raises(TypeError):
        type("Sub", (vc.DPOPair,), {})


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros(2, f64), np.zeros(1, u32), np.zeros(1, u32)), "^argument 'prompt_tokens': "),
        ((np.zeros(2, u32), np.zeros(1, np.int64), np.zeros(1, u32)), "^argument 'chosen_tokens': "),
        ((np.zeros(2, u32), np.zeros(1, u32), np.zeros((1, 1), u32)), "^argument 'rejected_tokens': "),
        ((np.zeros(2, u32), np.zeros(4, u32)[::2], np.zeros(1, f64)), "^argument 'rejected_tokens': "),
        ((np.zeros(2, u32), np.zeros(4, u32)[::2], np.zeros(1, u32)), "^The given array is not contiguous$"),
        ((np.zeros(2, u32), np.zeros(1, u32)), r"^DPOPair.__new__\(\) missing 1 required positional argument"),
    ],
)
def test_dpo_pair_refusals(args, message):
    with pytest.raises(TypeError, match=message):
        vc.DPOPair(*args)


def make_sequences(lengths):
    """Sequence i holds 1000*i + 0 .. 1000*i + L-1: a bin's tokens show which sequences it holds, in order."""
    return [np.arange(1000 * i, 1000 * i + n, dtype=u32) for i, n in enumerate(lengths)]


def ref_pack(sequences, max_length):
    """First-fit-decreasing the plain way: a stable sort and a scan of every bin."""
    order = sorted(range(len(sequences)), key=lambda i: -len(sequences[i]))
    members, used = [], []
    for i in order:
        n = len(sequences[i])
        for b in range(len(used)):
            if used[b] + n <= max_length:
                break
        else:
            b = len(used)
            members.append([])
            used.append(0)
        members[b].append(i)
        used[b] += n
    return members


def expected_bin(sequences, placed):
    seqs = [sequences[i] for i in placed]
    lengths = [len(s) for s in seqs]
    return {
        "input_ids": np.concatenate(seqs).astype(u32),
        "attention_mask": np.ones(sum(lengths), u32),
        "position_ids": np.concatenate([np.arange(n, dtype=u32) for n in lengths]),
        "sequence_starts": np.cumsum([0] + lengths[:-1]).astype(np.uint64),
    }


def assert_bins(got, want):
    assert type(got) is list and len(got) == len(want)
    for g, w in zip(got, want):
        assert list(g) == ["input_ids", "attention_mask", "position_ids", "sequence_starts"]
        for key in w:
            assert g[key].dtype == w[key].dtype and g[key].ndim == 1, key
            np.testing.assert_array_equal(g[key], w[key])


@pytest.mark.parametrize(
    "lengths, max_length, placement",
    [
        ([], 8, []),
        ([2, 5, 3, 1, 4], 6, [[1, 3], [4, 0], [2]]),
        ([3, 3, 3, 3], 7, [[0, 1], [2, 3]]),
        ([4, 0], 4, [[0, 1]]),
        ([0], 3, [[0]]),
        ([0, 0], 0, [[0, 1]]),
    ],
)
def test_pack_sequences_examples(lengths, max_length, placement):
    seqs = make_sequences(lengths)
    assert_bins(vc.pack_sequences(seqs, max_length), [expected_bin(seqs, p) for p in placement])
    assert_bins(vc.pack_sequences(tuple(seqs), max_length=max_length), [expected_bin(seqs, p) for p in placement])


def test_pack_sequences_matches_reference_on_random_lengths():
    rng = np.random.default_rng(5)
    for count, longest, max_length in [(3000, 40, 40), (2000, 300, 1000), (500, 9, 10)]:
        lengths = rng.integers(0, longest + 1, count)
        seqs = make_sequences(lengths)
        want = [expected_bin(seqs, p) for p in ref_pack(seqs, max_length)]
        assert_bins(vc.pack_sequences(seqs, max_length), want)


def test_pack_sequences_huge_max_length_packs_one_exact_bin():
    seqs = make_sequences([5, 3, 0, 7])
    assert_bins(vc.pack_sequences(seqs, 2**64 - 1), [expected_bin(seqs, [3, 0, 1, 2])])


@pytest.mark.parametrize(
    "sequences, max_length, error, message",
    [
        (make_sequences([3, 9, 2]), 8, RuntimeError,
         "^Buffer error: sequence 1 has length 9 which exceeds max_length 8$"),
        (make_sequences([3, 9]) + [np.zeros(4, u32)[::2]], 8, TypeError, "^The given array is not contiguous$"),
        ("abc", 3, TypeError, "^argument 'sequences': Can't extract `str` to "),
        ({}, 3, TypeError, "^argument 'sequences': 'dict' object cannot be converted to 'Sequence'$"),
        (np.zeros(3, u32), 3, TypeError, "^argument 'sequences': "),
        ([np.zeros(2, u32), np.zeros(2, np.int64)], 3, TypeError, "^argument 'sequences': 'ndarray' object"),
        ([np.zeros((2, 2), u32)], 3, TypeError, "^argument 'sequences': "),
        ([np.zeros(2, u32)], 2.0, TypeError, "^argument 'max_length': "),
        ([np.zeros(2, u32)], -1, OverflowError, "^(?!argument)"),
    ],
)
def test_pack_sequences_refusals(sequences, max_length, error, message):
    with pytest.raises(error, match=message):
        vc.pack_sequences(sequences, max_length)


DOCS = {
    "compute_token_kl": ("(log_probs_policy, log_probs_ref)",
                         "Compute token-level KL divergence: sum(exp(log_p) * (log_p - log_q))."),
    "compute_token_kl_f32": ("(log_probs_policy, log_probs_ref)",
                             "Compute token-level KL divergence (f32): sum(exp(log_p) * (log_p - log_q))."),
    "compute_token_kl_schulman": ("(log_probs_policy, log_probs_ref)",
                                  "Compute token-level KL divergence using Schulman (2020) estimator."),
    "compute_token_kl_schulman_f32": ("(log_probs_policy, log_probs_ref)",
                                      "Compute token-level KL divergence using Schulman estimator (f32)."),
    "compute_batch_token_kl": (
        "(log_probs_policy, log_probs_ref, seq_len)",
        "Batched token-level KL divergence: process all sequences in a single call.\n\n"
        "`log_probs_policy` and `log_probs_ref` are flat arrays of shape (batch * seq_len,).\n"
        "Returns an array of shape (batch,) with per-sequence KL values."),
    "compute_batch_token_kl_schulman": (
        "(log_probs_policy, log_probs_ref, seq_len)",
        "Batched token-level KL divergence using the Schulman (2020) estimator.\n\n"
        "`log_probs_policy` and `log_probs_ref` are flat arrays of shape (batch * seq_len,).\n"
        "Returns an array of shape (batch,) with per-sequence KL values."),
    "compute_batch_token_kl_f32": ("(log_probs_policy, log_probs_ref, seq_len)",
                                   "Batched token-level KL divergence (f32)."),
    "compute_batch_token_kl_schulman_f32": ("(log_probs_policy, log_probs_ref, seq_len)",
                                            "Batched token-level KL divergence using Schulman estimator (f32)."),
    "compute_group_advantages": ("(rewards)",
                                 "Compute GRPO group advantages: (reward - mean) / std.\nReturns zeros if std < 1e-8."),
    "compute_batch_group_advantages": (
        "(rewards, group_size)",
        "Compute batched GRPO group advantages for all groups in a single call.\n"
        "`rewards` is a flat array of shape (n_prompts * group_size,)."),
    "pack_sequences": (
        "(sequences, max_length)",
        "Pack variable-length sequences into fixed-size bins (first-fit-decreasing).\n\n"
        "Args:\n"
        "    sequences: list of 1-D uint32 numpy arrays\n"
        "    max_length: maximum bin length\n\n"
        "Returns:\n"
        "    list of dicts, each with keys: input_ids, attention_mask, position_ids, sequence_starts"),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings_and_signatures(name):
    fn = getattr(vc, name)
    assert (fn.__text_signature__, fn.__doc__) == DOCS[name]
    assert fn.__module__ == "_vesk_core" and name in vc.__all__
