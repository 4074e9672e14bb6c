# CartPole from Python against a plain-Python cart-pole of the same equations and generator: seeded
# resets, Euler steps, the end of an episode, refused actions and arguments, and render.
import numpy as np
import pytest

import _vesk_core as vc
from env_reference import CartPole as Reference
from env_reference import balancing

DONE = "Environment error: Environment is done. Call reset() before stepping."


def step_both(env, ref, action, given=None):
    """Steps both with `action`; the environment receives `given` instead when there is one."""
    got = env.step(action if given is None else given)
    obs, reward, terminated, truncated = ref.step(action)
    assert list(got) == ["obs", "reward", "terminated", "truncated"]
    assert got["obs"].dtype == np.float32 and got["obs"].shape == (4,)
    np.testing.assert_array_equal(got["obs"], obs)
    assert (got["reward"], got["terminated"], got["truncated"]) == (reward, terminated, truncated)
    assert type(got["reward"]) is float and type(got["terminated"]) is bool and type(got["truncated"]) is bool
    return got


def test_class_surface():
    assert vc.CartPole.__module__ == "builtins"
    assert vc.CartPole.__doc__ == "Python-facing CartPole environment."
    assert vc.CartPole.__text_signature__ == "(seed=None)"
    signatures = {"step": "($self, action)", "reset": "($self, seed=None)", "render": "($self)"}
    for name, signature in signatures.items():
        method = getattr(vc.CartPole, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ is None  # the docstring is the text signature alone
    with pytest.raises(TypeError):
        type("Sub", (vc.CartPole,), {})
    with pytest.raises(AttributeError):
        vc.CartPole().x = 1


@pytest.mark.parametrize("seed", [0, 1, 42, 2**64 - 1])
def test_episodes_follow_the_reference(seed):
    env, ref = vc.CartPole(seed), Reference(seed)
    np.testing.assert_array_equal(env.reset(seed), ref.reset(seed))
    rng = np.random.default_rng(seed % 1000)
    for _ in range(3):  # three episodes; the unseeded resets continue the generator
        while not step_both(env, ref, int(rng.integers(2)))["terminated"]:
            pass
        np.testing.assert_array_equal(env.reset(), ref.reset())


def test_construction_runs_a_reset_with_the_seed():
    for env, seed in [(vc.CartPole(), 0), (vc.CartPole(None), 0), (vc.CartPole(seed=9), 9)]:
        ref = Reference(seed)
        for action in [1, 0, 0, 1, 1]:
            step_both(env, ref, action)
    first = vc.CartPole(5).reset(5)
    assert np.all((first >= -0.05) & (first < 0.05))
    again = vc.CartPole(5)
    again.step(1)
    np.testing.assert_array_equal(again.reset(seed=5), first)
    assert not np.array_equal(again.reset(), first)


def test_an_ended_episode_refuses_steps_until_reset():
    env, ref = vc.CartPole(3), Reference(3)
    while not step_both(env, ref, 1)["terminated"]:
        pass
    assert ref.steps < 500
    for action in [0, 1, 7]:  # the done check comes before the action check
        with pytest.raises(RuntimeError) as e:
            env.step(action)
        assert str(e.value) == DONE
    np.testing.assert_array_equal(env.reset(), ref.reset())
    step_both(env, ref, 0)


def test_a_balanced_episode_is_truncated_at_500_steps():
    env, ref = vc.CartPole(11), Reference(11)
    for _ in range(499):
        got = step_both(env, ref, balancing(ref.state))
        assert not got["terminated"] and not got["truncated"]
    got = step_both(env, ref, balancing(ref.state))
    assert got["truncated"] and not got["terminated"] and got["reward"] == 1.0
    with pytest.raises(RuntimeError, match="^Environment error: Environment is done"):
        env.step(0)


def test_a_refused_action_changes_nothing():
    env, ref = vc.CartPole(4), Reference(4)
    step_both(env, ref, 1)
    for action in [2, 5, 2**32 - 1]:
        with pytest.raises(RuntimeError) as e:
            env.step(action)
        assert str(e.value) == f"Invalid action: Action {action} is out of range for Discrete(2)"
    assert env.render().startswith("CartPole | step=1 |")
    step_both(env, ref, 0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.step(-1), OverflowError, "^out of range integral type conversion attempted$"),
        (lambda e: e.step(2**32), OverflowError, "^out of range integral type conversion attempted$"),
        (lambda e: e.step(2**70), OverflowError, "too large to convert to C long"),
        (lambda e: e.step(1.0), TypeError, "^argument 'action': 'float' object cannot be interpreted as an integer$"),
        (lambda e: e.step("1"), TypeError, "^argument 'action': "),
        (lambda e: e.step(), TypeError, "action"),
        (lambda e: e.reset(-1), OverflowError, ""),
        (lambda e: e.reset(2**64), OverflowError, ""),
        (lambda e: e.reset("7"), TypeError, "^argument 'seed': "),
        (lambda e: vc.CartPole(seed=1.5), TypeError, "^argument 'seed': "),
    ],
)
def test_refused_arguments(call, error, message):
    env, ref = vc.CartPole(8), Reference(8)
    with pytest.raises(error, match=message):
        call(env)
    step_both(env, ref, 1)


def test_integer_like_actions():
    class Index:
        def __index__(self):
            return 1

    env, ref = vc.CartPole(2), Reference(2)
    for given, action in [(True, 1), (np.int64(0), 0), (np.uint32(1), 1), (Index(), 1), (False, 0)]:
        step_both(env, ref, action, given)


def test_render_shows_steps_and_four_decimals():
    env, ref = vc.CartPole(6), Reference(6)
    for steps in range(4):
        x, theta = ref.state[0], ref.state[2]
        assert env.render() == f"CartPole | step={steps} | x={x:.4f} theta={theta:.4f}"
        step_both(env, ref, steps % 2)
