# Saved state: every saved class, restored each way (pickle at every protocol, copies, load_state_dict, a file
# written by numpy.savez and read with allow_pickle=False, another interpreter), goes on with the same bits as
# the object it came from; every key of its state matters; copies are independent; and hostile states are
# refused, naming the key, with the object left as it was.
#
# One row of CASES per class: `make` builds an object with some history, `drive` makes the calls whose results
# must match bit for bit afterwards (it may change the object: each way restores into a fresh copy) and returns
# a list of their results (arrays, numbers, tuples or dicts of them). `hostile` lists the class's own refusals
# beyond the generic ones (missing, extra, wrong dtype or shape, another class, a newer version): each is
# (label, function from a state dict to a bad state dict, exception type, text the message holds). `empty_ok`
# names the keys that may legitimately be empty.
import copy
import dataclasses
import io
import os
import pickle
import subprocess
import sys
from typing import Any, Callable

import numpy as np
import pytest

import _vesk_core as vc

PROTOCOLS = [2, 3, 4, 5]


@dataclasses.dataclass
class Case:
    make: Callable[[], Any]
    drive: Callable[[Any], list]
    hostile: list = dataclasses.field(default_factory=list)
    empty_ok: tuple = ()  # keys whose value may be empty (a text that may be "")


def digest(results):
    """The results as nested tuples of bytes, compared exactly (NaN payloads and -0.0 included)."""
    if isinstance(results, dict):
        return tuple((k, digest(v)) for k, v in sorted(results.items()))
    if isinstance(results, (list, tuple)):
        return tuple(digest(r) for r in results)
    if isinstance(results, np.ndarray):
        return (str(results.dtype), results.shape, results.tobytes())
    if isinstance(results, float):
        return np.float64(results).tobytes()
    return results


def replaced(state, key, value):
    out = dict(state)
    out[key] = value
    return out


# ---- ReplayBuffer ----

def rows(n, obs_dim, act_dim, start=0):
    i = np.arange(start, start + n, dtype=np.float32)
    obs = (i[:, None] * 0.5 + np.arange(obs_dim, dtype=np.float32)).ravel()
    acts = (i[:, None] * -0.25 + np.arange(act_dim, dtype=np.float32)).ravel()
    flags = (np.arange(start, start + n) % 3 == 0).astype(np.uint8)
    return obs, obs + 100, acts, i * 0.125, flags, 1 - flags


def make_replay():
    b = vc.ReplayBuffer(12, 3, 2)
    lp = b.register_column("log_prob", 1)
    b.register_column("value", 2)
    b.push_batch(*rows(17, 3, 2))  # wrapped: the ring position is not 0
    b.push_extra(lp, np.array([7.5], np.float32))
    return b


def drive_ring(b, obs_dim=3, act_dim=2):
    out = [b.sample(len(b), seed) for seed in range(4)] + [b.sample_recent(4, 5, 2)]
    b.push_batch(*rows(3, obs_dim, act_dim, start=1000))
    out += [b.sample(len(b), seed) for seed in range(4)]
    out.append(len(b))
    return out


REPLAY_HOSTILE = [
    ("position past capacity", lambda s: replaced(s, "pos", np.array(12, np.uint64)), ValueError, "'pos'"),
    ("rows past capacity", lambda s: {**s, **{k: np.concatenate([s[k], s[k][:1]])
                                                for k in ("obs", "next_obs", "actions", "rewards", "terminated",
                                                          "truncated", "column0.values", "column1.values")}},
     ValueError, "more than the capacity"),
    ("flag not 0 or 1", lambda s: replaced(s, "terminated", s["terminated"] + 2), ValueError, "'terminated'"),
    ("column of a reserved name", lambda s: replaced(s, "column1.name", np.frombuffer(b"obs", np.uint8)),
     ValueError, "'column1.name'"),
    ("rows of two lengths", lambda s: replaced(s, "obs", s["obs"][:-1]), ValueError, "'obs'"),
]

CASES = {
    "ReplayBuffer": Case(make_replay, drive_ring, REPLAY_HOSTILE, empty_ok=("column0.name", "column1.name")),
}

NAMES = sorted(CASES)


# ---- the ways back ----

def by_pickle(protocol):
    return lambda o: pickle.loads(pickle.dumps(o, protocol=protocol))


def by_load_state_dict(o):
    fresh = CASES[type(o).__name__].make()
    fresh.load_state_dict(o.state_dict())
    return fresh


def by_file(o):
    f = io.BytesIO()
    np.savez(f, **o.state_dict())
    f.seek(0)
    with np.load(f, allow_pickle=False) as z:
        state = dict(z)
    fresh = CASES[type(o).__name__].make()
    fresh.load_state_dict(state)
    return fresh


WAYS = {f"pickle{p}": by_pickle(p) for p in PROTOCOLS}
WAYS.update(copy=copy.copy, deepcopy=copy.deepcopy, load_state_dict=by_load_state_dict, file=by_file,
            restore=lambda o: vc._restore(o.state_dict()))


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("name", NAMES)
def test_restored_objects_go_on_with_the_same_bits(name, way):
    case = CASES[name]
    original = case.make()
    restored = WAYS[way](original)
    assert type(restored) is type(original)
    assert digest(case.drive(restored)) == digest(case.drive(original))


def state_digest(o):
    return digest(o.state_dict())


@pytest.mark.parametrize("name", NAMES)
def test_copies_are_independent(name):
    case = CASES[name]
    original = case.make()
    before = state_digest(original)
    for way in (copy.copy, copy.deepcopy, by_pickle(5)):
        c = way(original)
        case.drive(c)
        assert state_digest(original) == before
        case.drive(original)
        original = case.make()
    # The arrays of a state are the caller's: writing into them changes no object.
    s = original.state_dict()
    for v in s.values():
        v[...] = 0
    assert state_digest(original) == before


def perturbed(v):
    """The array with its first element changed (an integer by one, a float by one half, a flag flipped)."""
    out = v.copy()
    flat = out.reshape(-1)
    if flat.size == 0:
        return None
    if out.dtype == np.uint8:
        flat[0] ^= 1
    elif np.issubdtype(out.dtype, np.integer):
        flat[0] += 1
    else:
        flat[0] += 0.5
    return out


@pytest.mark.parametrize("name", NAMES)
def test_every_key_of_a_state_matters(name):
    # Each key changed in turn: the state is refused, or the object rebuilt from it goes on differently.
    case = CASES[name]
    state = case.make().state_dict()
    expected = digest(case.drive(vc._restore(state)))
    unused = []
    for key, value in state.items():
        changed = perturbed(value)
        if changed is None:
            continue
        try:
            o = vc._restore(replaced(state, key, changed))
        except (ValueError, TypeError):
            continue
        if digest(case.drive(o)) == expected:
            unused.append(key)
    assert unused == []


CHILD = """
import pickle, sys
import _vesk_core
obj = pickle.loads(sys.stdin.buffer.read())
_vesk_core.set_num_threads(1)
sys.path.insert(0, sys.argv[1])
import test_checkpoint as t
sys.stdout.buffer.write(pickle.dumps(t.digest(t.CASES[sys.argv[2]].drive(obj))))
"""


@pytest.mark.parametrize("name", NAMES)
def test_a_pickle_goes_on_with_the_same_bits_in_another_interpreter(name):
    # The child unpickles with nothing but _vesk_core imported, and runs on one thread where this one runs on all.
    case = CASES[name]
    o = case.make()
    data = pickle.dumps(o, protocol=5)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), name], input=data, env=env,
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()
    assert pickle.loads(out.stdout) == digest(case.drive(o))


# ---- hostile states ----

def generic_hostile(state, empty_ok):
    """Refusals every class shares, one per key where they apply."""
    yield "not a mapping", list(state.items()), TypeError, "mapping"
    yield "a key that is no str", {**state, 1: np.zeros(1)}, TypeError, "str"
    yield "a value that is no array", replaced(state, "__version__", 1), TypeError, "'__version__'"
    yield "an extra key", replaced(state, "extra", np.zeros(1)), ValueError, "'extra'"
    yield "another class", replaced(state, "__class__", np.frombuffer(b"Other", np.uint8)), ValueError, "'__class__'"
    yield "a newer version", replaced(state, "__version__", state["__version__"] + np.ones((), np.int64)), ValueError, \
        "'__version__'"
    yield "version 0", replaced(state, "__version__", np.zeros((), np.int64)), ValueError, "'__version__'"
    for key, v in state.items():
        yield f"{key} missing", {k: x for k, x in state.items() if k != key}, ValueError, f"'{key}'"
        other = np.int32 if v.dtype != np.int32 else np.int64
        yield f"{key} of another dtype", replaced(state, key, v.astype(other)), TypeError, f"'{key}'"
        yield f"{key} with a dimension more", replaced(state, key, v[..., None]), ValueError, f"'{key}'"
        if v.dtype.itemsize > 1:
            yield f"{key} byte-swapped", replaced(state, key, v.astype(v.dtype.newbyteorder())), TypeError, f"'{key}'"
        if v.size and key not in empty_ok:
            # An empty row array may be refused through another key that no longer fits it.
            empty = v[:0] if v.ndim else np.zeros(0, v.dtype)
            yield f"{key} empty", replaced(state, key, empty), ValueError, "state "


def hostile_cases():
    for name in NAMES:
        state = CASES[name].make().state_dict()
        for label, bad, exc, text in generic_hostile(state, CASES[name].empty_ok):
            yield pytest.param(name, bad, exc, text, id=f"{name}-{label}")
        for label, fn, exc, text in CASES[name].hostile:
            yield pytest.param(name, fn(state), exc, text, id=f"{name}-{label}")


@pytest.mark.parametrize("name, bad, exc, text", list(hostile_cases()))
def test_hostile_states_are_refused_and_change_nothing(name, bad, exc, text):
    o = CASES[name].make()
    before = state_digest(o)
    with pytest.raises(exc) as info:
        o.load_state_dict(bad)
    assert text in str(info.value)
    assert state_digest(o) == before
    with pytest.raises(exc):
        vc._restore(bad)
    assert state_digest(o) == before


def test_a_state_of_another_configuration_is_refused_naming_the_key():
    o = vc.ReplayBuffer(12, 3, 3)
    with pytest.raises(ValueError, match="'act_dim' is 2 where this ReplayBuffer has 3"):
        o.load_state_dict(make_replay().state_dict())
    assert len(o) == 0


def test_a_state_is_plain_numbers_and_names_its_class():
    s = make_replay().state_dict()
    assert all(type(v) is np.ndarray and v.dtype.kind in "uif" for v in s.values())
    assert bytes(s["__class__"]) == b"ReplayBuffer" and s["__version__"].dtype == np.int64
    assert s["__version__"].shape == ()


@pytest.mark.parametrize("cls", ["Pipeline", "PolicyCollector"])
def test_objects_that_hold_threads_refuse_pickles_and_copies_saying_what_to_keep(cls):
    o = vc.Pipeline(2) if cls == "Pipeline" else vc.PolicyCollector("CartPole-v1", 2, 4, 2, 8)
    try:
        for f in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match=f"a {cls} cannot be pickled or copied: .*(running|thread).*weights"):
                f(o)
    finally:
        if cls == "PolicyCollector":
            o.stop()


class Pickleable:
    def step(self, action):
        return (np.zeros(2, np.float32), 1.0, False, False, {})

    def reset(self, seed=None):
        return (np.zeros(2, np.float32), {})


def test_a_gym_env_pickles_as_its_environment_does():
    g = vc.GymEnv(Pickleable())
    for way in [by_pickle(p) for p in PROTOCOLS] + [copy.copy, copy.deepcopy]:
        assert type(way(g)) is vc.GymEnv
    import threading
    with pytest.raises(TypeError, match="lock"):
        pickle.dumps(vc.GymEnv(threading.Lock()))
