# RolloutBatch: construction from NumPy arrays, its checks in order, and copies on every read.
import numpy as np
import pytest

import _vesk_core as vc

try:
    from numpy._core.multiarray import get_handler_name  # NumPy 2
except ImportError:
    from numpy.core.multiarray import get_handler_name

f32, f64 = np.float32, np.float64
VECTORS = ("observations", "actions", "rewards", "dones", "log_probs", "values", "advantages", "returns")
SIZES = ("obs_dim", "act_dim", "n_steps", "n_envs")


def arrays(obs_dim=3, act_dim=2, n_steps=2, n_envs=2, seed=0):
    """The six required arrays of a complete batch, random values."""
    rng = np.random.default_rng(seed)
    n = n_steps * n_envs
    return dict(observations=rng.normal(size=n * obs_dim).astype(f32), actions=rng.normal(size=n * act_dim).astype(f32),
                rewards=rng.normal(size=n), dones=(rng.random(n) < 0.3).astype(f64),
                advantages=rng.normal(size=n), returns=rng.normal(size=n))


def make(obs_dim=3, act_dim=2, n_steps=2, n_envs=2, **overrides):
    kw = arrays(obs_dim, act_dim, n_steps, n_envs)
    kw.update(overrides)
    return vc.RolloutBatch(**kw, obs_dim=obs_dim, act_dim=act_dim, n_steps=n_steps, n_envs=n_envs)


def test_class_facts():
    cls = vc.RolloutBatch
    assert cls.__text_signature__ == ("(observations, actions, rewards, dones, advantages, returns, obs_dim, act_dim, "
                                      "n_steps, n_envs, log_probs=None, values=None)")
    assert cls.__doc__ == ("Python-facing RolloutBatch \u2014 a flat batch of rollout data.\n\n"
                           "All arrays are 1-D numpy arrays. Shape metadata (obs_dim, act_dim, n_steps,\n"
                           "n_envs) is stored as scalar attributes so the Python side can reshape.")
    assert cls.__module__ == "builtins"
    assert [n for n in vars(cls) if isinstance(vars(cls)[n], type(cls.n_envs))] == list(VECTORS + SIZES)
    assert not hasattr(cls, "__len__")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    batch = make()
    for name in VECTORS + SIZES:
        with pytest.raises(AttributeError):
            setattr(batch, name, getattr(batch, name))
    with pytest.raises(AttributeError):
        batch.extra = 1


def test_properties_return_the_given_values_as_fresh_copies():
    kw = arrays(obs_dim=3, act_dim=2, n_steps=4, n_envs=3)
    rng = np.random.default_rng(1)
    log_probs, values = rng.normal(size=12), rng.normal(size=12)
    batch = vc.RolloutBatch(*kw.values(), 3, 2, 4, 3, log_probs, values)
    given = dict(kw, log_probs=log_probs, values=values)
    expected = {name: a.copy() for name, a in given.items()}
    for name in VECTORS:
        got = getattr(batch, name)
        assert got.dtype == expected[name].dtype and got.ndim == 1
        assert got.flags.c_contiguous and got.flags.writeable and got.flags.owndata
        np.testing.assert_array_equal(got, expected[name])
        assert not np.shares_memory(got, given[name])
    assert (batch.obs_dim, batch.act_dim, batch.n_steps, batch.n_envs) == (3, 2, 4, 3)
    assert all(type(getattr(batch, n)) is int for n in SIZES)
    # The batch kept copies: changing the caller's arrays or a read-out changes nothing.
    given["observations"][:] = 0
    first = batch.observations
    first[:] = 0
    second = batch.observations
    assert second is not first
    np.testing.assert_array_equal(second, expected["observations"])
    np.testing.assert_array_equal(batch.observations.reshape(4, 3, 3)[1, 2], expected["observations"][15:18])


@pytest.mark.parametrize("n_steps, cached", [(1, False), (2048, True)])
def test_read_out_arrays_own_reusable_memory_that_numpy_can_resize(n_steps, cached):
    """A read-out of 16 KiB or more owns data taken from the module's cache of blocks (smaller ones come
    from NumPy's allocator); NumPy frees and resizes it through the same allocator, so growing, shrinking
    and dropping it keep its values and leak nothing."""
    batch = make(obs_dim=4, act_dim=1, n_steps=n_steps, n_envs=8)
    for name in VECTORS:
        got = getattr(batch, name)
        assert (get_handler_name(got) == "vesk_block_cache") == cached, name
        want = got.copy()
        got.resize(len(want) * 3, refcheck=False)
        np.testing.assert_array_equal(got[:len(want)], want)
        assert not got[len(want):].any()
        got.resize(len(want) // 2, refcheck=False)
        np.testing.assert_array_equal(got, want[:len(want) // 2])
    # Arrays made elsewhere keep NumPy's own allocator.
    assert get_handler_name(np.ones(3)) != "vesk_block_cache"


def test_absent_log_probs_and_values_are_zeros_one_per_reward():
    batch = make(obs_dim=3, act_dim=1, n_steps=2, n_envs=2)
    for name in ("log_probs", "values"):
        got = getattr(batch, name)
        assert got.dtype == f64
        np.testing.assert_array_equal(got, np.zeros(4))
    batch = make(log_probs=None, values=np.arange(3.0))
    np.testing.assert_array_equal(batch.log_probs, np.zeros(4))
    np.testing.assert_array_equal(batch.values, np.arange(3.0))


@pytest.mark.parametrize("n_steps, n_envs", [(0, 5), (5, 0), (0, 0)])
def test_empty_batches_take_other_arrays_at_any_length(n_steps, n_envs):
    e32, e64 = np.empty(0, f32), np.empty(0)
    batch = vc.RolloutBatch(e32, e32, e64, np.ones(3), np.arange(2.0), np.ones(7), 4, 1, n_steps, n_envs,
                            log_probs=np.ones(5))
    assert [len(getattr(batch, n)) for n in VECTORS] == [0, 0, 0, 3, 5, 0, 2, 7]
    with pytest.raises(ValueError, match=r"^observations length 1 != n_steps\*n_envs\*obs_dim=0$"):
        vc.RolloutBatch(np.ones(1, f32), e32, e64, e64, e64, e64, 4, 1, n_steps, n_envs)


def test_unchecked_lengths_pass_unchanged():
    batch = make(dones=np.ones(9), advantages=np.ones(1), returns=np.empty(0), log_probs=np.ones(2), values=np.ones(6))
    assert [len(getattr(batch, n)) for n in VECTORS] == [12, 8, 4, 9, 2, 6, 1, 0]
    nan = make(rewards=np.array([np.nan, np.inf, -np.inf, 0.0]))
    np.testing.assert_array_equal(nan.rewards, [np.nan, np.inf, -np.inf, 0.0])


@pytest.mark.parametrize("overrides, text", [
    (dict(observations=np.ones(11, f32)), r"^observations length 11 != n_steps\*n_envs\*obs_dim=12$"),
    (dict(observations=np.ones(13, f32), actions=np.ones(1, f32)), r"^observations length 13 != "),
    (dict(actions=np.ones(9, f32)), r"^actions length 9 != n_steps\*n_envs\*act_dim=8$"),
    (dict(actions=np.ones(7, f32), rewards=np.ones(1)), r"^actions length 7 != "),
    (dict(rewards=np.ones(5)), r"^rewards length 5 != n_steps\*n_envs=4$"),
    (dict(rewards=np.ones(3), log_probs=np.ones(6)[::2]), r"^rewards length 3 != n_steps\*n_envs=4$"),
])
def test_length_checks_in_order(overrides, text):
    with pytest.raises(ValueError, match=text):
        make(**overrides)


@pytest.mark.parametrize("overrides, exc, text", [
    (dict(dones=np.ones(4, bool)), TypeError, "^argument 'dones': 'ndarray' object cannot be converted to "),
    (dict(dones=np.ones(4, f32)), TypeError, "^argument 'dones': "),
    (dict(observations=np.ones(12)), TypeError, "^argument 'observations': "),
    (dict(rewards=[0.0] * 4), TypeError, "^argument 'rewards': 'list' object cannot be converted to "),
    (dict(actions=np.ones((4, 2), f32)), TypeError, "^argument 'actions': "),
    (dict(values=np.ones(4, f32)), TypeError, "^argument 'values': "),
    (dict(n_envs=-1), OverflowError, ""),
    (dict(obs_dim=2**64), OverflowError, ""),
    (dict(n_steps=2.0), TypeError, "^argument 'n_steps': "),
    (dict(observations=np.ones(24, f32)[::2]), TypeError, "^The given array is not contiguous$"),
    # Contiguity of the required arrays comes before the length checks; that of the optional ones after.
    (dict(observations=np.ones(5, f32), returns=np.ones(8)[::2]), TypeError, "^The given array is not contiguous$"),
    (dict(values=np.ones(8)[::2]), TypeError, "^The given array is not contiguous$"),
])
def test_refused_arguments(overrides, exc, text):
    kw = dict(arrays(), obs_dim=3, act_dim=2, n_steps=2, n_envs=2)
    kw.update(overrides)
    with pytest.raises(exc, match=text):
        vc.RolloutBatch(**kw)


@pytest.mark.parametrize("obs_dim, act_dim, n_steps, n_envs, product", [
    (1, 1, 2, 2**63, "n_steps*n_envs"),          # wraps to 0 in 64 bits
    (2**63, 1, 2, 1, "n_steps*n_envs*obs_dim"),  # wraps to 0
    (0, 2**62, 4, 1, "n_steps*n_envs*act_dim"),  # wraps to 0
    (3, 1, 2**32, 2**32 + 1, "n_steps*n_envs"),  # wraps to 2**32
])
def test_sizes_whose_products_overflow_are_refused(obs_dim, act_dim, n_steps, n_envs, product):
    # Empty arrays would match a product wrapped to 0; the sizes are refused instead.
    e32, e64 = np.empty(0, f32), np.empty(0)
    with pytest.raises(ValueError) as info:
        vc.RolloutBatch(e32, e32, e64, e64, e64, e64, obs_dim, act_dim, n_steps, n_envs)
    assert str(info.value).startswith(f"Buffer error: {product} overflows 64 bits (n_steps={n_steps}, n_envs={n_envs}")


def test_largest_sizes_that_fit_are_accepted():
    e32, e64 = np.empty(0, f32), np.empty(0)
    batch = vc.RolloutBatch(e32, e32, e64, e64, e64, e64, 2**64 - 1, 2**64 - 1, 0, 2**64 - 1)
    assert (batch.obs_dim, batch.n_envs, batch.n_steps) == (2**64 - 1, 2**64 - 1, 0)
