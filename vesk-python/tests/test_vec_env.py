# VecEnv from Python: batches of cart-poles against plain-Python references seeded per environment (on the
# calling thread and on the pool), the accepted forms of actions and the refused ones, calls that fail
# without stepping anything, continuous batches, the result arrays, reset_all, re-entry during conversion,
# and batches stepped from several Python threads; arrays counted and measured before any element converts;
# Ctrl-C and a signal handler's own exception during a conversion, which arrive as raised with nothing
# stepped, and an item's own failure, which falls through to the other forms; and what len() raises, which
# arrives before anything steps unless it is a TypeError (no length).
import gc
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _vesk_core as vc
from env_reference import CartPole as Reference
from env_reference import derive_env_seed
from signal_helpers import asks_for_sigint, sigint_handler_raising

TYPE_ERROR = (
    "actions must be a list[int], np.ndarray[u32] (discrete), np.ndarray[f32] 2D (continuous), "
    "or np.ndarray[f32] 1D (single-dim continuous)"
)
UNKNOWN_ID = (
    "Unknown env_id '{}'. Supported native env IDs: [\"CartPole-v1\", \"CartPole\", \"Pendulum-v1\", "
    "\"Pendulum\", \"HalfCheetah-v4\", \"HalfCheetah\"]. For Gymnasium environments, use GymVecEnv instead."
)


class ReferenceBatch:
    """n reference cart-poles seeded as a batch, with automatic reset keeping the terminal observation."""

    def __init__(self, n, seed=0):
        self.envs = [Reference(derive_env_seed(seed, i)) for i in range(n)]

    def step(self, actions):
        obs, rewards, terminated, truncated, terminal = [], [], [], [], []
        for env, action in zip(self.envs, actions):
            o, r, te, tr = env.step(action)
            terminal.append(o if te or tr else None)
            obs.append(env.reset() if te or tr else o)
            rewards.append(r)
            terminated.append(te)
            truncated.append(tr)
        return np.array(obs), np.array(rewards), np.array(terminated), np.array(truncated), terminal


def assert_same_step(got, want):
    """A step_all result against a ReferenceBatch step or another step_all result."""
    if isinstance(want, dict):
        want = (want["obs"], want["rewards"], want["terminated"], want["truncated"], want["terminal_obs"])
    obs, rewards, terminated, truncated, terminal = want
    assert list(got) == ["obs", "rewards", "terminated", "truncated", "terminal_obs"]
    np.testing.assert_array_equal(got["obs"], obs)
    np.testing.assert_array_equal(got["rewards"], rewards)
    np.testing.assert_array_equal(got["terminated"], terminated)
    np.testing.assert_array_equal(got["truncated"], truncated)
    assert [t is None for t in got["terminal_obs"]] == [t is None for t in terminal]
    for g, w in zip(got["terminal_obs"], terminal):
        if w is not None:
            assert g.dtype == np.float32
            np.testing.assert_array_equal(g, w)


def random_actions(n, steps, seed=0):
    return [list(a) for a in np.random.default_rng(seed).integers(0, 2, size=(steps, n)).tolist()]


def test_class_surface():
    assert vc.VecEnv.__module__ == "builtins"
    assert vc.VecEnv.__doc__ == "Python-facing vectorized environment for parallel stepping."
    assert vc.VecEnv.__text_signature__ == "(n, seed=None, env_id=None)"
    assert vc.VecEnv.num_envs.__text_signature__ == "($self)" and vc.VecEnv.num_envs.__doc__ is None
    assert vc.VecEnv.reset_all.__text_signature__ == "($self, seed=None)"
    assert vc.VecEnv.reset_all.__doc__ == "Reset all envs with an optional master seed."
    assert vc.VecEnv.step_all.__text_signature__ == "($self, actions)"
    assert vc.VecEnv.step_all.__doc__ == (
        "Step all envs with the given actions.\n\nAccepts:\n"
        "- `list[int]` or `np.ndarray[u32]`: discrete actions (backward compat)\n"
        "- `np.ndarray[f32]` 2D `(n_envs, action_dim)`: continuous actions\n"
        "- `np.ndarray[f32]` 1D `(n_envs,)`: single-dim continuous actions"
    )
    assert vc.VecEnv.action_space.__doc__ == (
        "The action space of the underlying environments.\n\nReturns a dict, e.g.:\n"
        '  {"type": "discrete", "n": 2}\n'
        '  {"type": "box", "shape": [1], "low": [-2.0], "high": [2.0]}'
    )
    with pytest.raises(AttributeError):
        vc.VecEnv(1).action_space = {}
    with pytest.raises(TypeError):
        type("Sub", (vc.VecEnv,), {})


# 300 environments step in chunks on the pool; 3 and 5 on the calling thread.
@pytest.mark.parametrize("n, seed, steps", [(3, 0, 120), (5, 2**64 - 1, 60), (300, 7, 40)])
def test_steps_follow_per_environment_references(n, seed, steps):
    env, ref = vc.VecEnv(n, seed=seed), ReferenceBatch(n, seed)
    assert env.num_envs() == n
    ended = 0
    for actions in random_actions(n, steps, seed % 1000):
        got = env.step_all(np.array(actions, np.uint32))
        want = ref.step(actions)
        assert_same_step(got, want)
        ended += sum(t is not None for t in want[4])
    assert ended >= 3  # episodes ended and were reset within the calls


def test_defaults_and_equivalent_arguments():
    batches = [vc.VecEnv(3), vc.VecEnv(3, None), vc.VecEnv(3, seed=0), vc.VecEnv(3, 0, "CartPole"),
               vc.VecEnv(n=3, env_id=None), vc.VecEnv(3, env_id="CartPole-v1")]
    for actions in random_actions(3, 40):
        first, *rest = [b.step_all(actions) for b in batches]
        for other in rest:
            assert_same_step(other, first)


@pytest.mark.parametrize(
    "env_id, space",
    [
        ("CartPole-v1", {"type": "discrete", "n": 2}),
        ("CartPole", {"type": "discrete", "n": 2}),
        ("Pendulum-v1", {"type": "box", "shape": [1], "low": [-2.0], "high": [2.0]}),
        ("Pendulum", {"type": "box", "shape": [1], "low": [-2.0], "high": [2.0]}),
        ("HalfCheetah-v4", {"type": "box", "shape": [6], "low": [-1.0] * 6, "high": [1.0] * 6}),
        ("HalfCheetah", {"type": "box", "shape": [6], "low": [-1.0] * 6, "high": [1.0] * 6}),
    ],
)
def test_env_ids_and_action_spaces(env_id, space):
    env = vc.VecEnv(2, env_id=env_id)
    got = env.action_space
    assert got == space and list(got) == list(space)
    assert got is not env.action_space  # a new dict on every read


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((3, None, "cartpole"), ValueError, UNKNOWN_ID.format("cartpole")),
        ((3, None, ""), ValueError, UNKNOWN_ID.format("")),
        ((3, None, "GymVecEnv"), ValueError, UNKNOWN_ID.format("GymVecEnv")),
        ((0,), RuntimeError, "Environment error: VecEnv requires at least one environment"),
        ((0, None, "Pendulum"), RuntimeError, "Environment error: VecEnv requires at least one environment"),
    ],
)
def test_refused_construction(args, error, message):
    with pytest.raises(error) as e:
        vc.VecEnv(*args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"n": "3"}, TypeError, "^argument 'n': "),
        ({"n": -1}, OverflowError, ""),
        ({"n": 2, "seed": -1}, OverflowError, ""),
        ({"n": 2, "seed": 2**64}, OverflowError, ""),
        ({"n": 2, "seed": 1.0}, TypeError, "^argument 'seed': "),
        ({"n": 2, "env_id": 5}, TypeError, "^argument 'env_id': "),
        ({"n": 2, "env_id": b"CartPole"}, TypeError, "^argument 'env_id': "),
    ],
)
def test_refused_constructor_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        vc.VecEnv(**kwargs)


class SubArray(np.ndarray):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: np.array(a, np.uint32),
        lambda a: tuple(a),
        lambda a: [bool(x) for x in a],
        lambda a: np.array(a, np.int64),
        lambda a: np.array(a, np.int8),
        lambda a: np.array(a, np.uint64),
        lambda a: np.array(a, ">i4"),  # byte-swapped: read item by item
        lambda a: np.repeat(np.array(a, np.uint32), 3)[::3],  # strided
        lambda a: np.array(a, ">u4"),  # byte-swapped uint32: read, not taken in place
        lambda a: np.frombuffer(b"\x00" + np.array(a, np.uint32).tobytes(), np.uint32, offset=1),  # misaligned
        lambda a: np.array(a, np.uint32).view(SubArray),  # a uint32 subclass
        lambda a: [np.int64(x) for x in a],
        lambda a: [Index(x) for x in a],
        lambda a: np.array(a, np.uint16).view(SubArray),  # a subclass: read item by item
        lambda a: bytes(a),  # a sequence of ints
    ],
)
def test_forms_of_discrete_actions(convert):
    env, twin = vc.VecEnv(4, seed=3), vc.VecEnv(4, seed=3)
    for actions in random_actions(4, 30, seed=1):
        assert_same_step(env.step_all(convert(actions)), twin.step_all(actions))


def twins(n=3, env_id="CartPole-v1"):
    return vc.VecEnv(n, seed=11, env_id=env_id), vc.VecEnv(n, seed=11, env_id=env_id)


def assert_twins_agree(env, twin, actions):
    """A call that failed on `env` left it as `twin`, which never saw that call."""
    for _ in range(3):
        assert_same_step(env.step_all(actions), twin.step_all(actions))


@pytest.mark.parametrize(
    "actions",
    [
        [0.0, 1.0, 0.0],
        [0, 1, -1],
        [0, 1, 2**32],
        [0, "1", 0],
        "010",
        None,
        5,
        np.array([0.0, 1.0, 0.0]),  # float64
        np.array([0, 1, -1], np.int64),
        np.array([0, 1, 2**32], np.uint64),
        np.zeros((3, 1, 1), np.float32),
        np.zeros((3, 1)),  # 2-D float64
        np.zeros(3, np.float16),
        {0: 0, 1: 1, 2: 0},
    ],
)
def test_other_action_objects_are_refused(actions):
    env, twin = twins()
    with pytest.raises(TypeError) as e:
        env.step_all(actions)
    assert str(e.value) == TYPE_ERROR
    assert_twins_agree(env, twin, [1, 0, 1])


@pytest.mark.parametrize(
    "env_id, actions, error, message",
    [
        ("CartPole", [0, 1], RuntimeError, "Shape mismatch: expected 3, got 2"),
        ("CartPole", [0, 1, 0, 1], RuntimeError, "Shape mismatch: expected 3, got 4"),
        ("CartPole", [], RuntimeError, "Shape mismatch: expected 3, got 0"),
        ("CartPole", np.zeros(0, np.float32), RuntimeError, "Shape mismatch: expected 3, got 0"),
        ("CartPole", np.zeros((2, 1), np.float32), ValueError, "actions 2D array has 2 rows but VecEnv has 3 envs"),
        ("Pendulum", np.zeros((4, 1), np.float32), ValueError, "actions 2D array has 4 rows but VecEnv has 3 envs"),
        ("Pendulum", np.zeros(2, np.float32), ValueError, "actions 1D array has 2 elements but VecEnv has 3 envs"),
        ("Pendulum", np.zeros(6, np.float32)[::2][:2], RuntimeError,
         "Failed to read 1D f32 array: The given array is not contiguous"),
        ("Pendulum", np.zeros(6, np.float32)[::2], RuntimeError,
         "Failed to read 1D f32 array: The given array is not contiguous"),
        ("CartPole", [0, 5, 3], RuntimeError, "Invalid action: Action 5 is out of range for Discrete(2)"),
        ("CartPole", np.array([1, 0, 2], np.uint32), RuntimeError,
         "Invalid action: Action 2 is out of range for Discrete(2)"),
        ("CartPole", np.zeros(3, np.float32), RuntimeError, "Invalid action: CartPole expects a Discrete action"),
        ("CartPole", np.zeros((3, 2), np.float32), RuntimeError, "Invalid action: CartPole expects a Discrete action"),
        ("Pendulum", [0, 1, 0], RuntimeError, "Invalid action: Pendulum expects a Continuous action with 1 element"),
        ("Pendulum", np.zeros((3, 2), np.float32), RuntimeError,
         "Invalid action: Pendulum expects a Continuous action with 1 element"),
        ("Pendulum", np.zeros((3, 0), np.float32), RuntimeError,
         "Invalid action: Pendulum expects a Continuous action with 1 element"),
        ("HalfCheetah", np.zeros((3, 5), np.float32), RuntimeError,
         "Invalid action: HalfCheetah expects a Continuous action with 6 elements"),
        ("HalfCheetah", np.zeros(3, np.float32), RuntimeError,
         "Invalid action: HalfCheetah expects a Continuous action with 6 elements"),
    ],
)
def test_failing_calls_step_no_environment(env_id, actions, error, message):
    env, twin = twins(3, env_id)
    valid = [1, 0, 1] if env_id == "CartPole" else np.full((3, 1 if env_id == "Pendulum" else 6), 0.5, np.float32)
    env.step_all(valid)
    twin.step_all(valid)
    with pytest.raises(error) as e:
        env.step_all(actions)
    assert type(e.value) is error and str(e.value) == message
    assert_twins_agree(env, twin, valid)


class Indexed:
    """A sequence of its own kind, of known length."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Unsized(Indexed):
    __len__ = None


def object_array(items):
    return np.array(items, object)


@pytest.mark.parametrize("form, counted_first", [(list, True), (tuple, True), (Indexed, True), (object_array, True),
                                                 (Unsized, False)])
@pytest.mark.parametrize("count", [2, 4])
def test_a_sequence_of_known_length_is_counted_before_its_items_convert(form, counted_first, count):
    env, twin = twins(3)
    converted = []

    class Action:
        def __index__(self):
            converted.append(self)
            return 0

    with pytest.raises(RuntimeError) as e:
        env.step_all(form([Action() for _ in range(count)]))
    assert type(e.value) is RuntimeError and str(e.value) == f"Shape mismatch: expected 3, got {count}"
    assert len(converted) == (0 if counted_first else count)
    if counted_first:
        with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected 3, got 2147483648$"):
            env.step_all(range(2**31))
    assert_twins_agree(env, twin, [1, 0, 1])


# Each call runs in a child process given a minute: converted element by element, these arrays of a few bytes
# would take hours or terabytes, and a regression then fails its case instead of hanging the suite. The child
# also shows that the refused call stepped no environment.
CHECKED_FIRST = """
import numpy as np
import _vesk_core as vc
env, twin = (vc.VecEnv(2, seed=3, env_id={env_id!r}) for _ in range(2))
space = env.action_space
valid = [1, 0] if space["type"] == "discrete" else np.full((2, space["shape"][0]), 0.5, np.float32)
try:
    env.step_all({actions})
except Exception as e:
    print(type(e).__name__, e)
print(all(env.step_all(valid)["obs"].tobytes() == twin.step_all(valid)["obs"].tobytes() for _ in range(3)))
"""
COUNTED = "RuntimeError Shape mismatch: expected 2, got 1099511627776"


@pytest.mark.parametrize(
    "env_id, actions, error",
    [
        ("CartPole", "np.broadcast_to(np.True_, (2**40,))", COUNTED),
        ("CartPole", "np.broadcast_to(np.int8(0), (2**40,))", COUNTED),
        ("CartPole", "np.broadcast_to(np.uint32(0), (2**40,))", COUNTED),
        ("CartPole", "np.broadcast_to(np.array(0, object), (2**40,))", COUNTED),
        ("HalfCheetah", "np.broadcast_to(np.float32(0), (2, 2**40))",
         "RuntimeError Invalid action: HalfCheetah expects a Continuous action with 6 elements"),
        ("Pendulum", "np.broadcast_to(np.float32(0), (2, 2**40))",
         "RuntimeError Invalid action: Pendulum expects a Continuous action with 1 element"),
        ("CartPole", "np.broadcast_to(np.float32(0), (2, 2**40))",
         "RuntimeError Invalid action: CartPole expects a Discrete action"),
    ],
    ids=["bool", "int8", "uint32", "object", "cheetah-rows", "pendulum-rows", "cartpole-rows"],
)
def test_arrays_are_counted_and_measured_before_any_element_converts(env_id, actions, error):
    code = textwrap.dedent(CHECKED_FIRST).format(env_id=env_id, actions=actions)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert out.stdout.splitlines() == [error, "True"], out.stderr


def interrupt_in_python(self):
    signal.raise_signal(signal.SIGINT)
    return 1


class IteratedInC(Indexed):
    """Indexed, iterated by a list iterator: no Python code runs between its items."""

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("form", [list, tuple, object_array, IteratedInC])
@pytest.mark.parametrize("where", ["python", "c"])
def test_ctrl_c_ends_the_conversion_of_actions(form, where):
    n = 4096  # several looks at pending signals
    env, twin = twins(n)

    class Interrupt:
        __index__ = interrupt_in_python if where == "python" else asks_for_sigint(1)

    with pytest.raises(KeyboardInterrupt):
        env.step_all(form([1] * 100 + [Interrupt()] + [1] * (n - 101)))
    assert_twins_agree(env, twin, [1, 0] * (n // 2))


@pytest.mark.parametrize("form", [list, object_array, IteratedInC])
@pytest.mark.parametrize("raised", [TimeoutError("from the handler"), TypeError("from the handler")],
                         ids=["TimeoutError", "TypeError"])
def test_a_signal_handlers_exception_during_the_conversion_of_actions_arrives_as_raised(form, raised):
    n = 4096
    env, twin = twins(n)

    class FromC:
        __index__ = asks_for_sigint(1)

    with sigint_handler_raising(raised), pytest.raises(type(raised)) as e:
        env.step_all(form([1] * 100 + [FromC()] + [1] * (n - 101)))
    assert e.value is raised
    assert_twins_agree(env, twin, [1, 0] * (n // 2))


def test_an_items_own_failure_still_falls_through_to_the_other_forms():
    env, twin = twins(4096)

    class Failing:
        def __index__(self):
            raise TimeoutError("from the item")

    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR)):
        env.step_all([1] * 100 + [Failing()] + [1] * 3995)
    assert_twins_agree(env, twin, [1, 0] * 2048)


@pytest.mark.parametrize("form", [Indexed, IteratedInC])
def test_ctrl_c_in_len_arrives_before_anything_steps(form):
    env, twin = twins(2)

    class Interrupting(form):
        def __len__(self):
            signal.raise_signal(signal.SIGINT)
            return 2

    with pytest.raises(KeyboardInterrupt):
        env.step_all(Interrupting([1, 0]))
    assert_twins_agree(env, twin, [1, 0])


@pytest.mark.parametrize("length, error", [
    (RuntimeError("from __len__"), RuntimeError), (TimeoutError("from a handler"), TimeoutError),
    (-1, ValueError), (2**63, OverflowError), (TypeError("no length"), None),
], ids=["RuntimeError", "TimeoutError", "negative", "oversized", "TypeError"])
def test_what_len_raises_arrives_before_anything_steps_but_a_type_error(length, error):
    env, twin = twins(2)

    class Claims(Indexed):
        def __len__(self):
            if isinstance(length, BaseException):
                raise length
            return length

    if error is None:  # no length: the items are counted as they convert
        assert_same_step(env.step_all(Claims([1, 0])), twin.step_all([1, 0]))
        return
    with pytest.raises(error) as e:
        env.step_all(Claims([1, 0]))
    assert not isinstance(length, BaseException) or e.value is length
    assert_twins_agree(env, twin, [1, 0])


def test_the_lowest_failing_index_is_reported():
    env, twin = twins(300)  # checked in chunks on the pool
    actions = np.zeros(300, np.uint32)
    actions[[299, 170, 129, 200]] = [9, 8, 7, 6]
    with pytest.raises(RuntimeError, match=r"^Invalid action: Action 7 is out of range"):
        env.step_all(actions)
    assert_twins_agree(env, twin, np.ones(300, np.uint32))


def test_continuous_batches_accept_rows_of_any_strides():
    n = 5
    base = np.random.default_rng(0).uniform(-2.0, 2.0, size=(n, 3)).astype(np.float32)
    column = np.ascontiguousarray(base[:, 1])
    misaligned = np.frombuffer(b"\x00" + column.tobytes(), np.float32, count=n, offset=1)
    forms = [column, column[:, None], base[:, 1:2], np.asfortranarray(base)[:, 1:2], base[::-1, 1:2][::-1],
             misaligned]
    batches = [vc.VecEnv(n, seed=2, env_id="Pendulum") for _ in forms]
    for _ in range(5):
        results = [b.step_all(f) for b, f in zip(batches, forms)]
        for r in results[1:]:
            assert_same_step(r, results[0])
        assert results[0]["obs"].shape == (n, 3)
    cheetahs = twins(4, "HalfCheetah")
    rows = np.random.default_rng(1).uniform(-1.0, 1.0, size=(6, 4)).astype(np.float32)
    for _ in range(5):
        assert_same_step(cheetahs[0].step_all(rows.T), cheetahs[1].step_all(np.ascontiguousarray(rows.T)))


def test_result_arrays():
    env = vc.VecEnv(64, seed=1)
    seen_end = False
    for actions in random_actions(64, 40):
        r = env.step_all(actions)
        obs = r["obs"]
        assert obs.dtype == np.float32 and obs.shape == (64, 4) and obs.flags.c_contiguous
        assert r["rewards"].dtype == np.float64 and r["rewards"].shape == (64,)
        for key in ("terminated", "truncated"):
            assert r[key].dtype == np.uint8 and r[key].shape == (64,)
            assert set(np.unique(r[key])) <= {0, 1}
        terminal = r["terminal_obs"]
        assert isinstance(terminal, list) and len(terminal) == 64
        ended = (r["terminated"] | r["truncated"]).astype(bool)
        assert [t is not None for t in terminal] == ended.tolist()
        views = [t for t in terminal if t is not None]
        for i, t in enumerate(views):
            assert t.shape == (4,) and t.dtype == np.float32
            assert not np.shares_memory(t, obs)
            assert not any(np.shares_memory(t, u) for u in views[i + 1:])
        # an ended environment continues from a fresh episode
        assert np.all(np.abs(obs[ended]) < 0.05)
        seen_end = seen_end or bool(views)
    assert seen_end


def test_results_outlive_later_calls():
    env = vc.VecEnv(2048, seed=4)  # result blocks large enough to be reused by later calls
    kept = []
    for k, actions in enumerate(random_actions(2048, 30)):
        r = env.step_all(np.array(actions, np.uint32))
        if k % 7 == 0:
            terminal = {i: t for i, t in enumerate(r["terminal_obs"]) if t is not None}
            copies = ({key: r[key].copy() for key in ("obs", "rewards", "terminated", "truncated")},
                      {i: t.copy() for i, t in terminal.items()})
            kept.append(({key: r[key] for key in ("obs", "rewards", "terminated", "truncated")}, terminal, copies))
        del r
        gc.collect()
    for arrays, terminal, (array_copies, terminal_copies) in kept:
        for key, a in arrays.items():
            np.testing.assert_array_equal(a, array_copies[key])
        for i, t in terminal.items():
            np.testing.assert_array_equal(t, terminal_copies[i])


def test_reset_all():
    env = vc.VecEnv(4, seed=9)
    first = env.reset_all(seed=5)
    assert first.dtype == np.float32 and first.shape == (4, 4)
    np.testing.assert_array_equal(env.reset_all(5), first)
    assert not np.array_equal(env.reset_all(), first)  # the generators continue
    want = np.array([Reference(derive_env_seed(5, i)).obs() for i in range(4)])
    np.testing.assert_array_equal(first, want)

    # reset_all(seed=s) on a batch built with seed s restores the state right after construction
    fresh = vc.VecEnv(4, seed=9)
    env.step_all([1, 1, 0, 0])
    env.reset_all(seed=9)
    for actions in random_actions(4, 30):
        assert_same_step(env.step_all(actions), fresh.step_all(actions))

    assert vc.VecEnv(3, env_id="Pendulum").reset_all(1).shape == (3, 3)
    assert vc.VecEnv(2, env_id="HalfCheetah").reset_all().shape == (2, 17)
    with pytest.raises(OverflowError):
        env.reset_all(-1)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        env.reset_all("5")


def test_conversion_cannot_reenter_the_batch():
    env, twin = twins()
    seen = []

    class Reentrant:
        def __init__(self, call):
            self.call = call

        def __index__(self):
            try:
                self.call()
            except RuntimeError as e:
                seen.append(str(e))
            return 1

    calls = [lambda: env.step_all([0, 0, 0]), lambda: env.reset_all(), lambda: env.num_envs(),
             lambda: env.action_space]
    got = env.step_all([Reentrant(c) for c in calls[:3]])
    env.step_all([Reentrant(calls[3]), 1, 1])
    assert seen == ["Already borrowed", "Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    assert_same_step(got, twin.step_all([1, 1, 1]))
    twin.step_all([1, 1, 1])
    assert_twins_agree(env, twin, [0, 1, 0])


def test_batches_stepped_from_several_threads_match_sequential_runs():
    plans = [(300, seed, random_actions(300, 25, seed)) for seed in range(4)]

    def run(n, seed, actions):
        env = vc.VecEnv(n, seed=seed)
        return [env.step_all(np.array(a, np.uint32)) for a in actions]

    want = [run(*plan) for plan in plans]
    got, errors = [None] * len(plans), []

    def worker(k):
        try:
            got[k] = run(*plans[k])
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(plans))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for g, w in zip(got, want):
        for a, b in zip(g, w):
            assert_same_step(a, b)
