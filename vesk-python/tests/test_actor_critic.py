# ActorCritic: construction, act and value against a NumPy forward pass, the seeded sampling, the PPO step's
# checks and settings, the learning rate, the flat weights (layout, round trip, refusals, the optimizer's
# state, a collector driven by them), thread binding and release on another thread.
import gc
import os
import re
import threading

import numpy as np
import pytest

import _vesk_core as vc
import _vesk_policy_test as pt

f32 = np.float32
BACKENDS = ["tensor", "graph"]


def forward(params, x):
    """Float64 reference of Linear, Tanh, Linear, Tanh, Linear over rows of x."""
    h = x.astype(np.float64)
    for i in range(0, len(params), 2):
        h = h @ params[i].T.astype(np.float64) + params[i + 1]
        if i + 2 < len(params):
            h = np.tanh(h)
    return h


def log_softmax(z):
    z = z - z.max(axis=1, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=1, keepdims=True))


def twins(backend, *args, **kwargs):
    """Two policies built alike and given the same parameters."""
    a, b = vc.ActorCritic(backend, *args, **kwargs), vc.ActorCritic(backend, *args, **kwargs)
    pt.load_parameters(b, [p.ravel() for p in pt.parameters(a)])
    return a, b


def assert_same_parameters(a, b):
    for p, q in zip(pt.parameters(a), pt.parameters(b), strict=True):
        np.testing.assert_array_equal(p, q)


def batch(n, obs_dim=4, n_actions=3, seed=0):
    """A PPO batch: obs, actions, old_log_probs, advantages, returns, old_values."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, n * obs_dim).astype(f32), (np.arange(n) % n_actions).astype(f32),
            rng.uniform(-1.6, -0.6, n).astype(f32), rng.normal(size=n).astype(f32),
            rng.normal(size=n).astype(f32), rng.normal(size=n).astype(f32))


def on_other_thread(fn):
    """Runs fn on a new thread and returns what it raised (None if nothing)."""
    caught = []

    def run():
        try:
            fn()
        except BaseException as e:  # NativePanic is a BaseException
            # Without its traceback the error holds no frame, so the policy goes with its last reference.
            caught.append(e.with_traceback(None))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return caught[0] if caught else None


def test_class_surface():
    cls = vc.ActorCritic
    assert cls.__module__ == "builtins" and "ActorCritic" in vc.__all__
    assert cls.__text_signature__ == "(backend, obs_dim, n_actions, hidden=64, lr=2.5e-4, seed=42, init_seed=None)"
    assert cls.__doc__ == (
        "Discrete actor-critic policy backed by a native neural-network library.\n\nArgs:\n"
        '    backend: ``"graph"`` or ``"tensor"``\n    obs_dim: observation dimension\n'
        "    n_actions: number of discrete actions\n    hidden: hidden layer width (default 64)\n"
        "    lr: learning rate (default 2.5e-4)\n    seed: RNG seed (default 42)\n"
        "    init_seed: RNG seed of the initial weights (default None: drawn from the\n"
        "        system's randomness, so that every policy starts from other weights)")
    assert cls.act.__text_signature__ == "($self, obs)"
    assert cls.act.__doc__ == (
        "Sample actions from the policy (no gradient tracking).\n\nArgs:\n"
        "    obs: flat float32 array of length ``batch * obs_dim``\n\nReturns:\n"
        "    ``(actions, log_probs)`` \u2014 two 1-D float32 arrays of length ``batch``.")
    assert cls.value.__text_signature__ == "($self, obs)"
    assert cls.value.__doc__ == (
        "Compute state values (no gradient tracking).\n\nArgs:\n"
        "    obs: flat float32 array of length ``batch * obs_dim``\n\nReturns:\n"
        "    1-D float32 array of values, length ``batch``.")
    assert cls.ppo_step.__text_signature__ == (
        "($self, obs, actions, old_log_probs, advantages, returns, old_values, clip_eps=0.2, vf_coef=0.5, "
        "ent_coef=0.01, max_grad_norm=0.5, clip_vloss=True)")
    assert cls.ppo_step.__doc__ == (
        "Perform one PPO gradient step.\n\nAll array arguments are flat float32 of length ``batch``,\n"
        "except ``obs`` which is ``batch * obs_dim``.\n\nReturns:\n"
        "    dict with keys ``policy_loss``, ``value_loss``, ``entropy``,\n    ``approx_kl``, ``clip_fraction``.")
    assert cls.get_weights.__text_signature__ == "($self)"
    assert cls.get_weights.__doc__.startswith("Return the policy's weights as a new flat float32 numpy array.\n\n")
    assert cls.set_weights.__text_signature__ == "($self, weights)"
    assert cls.set_weights.__doc__.startswith("Replace the policy's weights from a flat float32 numpy array.\n\n")
    assert "The optimizer's state is kept" in cls.set_weights.__doc__
    assert cls.learning_rate.__doc__ == "Get the current learning rate."
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        cls("tensor", 4, 2).anything = 1


@pytest.mark.parametrize("args, kwargs", [
    (("tensor", 4, 2), {}),
    (("graph", 4, 2), {}),
    ((), dict(backend="graph", obs_dim=np.uint8(3), n_actions=5, hidden=8, lr=1, seed=2**64 - 1)),
    (("tensor", 1, 1, 1, np.float32(0.5), 0), {}),
])
def test_construction(args, kwargs):
    ac = vc.ActorCritic(*args, **kwargs)
    assert type(ac) is vc.ActorCritic


@pytest.mark.parametrize("args, error, message", [
    (("Tensor", 4, 2), RuntimeError, "Unknown backend 'Tensor': use 'graph' or 'tensor'"),
    (("GRAPH", 4, 2), RuntimeError, "Unknown backend 'GRAPH': use 'graph' or 'tensor'"),
    (("", 4, 2), RuntimeError, "Unknown backend '': use 'graph' or 'tensor'"),
    (("tensor\0", 4, 2), RuntimeError, "Unknown backend 'tensor\0': use 'graph' or 'tensor'"),
    ((b"tensor", 4, 2), TypeError, "argument 'backend': 'bytes' object cannot be converted to 'PyString'"),
    (("tensor", 4.0, 2), TypeError, "argument 'obs_dim': 'float' object cannot be interpreted as an integer"),
    (("tensor", 4, 2, "64"), TypeError, "argument 'hidden': 'str' object cannot be interpreted as an integer"),
    (("tensor", 4, 2, 64, "x"), TypeError, "argument 'lr': must be real number, not str"),
    (("tensor", 4, 2, 64, 0.1, 1.5), TypeError,
     "argument 'seed': 'float' object cannot be interpreted as an integer"),
    # Every argument is converted before the backend is looked at, and the first failure ends the call.
    ((1, -1, 2), TypeError, "argument 'backend': 'int' object cannot be converted to 'PyString'"),
    (("bogus", 4, 2, 64, None), TypeError, "argument 'lr': must be real number, not NoneType"),
])
def test_construction_errors(args, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        vc.ActorCritic(*args)


@pytest.mark.parametrize("args", [("bogus", -1, 2), ("tensor", 4, 2**64), ("graph", 4, 2, 64, 0.1, -1)])
def test_integer_out_of_range_is_the_interpreters_overflow_error(args):
    with pytest.raises(OverflowError) as e:
        vc.ActorCritic(*args)
    assert not str(e.value).startswith("argument")


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("widths", [(0, 2, 64), (4, 0, 64), (4, 2, 0), (0, 0, 0)])
def test_zero_widths_are_refused(backend, widths):
    obs_dim, n_actions, hidden = widths
    message = (f"Backend error: obs_dim, n_actions and hidden must be at least 1, got obs_dim {obs_dim}, "
               f"n_actions {n_actions}, hidden {hidden}")
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        vc.ActorCritic(backend, obs_dim, n_actions, hidden)


@pytest.mark.parametrize("backend", BACKENDS)
def test_act_and_value_match_a_numpy_forward_pass(backend):
    ac = vc.ActorCritic(backend, 5, 3, hidden=32, seed=3)
    obs = np.random.default_rng(1).uniform(-2, 2, 7 * 5).astype(f32)
    actions, log_probs = ac.act(obs)
    values = ac.value(obs)
    for a in (actions, log_probs, values):
        assert a.dtype == f32 and a.shape == (7,)
    # Past the frame's small-result copy (1 KiB), the native result vector is the array's memory.
    big = np.zeros(300 * 5, f32)
    for a in (*ac.act(big), ac.value(big)):
        assert type(a.base).__name__ == "PyCapsule"
    assert set(actions.tolist()) <= {0.0, 1.0, 2.0}
    params = pt.parameters(ac)
    x = obs.reshape(7, 5)
    expected_lp = log_softmax(forward(params[:6], x))[np.arange(7), actions.astype(int)]
    np.testing.assert_allclose(log_probs, expected_lp, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(values, forward(params[6:], x)[:, 0], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("backend", BACKENDS)
def test_zero_parameters_give_uniform_log_probabilities(backend):
    ac = vc.ActorCritic(backend, 4, 5, hidden=8)
    pt.load_parameters(ac, [np.zeros(p.size, f32) for p in pt.parameters(ac)])
    actions, log_probs = ac.act(np.ones(3 * 4, f32))
    np.testing.assert_array_equal(log_probs, np.full(3, -np.log(f32(5)), f32))
    np.testing.assert_array_equal(ac.value(np.ones(8, f32)), [0.0, 0.0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_sampling_depends_on_the_seed_and_the_rows_drawn(backend):
    a, b = vc.ActorCritic(backend, 4, 3, hidden=16, seed=11), vc.ActorCritic(backend, 4, 3, hidden=16, seed=11)
    # Initial weights come from an unseeded generator, on both backends.
    assert any(not np.array_equal(p, q) for p, q in zip(pt.parameters(a), pt.parameters(b)))
    pt.load_parameters(b, [p.ravel() for p in pt.parameters(a)])
    other = vc.ActorCritic(backend, 4, 3, hidden=16, seed=12)
    pt.load_parameters(other, [p.ravel() for p in pt.parameters(a)])

    obs = np.random.default_rng(2).uniform(-1, 1, 64 * 4).astype(f32)
    # Rows drawn in three calls, with a value call and a failed act between them, draw what one call does:
    # one word per row, and nothing for value or a refused call.
    parts = [a.act(obs[:12])]
    a.value(obs)
    with pytest.raises(RuntimeError):
        a.act(obs[:10])
    parts.append(a.act(obs[12:12]))
    parts.append(a.act(obs[12:]))
    whole = b.act(obs)
    np.testing.assert_array_equal(np.concatenate([p[0] for p in parts]), whole[0])
    np.testing.assert_array_equal(np.concatenate([p[1] for p in parts]), whole[1])
    assert not np.array_equal(other.act(obs)[0], whole[0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_init_seed_alone_gives_the_initial_weights(backend):
    def weights(**kwargs):
        return vc.ActorCritic(backend, 4, 3, hidden=16, **kwargs).get_weights()

    seeded = weights(seed=1, init_seed=5)
    np.testing.assert_array_equal(weights(seed=2, init_seed=5), seeded)
    assert not np.array_equal(weights(seed=1, init_seed=6), seeded)
    assert not np.array_equal(weights(seed=1), weights(seed=1))
    # Drawing the weights leaves the sampling generator where its seed put it.
    a = vc.ActorCritic(backend, 1, 2, hidden=1, seed=5, init_seed=5)
    raw = vc.ActorCritic(backend, 1, 2, hidden=1, seed=5)
    raw.set_weights(a.get_weights())
    np.testing.assert_array_equal(a.act(np.zeros(8, f32))[0], raw.act(np.zeros(8, f32))[0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_empty_observations(backend):
    ac = vc.ActorCritic(backend, 4, 2)
    actions, log_probs = ac.act(np.zeros(0, f32))
    values = ac.value(np.zeros(0, f32))
    for a in (actions, log_probs, values):
        assert a.dtype == f32 and a.shape == (0,)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("method", ["act", "value"])
def test_observation_errors(backend, method):
    ac = vc.ActorCritic(backend, 4, 2)
    call = getattr(ac, method)
    if method == "value" and backend == "tensor":
        partial = "Backend error: Shape mismatch, got buffer of size 10 which is compatible with shape [2, 4]"
    else:
        partial = "obs length 10 not divisible by obs_dim 4"
    with pytest.raises(RuntimeError, match=f"^{re.escape(partial)}$"):
        call(np.zeros(10, f32))
    not_f32 = "argument 'obs': '{}' object cannot be converted to 'ndarray<float32, 1>'"
    for obs, name in [(np.zeros(8), "ndarray"), (np.zeros((2, 4), f32), "ndarray"), ([0.0] * 8, "list")]:
        with pytest.raises(TypeError, match=f"^{re.escape(not_f32.format(name))}$"):
            call(obs)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        call(np.zeros(16, f32)[::2])
    with pytest.raises(TypeError, match=rf"^ActorCritic.{method}\(\) missing 1 required positional argument: 'obs'$"):
        call()


@pytest.mark.parametrize("backend", BACKENDS)
def test_ppo_step_returns_the_five_statistics_and_narrows_the_settings(backend):
    a, b = twins(backend, 4, 3, hidden=16, lr=1e-2)
    data = batch(32)
    stats = a.ppo_step(*data)
    assert list(stats) == ["policy_loss", "value_loss", "entropy", "approx_kl", "clip_fraction"]
    assert all(type(v) is float and v == float(f32(v)) for v in stats.values())
    # The defaults are the float32 values nearest to 0.2, 0.5, 0.01 and 0.5.
    explicit = b.ppo_step(*data, f32(0.2), f32(0.5), f32(0.01), f32(0.5), True)
    assert explicit == stats
    assert_same_parameters(a, b)
    assert pt.parameters(a)[0].tolist() != pt.parameters(vc.ActorCritic(backend, 4, 3, hidden=16))[0].tolist()


@pytest.mark.parametrize("backend", BACKENDS)
def test_ppo_step_with_unchanged_log_probabilities(backend):
    # All-zero parameters: every log-probability is -ln 3 and every value 0, so the batch's old
    # log-probabilities are the current ones: ratio 1, no KL, no clipping, and a policy loss of -mean(adv).
    ac = vc.ActorCritic(backend, 4, 3, hidden=8)
    pt.load_parameters(ac, [np.zeros(p.size, f32) for p in pt.parameters(ac)])
    obs, actions, _, adv, ret, _ = batch(16)
    old_lp = ac.act(obs)[1]
    stats = ac.ppo_step(obs, actions, old_lp, adv, ret, np.zeros(16, f32), clip_eps=0.0)
    assert stats["approx_kl"] == 0.0 and stats["clip_fraction"] == 0.0
    assert stats["policy_loss"] == pytest.approx(-float(adv.astype(np.float64).mean()), rel=1e-6)
    assert stats["value_loss"] == pytest.approx(0.5 * float((ret.astype(np.float64) ** 2).mean()), rel=1e-6)
    assert stats["entropy"] == pytest.approx(np.log(3), rel=1e-6)
    assert any(p.any() for p in pt.parameters(ac))  # the update still happens


@pytest.mark.parametrize("backend", BACKENDS)
def test_ppo_step_ignores_what_it_does_not_read(backend):
    a, b = twins(backend, 4, 3, hidden=16, lr=1e-2)
    obs, actions, old_lp, adv, ret, old_v = batch(24)
    # Without value clipping old_values plays no part, whatever its length or values; max_grad_norm is
    # carried and never read.
    stats = a.ppo_step(obs, actions, old_lp, adv, ret, old_v, clip_vloss=False)
    assert b.ppo_step(obs, actions, old_lp, adv, ret, np.array([np.nan], f32), max_grad_norm=np.nan,
                      clip_vloss=np.bool_(False)) == stats
    assert_same_parameters(a, b)


@pytest.mark.parametrize("backend, given, used", [
    ("tensor", [1.9, -0.5, np.nan, -3.0, 2.99], [1, 0, 0, 0, 2]),
    ("graph", [1.9, -0.5, np.nan, 2.99], [1, 0, 0, 2]),
])
def test_ppo_step_truncates_action_values(backend, given, used):
    a, b = twins(backend, 4, 3, hidden=16)
    obs, _, old_lp, adv, ret, old_v = batch(len(given))
    assert (a.ppo_step(obs, np.array(given, f32), old_lp, adv, ret, old_v) ==
            b.ppo_step(obs, np.array(used, f32), old_lp, adv, ret, old_v))


def bad_batches(backend):
    """(label, arguments, message or None for a backend-specific one) of PPO steps the policy refuses."""
    obs, actions, old_lp, adv, ret, old_v = batch(6)
    e = np.zeros(0, f32)
    cases = [
        ("empty batch", (e, e, e, e, e, e),
         "Backend error: empty batch: a PPO step needs at least one observation row"),
        ("partial row", (obs[:10], actions[:2], old_lp[:2], adv[:2], ret[:2], old_v[:2]),
         "Backend error: Shape mismatch, got buffer of size 10 which is compatible with shape [2, 4]"
         if backend == "tensor" else None),
        ("action out of range", (obs, np.array([0, 1, 2, 3, 0, 1], f32), old_lp, adv, ret, old_v),
         "Backend error: gather invalid index 3 with dim size 3" if backend == "tensor" else None),
        ("infinite action", (obs, np.array([0, 1, np.inf, 0, 0, 1], f32), old_lp, adv, ret, old_v), None),
        ("short actions", (obs, actions[:5], old_lp, adv, ret, old_v), None),
        ("short returns", (obs, actions, old_lp, adv, ret[:5], old_v), None),
        ("long advantages", (obs, actions, old_lp, np.zeros(7, f32), ret, old_v), None),
        ("short old_values", (obs, actions, old_lp, adv, ret, old_v[:5]), None),
    ]
    if backend == "graph":
        cases.append(("negative action", (obs, np.array([0, 1, -1, 0, 0, 1], f32), old_lp, adv, ret, old_v), None))
    return cases


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_refused_ppo_step_changes_nothing(backend):
    a, b = twins(backend, 4, 3, hidden=16, lr=1e-2)
    for label, args, message in bad_batches(backend):
        with pytest.raises(RuntimeError) as e:
            a.ppo_step(*args)
        if message is not None:
            assert str(e.value) == message, label
        assert_same_parameters(a, b)
    # Neither the parameters nor the optimiser state moved: the next steps match the twin's first ones.
    data = batch(6)
    for _ in range(2):
        assert a.ppo_step(*data) == b.ppo_step(*data)
        assert_same_parameters(a, b)


ARRAYS = ["obs", "actions", "old_log_probs", "advantages", "returns", "old_values"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_ppo_step_argument_errors(backend):
    ac = vc.ActorCritic(backend, 4, 3)
    data = list(batch(4))
    not_f32 = "argument '{}': 'ndarray' object cannot be converted to 'ndarray<float32, 1>'"
    for i, name in enumerate(ARRAYS):
        args = list(data)
        args[i] = args[i].astype(np.float64)
        with pytest.raises(TypeError, match=f"^{re.escape(not_f32.format(name))}$"):
            ac.ppo_step(*args)
        args[i] = np.repeat(data[i], 2)[::2]
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            ac.ppo_step(*args)
    for name, bad, message in [
        ("clip_eps", "x", "must be real number, not str"),
        ("ent_coef", None, "must be real number, not NoneType"),
        ("clip_vloss", 1, "'int' object cannot be converted to 'PyBool'"),
        ("clip_vloss", np.array([True]), "'ndarray' object cannot be converted to 'PyBool'"),
    ]:
        with pytest.raises(TypeError, match=f"^{re.escape(f'argument {name!r}: {message}')}$"):
            ac.ppo_step(*data, **{name: bad})
    # Conversions come in parameter order and precede every contiguity check.
    args = list(data)
    args[0], args[4] = args[0][::2], args[4].astype(np.float64)
    with pytest.raises(TypeError, match="^argument 'returns'"):
        ac.ppo_step(*args)
    with pytest.raises(TypeError, match="^argument 'clip_vloss'"):
        ac.ppo_step(data[0][::2], *data[1:], clip_vloss=0)
    with pytest.raises(TypeError, match=r"^ActorCritic.ppo_step\(\) missing 1 required positional argument: "
                                        r"'old_values'$"):
        ac.ppo_step(*data[:5])
    with pytest.raises(TypeError, match=r"^ActorCritic.ppo_step\(\) got an unexpected keyword argument 'lr'$"):
        ac.ppo_step(*data, lr=0.1)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'obs'$"):
        ac.ppo_step(*data, obs=data[0])
    ac.ppo_step(*data)  # none of the refused calls held a borrow


class Number:
    """A setting whose float conversion runs Python code first."""

    def __init__(self, before):
        self.before = before

    def __float__(self):
        self.before()
        return 0.2


@pytest.mark.parametrize("backend", BACKENDS)
def test_ppo_step_converts_its_settings_under_the_exclusive_borrow(backend):
    ac = vc.ActorCritic(backend, 4, 3)
    data = batch(4)
    # The policy is already borrowed while the settings are converted: a nested use is refused.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        ac.ppo_step(*data, clip_eps=Number(lambda: ac.learning_rate))
    # An array changed by a later conversion is refused rather than read as it was checked.
    obs = data[0].copy()
    with pytest.raises(RuntimeError, match="^array argument 'obs' was changed while the arguments after it "
                                           "were converted$"):
        ac.ppo_step(obs, *data[1:], vf_coef=Number(lambda: setattr(obs, "dtype", np.int32)))
    ac.ppo_step(*data)


@pytest.mark.parametrize("backend", BACKENDS)
def test_learning_rate(backend):
    ac = vc.ActorCritic(backend, 4, 2, lr=0.1)
    assert ac.learning_rate == 0.10000000149011612
    ac.learning_rate = 1
    assert ac.learning_rate == 1.0 and type(ac.learning_rate) is float
    ac.learning_rate = np.float64(0.3)
    assert ac.learning_rate == float(f32(0.3))
    with pytest.raises(TypeError, match="^argument 'lr': must be real number, not str$"):
        ac.learning_rate = "x"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del ac.learning_rate
    assert ac.learning_rate == float(f32(0.3))
    # The new value is converted before the policy is borrowed, so its conversion may read the policy.
    ac.learning_rate = Number(lambda: ac.learning_rate)
    assert ac.learning_rate == float(f32(0.2))


@pytest.mark.parametrize("backend", BACKENDS)
def test_learning_rate_setting_reaches_the_optimiser(backend):
    # A rate set on one twin, and the same float32 rate given to the other's constructor, update alike.
    rate = float(f32(3e-3))
    a = vc.ActorCritic(backend, 4, 3, hidden=16, lr=0.5)
    b = vc.ActorCritic(backend, 4, 3, hidden=16, lr=rate)
    pt.load_parameters(b, [p.ravel() for p in pt.parameters(a)])
    a.learning_rate = 3e-3
    data = batch(16)
    for _ in range(2):
        assert a.ppo_step(*data) == b.ppo_step(*data)
        assert_same_parameters(a, b)
    # With a rate of 0 a step leaves every parameter as it was (the decay is scaled by the rate too).
    before = pt.parameters(a)
    a.learning_rate = 0
    a.ppo_step(*data)
    for p, q in zip(before, pt.parameters(a)):
        np.testing.assert_array_equal(p, q)


@pytest.mark.parametrize("backend", BACKENDS)
def test_every_use_from_another_thread_is_refused(backend):
    ac = vc.ActorCritic(backend, 4, 3, hidden=16)
    obs = np.zeros(8, f32)
    data = batch(4)

    def set_rate():
        ac.learning_rate = 0.5

    weights = ac.get_weights()
    for use in [lambda: ac.act(obs), lambda: ac.value(obs), lambda: ac.ppo_step(*data),
                lambda: ac.learning_rate, set_rate, ac.get_weights, lambda: ac.set_weights(weights)]:
        e = on_other_thread(use)
        assert type(e).__name__ == "NativePanic" and isinstance(e, BaseException) and not isinstance(e, Exception)
        ids = re.fullmatch(r"ActorCritic is unsendable, but sent to another thread "
                           r"\(created on thread (\d+), used on thread (\d+)\)", str(e)).groups()
        assert ids[0] != ids[1]
    # Deleting the property is refused before any thread check, and a new value is converted before it.
    def delete():
        del ac.learning_rate

    def set_text():
        ac.learning_rate = "x"

    assert type(on_other_thread(delete)) is AttributeError
    assert type(on_other_thread(set_text)) is TypeError
    # No refused call touched the borrow counter: the creating thread still borrows shared and exclusively.
    assert ac.learning_rate == float(f32(2.5e-4))
    ac.act(obs)
    ac.ppo_step(*data)
    ac.learning_rate = 0.5
    ac.set_weights(weights)


def unflatten(w, obs_dim, n_actions, hidden):
    """The actor's and the critic's parameters of a flat weight vector: per layer the weight (out, in), then
    the bias."""
    shapes = [(hidden, obs_dim), (hidden,), (hidden, hidden), (hidden,)]
    params, at = [], 0
    for shape in shapes + [(n_actions, hidden), (n_actions,)] + shapes + [(1, hidden), (1,)]:
        size = int(np.prod(shape))
        params.append(w[at:at + size].reshape(shape))
        at += size
    assert at == w.size
    return params[:6], params[6:]


@pytest.mark.parametrize("backend", BACKENDS)
def test_weights_follow_the_layout_and_round_trip_bit_for_bit(backend):
    a = vc.ActorCritic(backend, 5, 3, hidden=16, seed=1)
    w = a.get_weights()
    assert w.dtype == f32 and w.shape == (2 * (16 * 5 + 16 + 16 * 16 + 16) + 3 * 16 + 3 + 16 + 1,)
    assert w.flags.c_contiguous and w.flags.writeable
    actor, critic = unflatten(w, 5, 3, 16)
    obs = np.random.default_rng(3).uniform(-2, 2, 40 * 5).astype(f32)
    x = obs.reshape(40, 5)
    actions, log_probs = a.act(obs)
    np.testing.assert_allclose(log_probs, log_softmax(forward(actor, x))[np.arange(40), actions.astype(int)],
                               rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(a.value(obs), forward(critic, x)[:, 0], rtol=1e-5, atol=1e-6)

    # A fresh policy (whose graph parameters are not drawn yet) given the vector acts as the first one.
    b = vc.ActorCritic(backend, 5, 3, hidden=16, seed=1)
    assert b.set_weights(w) is None
    assert b.get_weights().tobytes() == w.tobytes()
    assert b.value(obs).tobytes() == a.value(obs).tobytes()
    assert [r.tobytes() for r in b.act(obs)] == [actions.tobytes(), log_probs.tobytes()]
    # Every bit pattern survives: signed zero, subnormals, infinities, NaNs with payloads (one signalling).
    bits = np.array([0x80000000, 0x00000001, 0x807fffff, 0x7f800000, 0xff800000, 0x7fc12345, 0xffa00001,
                     0x3f800000], np.uint32)
    special = np.resize(bits, w.size).view(f32)
    b.set_weights(weights=special)
    assert b.get_weights().tobytes() == special.tobytes()
    # The result is the caller's own: writing into it leaves the policy as it was.
    b.get_weights()[:] = 0
    assert b.get_weights().tobytes() == special.tobytes()


@pytest.mark.parametrize("backend", BACKENDS)
def test_refused_weights_change_nothing(backend):
    ac = vc.ActorCritic(backend, 4, 2, hidden=8)
    w = ac.get_weights()
    assert w.size == 251
    cases = [
        (np.ones(252, f32), RuntimeError, "Shape mismatch: expected 251 total elements, got 252 elements"),
        # actor layer 0 (32 + 8) fits, its layer 1 weight (64) does not: 40 + 64
        (np.ones(100, f32), RuntimeError, "Shape mismatch: expected at least 104 elements, got 100 elements"),
        (np.ones(0, f32), RuntimeError, "Shape mismatch: expected at least 32 elements, got 0 elements"),
        (np.ones(251), TypeError, "argument 'weights': 'ndarray' object cannot be converted to 'ndarray<float32, 1>'"),
        (np.ones((1, 251), f32), TypeError,
         "argument 'weights': 'ndarray' object cannot be converted to 'ndarray<float32, 1>'"),
        (list(w), TypeError, "argument 'weights': 'list' object cannot be converted to 'ndarray<float32, 1>'"),
        (np.ones(502, f32)[::2], TypeError, "The given array is not contiguous"),
    ]
    for bad, error, message in cases:
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            ac.set_weights(bad)
        assert ac.get_weights().tobytes() == w.tobytes()
    with pytest.raises(TypeError, match=r"^ActorCritic.set_weights\(\) missing 1 required positional argument: "
                                        r"'weights'$"):
        ac.set_weights()
    # A read-only array is only read.
    ac.set_weights(np.frombuffer((w + 1).tobytes(), f32))
    np.testing.assert_array_equal(ac.get_weights(), w + 1)


@pytest.mark.parametrize("backend", BACKENDS)
def test_set_weights_keeps_the_optimizer_state(backend):
    a, b = twins(backend, 4, 3, hidden=16, lr=1e-2)
    first, second = batch(32, seed=1), batch(32, seed=2)
    a.ppo_step(*first)
    b.ppo_step(*first)
    fresh = vc.ActorCritic(backend, 4, 3, hidden=16, lr=1e-2)
    for ac in (a, fresh):
        ac.set_weights(b.get_weights())
    # The loaded policy steps as the one never loaded: the moments and step counts carried over.
    assert a.ppo_step(*second) == b.ppo_step(*second)
    assert a.get_weights().tobytes() == b.get_weights().tobytes()
    # Fresh moments step the same weights elsewhere.
    fresh.ppo_step(*second)
    assert fresh.get_weights().tobytes() != b.get_weights().tobytes()


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_learners_weights_drive_a_collector(backend):
    learner = vc.ActorCritic(backend, 4, 2, hidden=16)
    learner.ppo_step(*batch(32, n_actions=2))
    w = learner.get_weights()
    c = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 8, hidden=16, capacity=1)
    try:
        c.sync_weights(w)
        assert c.get_weights().tobytes() == w.tobytes()
        # At most one queued batch and one being collected predate the new weights.
        d = [c.recv() for _ in range(3)][-1]
    finally:
        c.stop()
    actor, critic = unflatten(w, 4, 2, 16)
    rows = d["observations"].reshape(-1, 4)
    np.testing.assert_allclose(d["values"], forward(critic, rows)[:, 0], rtol=1e-5, atol=1e-6)
    expected = log_softmax(forward(actor, rows))[np.arange(len(rows)), d["actions"].astype(int)]
    np.testing.assert_allclose(d["log_probs"], expected, rtol=1e-5, atol=1e-6)
    # And back: a learner given the collector's weights holds the same bits.
    other = vc.ActorCritic(backend, 4, 2, hidden=16)
    other.set_weights(c.get_weights())
    assert other.get_weights().tobytes() == w.tobytes()


@pytest.fixture
def no_collection():
    """No garbage collection, which could release other tests' policies on a thread of this test."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.parametrize("backend", BACKENDS)
def test_release_on_another_thread_is_reported_and_frees_the_record(backend, monkeypatch, no_collection):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)

    def release_elsewhere():
        holder = [vc.ActorCritic(backend, 4, 2, hidden=1024)]  # about 16 MiB of parameters or more
        holder[0].value(np.zeros(4, f32))
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()

    release_elsewhere()
    before = resident_bytes()
    for _ in range(12):
        release_elsewhere()
    # A record left undropped each time would keep some 200 MiB. Under AddressSanitizer freed memory waits
    # in the allocator's quarantine, so the resident size says nothing there.
    if os.environ.get("VESK_SANITIZED") != "address":
        assert resident_bytes() - before < 64 << 20
    assert len(reports) == 13
    assert all(r.exc_type is RuntimeError and
               str(r.exc_value) == "ActorCritic is unsendable, but is being dropped on another thread"
               for r in reports)
