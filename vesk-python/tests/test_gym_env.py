# GymEnv: the adapter around a Python environment object of the Gymnasium protocol.
import collections
import gc
import sys
import threading
import weakref

import numpy as np
import pytest

import _vesk_core as vc

OBS = np.arange(4, dtype=np.float32)


class ProtocolEnv:
    """A minimal environment of the protocol: returns what it is told to and records every call."""

    def __init__(self, step_result=(OBS, 1.0, False, False, {}), reset_result=(OBS, {})):
        self.step_result, self.reset_result = step_result, reset_result
        self.calls = []

    def step(self, *args, **kwargs):
        self.calls.append(("step", args, kwargs))
        return self.step_result

    def reset(self, *args, **kwargs):
        self.calls.append(("reset", args, kwargs))
        return self.reset_result


def test_class_facts():
    cls = vc.GymEnv
    assert cls.__text_signature__ == "(env)"
    assert cls.__doc__ == ("Python-facing wrapper for a Gymnasium environment.\n\n"
                           "This allows Python gymnasium.Env objects to be used from native code "
                           "(stepped sequentially due to GIL constraints).")
    assert cls.__module__ == "builtins"
    assert cls.step.__text_signature__ == "($self, action)" and cls.step.__doc__ is None
    assert cls.reset.__text_signature__ == "($self, seed=None)" and cls.reset.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        vc.GymEnv()


Pair = collections.namedtuple("Pair", "obs reward terminated truncated info")


@pytest.mark.parametrize("result, reward, terminated, truncated", [
    ((OBS, 1, True, False, {}), 1.0, True, False),
    ((OBS, 0.5, np.bool_(True), np.bool_(False), {}), 0.5, True, False),
    ((OBS, np.float32(0.25), False, True), 0.25, False, True),  # four items: no info needed
    ((OBS, np.int64(-3), False, False, {}, "more"), -3.0, False, False),
    (Pair(OBS, 2.5, True, True, None), 2.5, True, True),  # a tuple subclass
])
def test_step_returns_the_dict_of_the_native_environments(result, reward, terminated, truncated):
    env = ProtocolEnv(step_result=result)
    action = object()
    out = vc.GymEnv(env).step(action)
    assert list(out) == ["obs", "reward", "terminated", "truncated"]
    assert out["obs"] is OBS
    assert type(out["reward"]) is float and out["reward"] == reward
    assert out["terminated"] is terminated and out["truncated"] is truncated
    assert env.calls == [("step", (action,), {})]


@pytest.mark.parametrize("result, exc, text", [
    ((OBS, 0.5, 1, 0, {}), TypeError, "^'int' object cannot be converted to 'PyBool'$"),
    ((OBS, 0.5, True, 0.0, {}), TypeError, "^'float' object cannot be converted to 'PyBool'$"),
    ((OBS, 0.5, True, np.array(True), {}), TypeError, "^'ndarray' object cannot be converted to 'PyBool'$"),
    ((OBS, 0.5, True), IndexError, "^tuple index out of range$"),
    ((), IndexError, "^tuple index out of range$"),
    ([OBS, 0.5, True, False, {}], TypeError, "^'list' object cannot be converted to 'PyTuple'$"),
    (OBS, TypeError, "^'ndarray' object cannot be converted to 'PyTuple'$"),
    ((OBS, "0.5", True, False, {}), TypeError, "must be real number, not str"),
    ((OBS, None, True, False, {}), TypeError, "must be real number, not NoneType"),
])
def test_step_refuses_malformed_results(result, exc, text):
    with pytest.raises(exc, match=text):
        vc.GymEnv(ProtocolEnv(step_result=result)).step(0)


def test_numpy_bool_look_alikes_go_through_their_truth_conversion():
    # Recognised by module and type name; the conversion must exist and give a bool.
    no_truth = type("bool_", (), {"__module__": "numpy"})()
    false_one = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: False})()
    with pytest.raises(TypeError, match="^object of type 'bool_' does not define a '__bool__' conversion$"):
        vc.GymEnv(ProtocolEnv(step_result=(OBS, 0.0, no_truth, False))).step(0)
    assert vc.GymEnv(ProtocolEnv(step_result=(OBS, 0.0, True, false_one))).step(0)["truncated"] is False
    elsewhere = type("bool_", (), {"__module__": "mylib", "__bool__": lambda self: True})()
    with pytest.raises(TypeError, match="^'bool_' object cannot be converted to 'PyBool'$"):
        vc.GymEnv(ProtocolEnv(step_result=(OBS, 0.0, elsewhere, False))).step(0)


@pytest.mark.parametrize("looked_up", ["__module__", "__bool__"])
def test_ctrl_c_while_a_look_alikes_type_is_looked_up_arrives_as_raised(looked_up):
    raised = KeyboardInterrupt()

    class Interrupting(type):
        def __getattribute__(cls, name):
            if name == looked_up:
                raise raised
            return super().__getattribute__(name)

    look_alike = Interrupting("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})()
    with pytest.raises(KeyboardInterrupt) as e:
        vc.GymEnv(ProtocolEnv(step_result=(OBS, 0.0, look_alike, False))).step(0)
    assert e.value is raised


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, {}),
    ((None,), {}, {}),
    ((), {"seed": None}, {}),
    ((7,), {}, {"seed": 7}),
    ((), {"seed": 2**64 - 1}, {"seed": 2**64 - 1}),
    ((np.uint32(5),), {}, {"seed": 5}),
])
def test_reset_passes_the_seed_as_a_keyword_only_when_given(args, kwargs, expected):
    env = ProtocolEnv()
    assert vc.GymEnv(env).reset(*args, **kwargs) is OBS
    assert env.calls == [("reset", (), expected)]
    assert all(type(v) is int for v in env.calls[0][2].values())


@pytest.mark.parametrize("seed, exc, text", [
    (-1, OverflowError, ""),
    (2**64, OverflowError, ""),
    (1.5, TypeError, "^argument 'seed': "),
    ("7", TypeError, "^argument 'seed': "),
])
def test_reset_refuses_bad_seeds_before_calling_the_environment(seed, exc, text):
    env = ProtocolEnv()
    with pytest.raises(exc, match=text):
        vc.GymEnv(env).reset(seed)
    assert env.calls == []


@pytest.mark.parametrize("result, exc, text", [
    (OBS, TypeError, "^'ndarray' object cannot be converted to 'PyTuple'$"),
    ((), IndexError, "^tuple index out of range$"),
])
def test_reset_refuses_malformed_results(result, exc, text):
    with pytest.raises(exc, match=text):
        vc.GymEnv(ProtocolEnv(reset_result=result)).reset()


def test_any_object_is_wrapped_and_its_exceptions_pass_unchanged():
    env = vc.GymEnv(42)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'step'"):
        env.step(0)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'reset'"):
        env.reset()

    class Failing:
        error = KeyError("boom")

        def step(self, action):
            raise self.error

    with pytest.raises(KeyError) as info:
        vc.GymEnv(Failing()).step(0)
    assert info.value is Failing.error


def test_the_wrapped_object_lives_exactly_as_long_as_the_adapter():
    env = ProtocolEnv()
    before = sys.getrefcount(env)
    adapter = vc.GymEnv(env=env)
    assert sys.getrefcount(env) == before + 1
    for _ in range(3):
        adapter.step(0)
        adapter.reset(seed=1)
    assert sys.getrefcount(env) == before + 1
    alive = weakref.ref(env)
    del env
    assert alive() is not None
    del adapter
    assert alive() is None


class KeepsItsWrapper:
    """An environment that refers back to its adapter, closing a reference cycle."""

    def __init__(self):
        self.wrapper = vc.GymEnv(self)

    def reset(self, seed=None):
        return OBS, {}


class FinalisedWithItsWrapper(KeepsItsWrapper):
    resets = []

    def __del__(self):
        # Finalisers run before the collector breaks the cycle: the adapter still works here.
        self.resets.append(self.wrapper.reset())


@pytest.mark.parametrize("env_type", [KeepsItsWrapper, FinalisedWithItsWrapper])
def test_reference_cycles_through_the_adapter_are_collected(env_type):
    assert gc.is_tracked(vc.GymEnv(1))
    env = env_type()
    assert gc.is_tracked(env.wrapper)
    assert gc.get_referents(env.wrapper) == [vc.GymEnv, env]
    alive = weakref.ref(env)
    del env
    gc.collect()
    assert alive() is None
    if env_type is FinalisedWithItsWrapper:
        assert env_type.resets.pop() is OBS


def test_steps_from_several_threads_share_one_adapter():
    class Counting:
        def __init__(self):
            self.n = 0

        def step(self, action):
            self.n += 1
            return (action, float(action), action % 2 == 0, False)

    env = Counting()
    adapter = vc.GymEnv(env)
    results = [[] for _ in range(4)]

    def work(k):
        for i in range(200):
            results[k].append(adapter.step(k * 1000 + i))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert env.n == 800
    for k, rs in enumerate(results):
        assert [r["obs"] for r in rs] == [k * 1000 + i for i in range(200)]
        assert all(r["reward"] == r["obs"] and r["terminated"] is (r["obs"] % 2 == 0) for r in rs)
