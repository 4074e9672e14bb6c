# compute_gae and its batched forms against a plain Python reference of the recurrence.
import signal
import tracemalloc

import numpy as np
import pytest

import _vesk_core as vc


def reference(rewards, values, dones, last_value, gamma, lam, dtype=np.float64):
    n = len(rewards)
    adv = np.zeros(n, dtype)
    gamma, lam = dtype(gamma), dtype(lam)
    one = dtype(1)
    carry = dtype(0)
    for t in reversed(range(n)):
        m = one - dtype(dones[t])
        v_next = dtype(last_value) if t == n - 1 else dtype(values[t + 1])
        delta = ((gamma * v_next) * m + dtype(rewards[t])) - dtype(values[t])
        carry = delta if t == n - 1 else carry * ((gamma * lam) * m) + delta
        adv[t] = carry
    return adv, adv + np.asarray(values[:n], dtype)


def test_single_matches_reference_bitwise():
    rng = np.random.default_rng(0)
    r, v = rng.normal(size=50), rng.normal(size=50)
    d = (rng.random(50) < 0.1).astype(np.float64)
    d[7] = 0.5
    adv, ret = vc.compute_gae(r, v, d, 0.3, 0.99, 0.95)
    ra, rr = reference(r, v, d, 0.3, 0.99, 0.95)
    np.testing.assert_array_equal(adv, ra)
    np.testing.assert_array_equal(ret, rr)


def test_done_step_and_one_step():
    adv, ret = vc.compute_gae(np.array([1.0, 2.0]), np.array([0.5, 0.25]), np.array([1.0, 0.0]), 9.0, 0.9, 0.8)
    assert adv[0] == 1.0 - 0.5 and ret[0] == 1.0
    assert adv[1] == ((0.9 * 9.0) * 1.0 + 2.0) - 0.25


@pytest.mark.parametrize(
    "dones",
    [np.array([False, True]), np.array([0.0, 1.0]), np.array([0, 1]), np.array([0.0, 1.0], np.float32),
     np.array([0, 0, 1, 1])[::2], np.array([0.0, 1.0]).astype(">f8")],
)
def test_dones_forms_agree(dones):
    r, v = np.array([1.0, 2.0]), np.array([0.5, 0.5])
    want = vc.compute_gae(r, v, np.array([0.0, 1.0]), 1.0, 0.9, 0.9)
    got = vc.compute_gae(r, v, dones, 1.0, 0.9, 0.9)
    np.testing.assert_array_equal(got[0], want[0])


def test_dones_refusals():
    r = np.zeros(2)
    with pytest.raises(TypeError, match="^dones must be a numpy array of float64 or bool$"):
        vc.compute_gae(r, r, [0.0, 1.0], 0.0, 0.9, 0.9)
    with pytest.raises(TypeError, match="^dones must be a numpy array of float64 or bool$"):
        vc.compute_gae(np.zeros(0), np.zeros(0), [], 0.0, 0.9, 0.9)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.compute_gae(r, r, np.zeros(4)[::2], 0.0, 0.9, 0.9)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.compute_gae(r, r, np.zeros(4, bool)[::2], 0.0, 0.9, 0.9)
    with pytest.raises(TypeError, match="cannot be converted"):
        vc.compute_gae(r, r, np.zeros((2, 2), np.int64), 0.0, 0.9, 0.9)
    with pytest.raises(TypeError, match="^argument 'rewards'"):
        vc.compute_gae(r.astype(np.float32), r, r, 0.0, 0.9, 0.9)


def test_ctrl_c_while_dones_convert_raises_keyboard_interrupt():
    class Done:
        def __float__(self):
            signal.raise_signal(signal.SIGINT)
            return 1.0

    r = np.zeros(8)
    with pytest.raises(KeyboardInterrupt):
        vc.compute_gae(r, r, np.array([0.0] * 3 + [Done()] + [0.0] * 4, object), 0.0, 0.9, 0.9)


FLAGS = np.random.default_rng(8).integers(0, 2, 3000)


@pytest.mark.parametrize(
    "dones",
    [
        np.broadcast_to(np.int8(1), (2**40,)),  # zero strides: terabytes converted whole
        np.broadcast_to(np.int8(0), (2**40,)),
        FLAGS.astype(np.float64),
        FLAGS.astype(bool),
        FLAGS.astype(object),
    ],
    ids=["int8-ones", "int8-zeros", "float64", "bool", "object"],
)
def test_a_longer_dones_gives_the_result_of_the_entries_used(dones):
    rng = np.random.default_rng(9)
    r, v = rng.normal(size=(2, 1000))
    want = vc.compute_gae(r, v, dones[:1000], 0.5, 0.9, 0.8)
    got = vc.compute_gae(r, v, dones, 0.5, 0.9, 0.8)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize(
    "dones",
    [
        np.zeros((3, 2)),
        np.zeros((3, 2), bool),
        np.zeros((3, 1, 1), np.int8),
        np.broadcast_to(np.int8(0), (11, 2**40)),  # zero strides: terabytes converted whole, only to be refused
        np.broadcast_to(np.float64(1), (2**40, 3)),
        # Converted, its 3 rows used would take 192 MiB: a conversion that runs to its end and is refused after.
        np.broadcast_to(np.int8(0), (11, 2**23)),
    ],
    ids=["float64", "bool", "int8-3d", "int8-zero-strides", "float64-zero-strides", "int8-zero-strides-convertible"],
)
def test_a_dones_of_more_than_one_dimension_is_refused_before_it_converts(dones):
    r = np.zeros(3)
    # NumPy reports its array memory to tracemalloc: a refusal before any conversion allocates next to nothing.
    tracemalloc.start()
    try:
        with pytest.raises(TypeError) as e:
            vc.compute_gae(r, r, dones, 0.0, 0.9, 0.9)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert str(e.value) == "'ndarray' object cannot be converted to 'ndarray<float64, 1>'"
    assert peak < 2**20


def test_empty_and_short_inputs():
    adv, ret = vc.compute_gae(np.zeros(0), np.zeros(3), np.zeros(1), 0.0, 0.9, 0.9)
    assert adv.shape == (0,) and ret.dtype == np.float64
    with pytest.raises(ValueError):
        vc.compute_gae(np.zeros(5), np.zeros(4), np.zeros(5), 0.0, 0.9, 0.9)
    with pytest.raises(ValueError):
        vc.compute_gae(np.zeros(5), np.zeros(5), np.zeros(4), 0.0, 0.9, 0.9)
    with pytest.raises(ValueError):
        vc.compute_gae_batched(np.zeros(5), np.zeros(6), np.zeros(6), np.zeros(2), 3, 0.9, 0.9)
    with pytest.raises(ValueError):
        vc.compute_gae_batched(np.zeros(5), np.zeros(5), np.zeros(5), np.zeros(2), 2**63, 0.9, 0.9)
    adv, _ = vc.compute_gae_batched(np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(0), 5, 0.9, 0.9)
    assert adv.shape == (0,)
    adv, _ = vc.compute_gae_batched_f32(*(np.zeros(1, np.float32),) * 4, 0, 0.9, 0.9)
    assert adv.shape == (0,) and adv.dtype == np.float32


@pytest.mark.parametrize("n_envs, n_steps", [(1, 7), (3, 5), (64, 1000)])
def test_batched_equals_single_per_env(n_envs, n_steps):
    rng = np.random.default_rng(n_envs)
    total = n_envs * n_steps
    r, v = rng.normal(size=total + 3), rng.normal(size=total + 3)
    d = (rng.random(total + 3) < 0.05).astype(np.float64)
    last = rng.normal(size=n_envs)
    adv, ret = vc.compute_gae_batched(r, v, d, last, n_steps, 0.99, 0.95)
    assert adv.shape == (total,)
    for e in range(n_envs):
        s = slice(e * n_steps, (e + 1) * n_steps)
        a1, r1 = vc.compute_gae(r[s], v[s], d[s], last[e], 0.99, 0.95)
        np.testing.assert_array_equal(adv[s], a1)
        np.testing.assert_array_equal(ret[s], r1)


def test_f32_computes_in_float32():
    rng = np.random.default_rng(3)
    n_envs, n_steps = 4, 300
    r, v = rng.normal(size=(2, n_envs * n_steps)).astype(np.float32)
    d = (rng.random(n_envs * n_steps) < 0.05).astype(np.float32)
    last = rng.normal(size=n_envs).astype(np.float32)
    adv, ret = vc.compute_gae_batched_f32(r, v, d, last, n_steps, 0.99, 0.95)
    assert adv.dtype == np.float32
    for e in range(n_envs):
        s = slice(e * n_steps, (e + 1) * n_steps)
        ra, rr = reference(r[s], v[s], d[s], last[e], np.float32(0.99), np.float32(0.95), np.float32)
        np.testing.assert_array_equal(adv[s], ra)
        np.testing.assert_array_equal(ret[s], rr)
