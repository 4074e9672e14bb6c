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
# names the keys that may legitimately be empty; `copies` is False for a class that refuses pickles and copies.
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
    copies: bool = True  # False: pickles and copies are refused with TypeError, state_dict is the way
    unread: tuple = ()  # keys that no method reads back (a later reader's), checked by state equality alone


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

# ---- PrioritizedReplayBuffer ----

def make_prioritized():
    b = vc.PrioritizedReplayBuffer(12, 3, 2, alpha=0.7, beta=0.5)
    obs, next_obs, acts, rewards, term, trunc = rows(17, 3, 2)
    for i in range(17):
        b.push(obs[3 * i:3 * i + 3], acts[2 * i:2 * i + 2], float(rewards[i]), bool(term[i]), bool(trunc[i]),
               next_obs[3 * i:3 * i + 3], priority=0.25 + 0.5 * i)
    b.update_priorities(np.array([3, 5, 7], np.uint64), np.array([9.0, 0.125, 2.0]))
    return b


def drive_prioritized(b):
    out = [b.sample(len(b), seed) for seed in range(4)]
    b.push(np.ones(3, np.float32), np.ones(2, np.float32), 1.0, False, True, priority=30.0)
    b.update_priorities(np.array([1], np.uint64), np.array([0.5]))
    return out + [b.sample(len(b), seed) for seed in range(4)]


def with_priority(value):
    def bad(s):
        p = s["priorities"].copy()
        p[2] = value
        return replaced(s, "priorities", p)
    return bad


PRIORITIZED_HOSTILE = [
    ("NaN priority", with_priority(np.nan), ValueError, "'priorities'"),
    ("negative priority", with_priority(-1.0), ValueError, "'priorities'"),
    ("NaN beta", lambda s: replaced(s, "beta", np.array(np.nan)), ValueError, "'beta'"),
    ("position past capacity", lambda s: replaced(s, "pos", np.array(12, np.uint64)), ValueError, "'pos'"),
]


# ---- EpisodeTracker, SequenceReplayBuffer, HERBuffer ----

def track(t, first, n, capacity=10):
    for i in range(first, first + n):
        t.invalidate_overwritten(i % capacity, 1)
        t.notify_push(i % capacity, i % 4 == 3)


def make_tracker():
    t = vc.EpisodeTracker(10)
    track(t, 0, 23)
    return t


def drive_tracker(t):
    out = [t.sample_windows(8, 2, seed) for seed in range(3)] + [t.num_complete_episodes()]
    track(t, 23, 6)
    return out + [t.sample_windows(8, 1, seed) for seed in range(3)] + [t.num_complete_episodes()]


TRACKER_HOSTILE = [
    ("span start past the ring", lambda s: replaced(s, "starts", s["starts"] + np.uint64(10)), ValueError, "'starts'"),
    ("span of length 0", lambda s: replaced(s, "lengths", s["lengths"] * 0), ValueError, "'lengths'"),
    ("span longer than the ring", lambda s: replaced(s, "lengths", s["lengths"] + np.uint64(10)), ValueError, "'lengths'"),
    ("open span longer than the ring", lambda s: replaced(s, "current_len", np.array(11, np.uint64)), ValueError,
     "'current_len'"),
    ("open span past the ring", lambda s: replaced(s, "current_start", np.array(10, np.uint64)), ValueError,
     "'current_start'"),
    ("ring of capacity 0", lambda s: replaced(s, "ring_capacity", np.array(0, np.uint64)), ValueError,
     "'ring_capacity'"),
]


def push_episodes(b, first, n, obs_dim, act_dim, every=5):
    obs, next_obs, acts, rewards, _, trunc = rows(n, obs_dim, act_dim, start=first)
    for k, i in enumerate(range(first, first + n)):
        b.push(obs[obs_dim * k:obs_dim * (k + 1)], next_obs[obs_dim * k:obs_dim * (k + 1)],
               acts[act_dim * k:act_dim * (k + 1)], float(rewards[k]), i % every == every - 1, bool(trunc[k]) and
               i % 7 == 0)


def make_sequence():
    b = vc.SequenceReplayBuffer(16, 3, 2)
    push_episodes(b, 0, 37, 3, 2)
    return b


def drive_sequence(b):
    out = [b.sample_sequences(6, 3, seed) for seed in range(3)] + [b.sample(len(b), 1), b.num_complete_episodes()]
    push_episodes(b, 37, 7, 3, 2)
    return out + [b.sample_sequences(6, 2, seed) for seed in range(3)] + [b.sample(len(b), 2)]


def make_her():
    b = vc.HERBuffer(16, 4, 2, 1, 1, 2, strategy="future", k=3, goal_tolerance=0.25)
    push_episodes(b, 0, 37, 4, 2, every=6)
    return b


def drive_her(b):
    out = [b.sample(len(b), 0.5, seed) for seed in range(4)] + [b.num_complete_episodes()]
    push_episodes(b, 37, 7, 4, 2, every=6)
    return out + [b.sample(len(b), 0.75, seed) for seed in range(4)]


TRACKED_HOSTILE = [
    ("open span not ending at the write position",
     lambda s: replaced(s, "episodes.current_start", (s["episodes.current_start"] + np.uint64(1)) % np.uint64(16)), ValueError,
     "'episodes.current_start'"),
    ("span start past the ring", lambda s: replaced(s, "episodes.starts", s["episodes.starts"] + np.uint64(16)), ValueError,
     "'episodes.starts'"),
]

# ---- VarLenStore, ExperienceTable, OfflineDatasetBuffer ----

def make_varlen():
    s = vc.VarLenStore()
    for n in (3, 0, 5, 1):
        s.push(np.arange(n, dtype=np.uint32) * np.uint32(7) + np.uint32(n))
    return s


def drive_varlen(s):
    out = [s.num_sequences(), s.total_elements()] + [s.get(i) for i in range(s.num_sequences())]
    s.push(np.array([9, 8], np.uint32))
    return out + [s.get(s.num_sequences() - 1), s.total_elements()]


VARLEN_HOSTILE = [
    ("offsets past the data", lambda s: replaced(s, "offsets", s["offsets"] + np.uint64(1)), ValueError, "'offsets'"),
    ("offsets decreasing", lambda s: replaced(s, "offsets", s["offsets"][::-1].copy()), ValueError, "'offsets'"),
]


def make_table():
    t = vc.ExperienceTable(3, 2)
    obs, next_obs, acts, rewards, term, trunc = rows(7, 3, 2)
    for i in range(7):
        t.push(obs[3 * i:3 * i + 3], acts[2 * i:2 * i + 2], float(rewards[i]), bool(term[i]), bool(trunc[i]),
               next_obs[3 * i:3 * i + 3])
    return t


def drive_table(t):
    # Only observations and rewards can be read back; the other columns are kept for a later reader.
    out = [t.observations(), t.rewards(), len(t)]
    t.push(np.ones(3, np.float32), np.ones(2, np.float32), 2.0, False, False)
    return out + [t.observations(), t.rewards()]


def make_offline():
    obs, next_obs, acts, rewards, term, trunc = rows(23, 3, 2)
    return vc.OfflineDatasetBuffer(obs, next_obs, acts, rewards, term, trunc, normalize=True)


def drive_offline(d):
    return [d.sample(16, 1), d.sample_trajectories(4, 3, 2), d.n_episodes(), d.stats()]


FLAG_HOSTILE = [("flag not 0 or 1", lambda s: replaced(s, "truncated", s["truncated"] + np.uint8(2)), ValueError,
                 "'truncated'")]


# ---- MmapReplayBuffer: its spill file is its own, so it pickles and copies nothing ----

import atexit  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import tempfile  # noqa: E402

COLD_DIR = tempfile.mkdtemp(prefix="vesk-ckpt-")
atexit.register(shutil.rmtree, COLD_DIR, True)
_cold_files = iter(range(10**9))


def make_mmap():
    b = vc.MmapReplayBuffer(6, 16, 3, 2, os.path.join(COLD_DIR, f"cold{next(_cold_files)}"))
    obs, next_obs, acts, rewards, term, trunc = rows(13, 3, 2)
    b.push_batch(obs, next_obs, acts, rewards, term.astype(np.float32), trunc.astype(np.float32))
    return b


def drive_mmap(b):
    out = [b.sample(len(b), seed) for seed in range(4)]
    obs, next_obs, acts, rewards, term, trunc = rows(9, 3, 2, start=500)
    b.push_batch(obs, next_obs, acts, rewards, term.astype(np.float32), trunc.astype(np.float32))
    return out + [b.sample(len(b), seed) for seed in range(4)] + [len(b)]


MMAP_HOSTILE = [
    ("cold rows past the cold capacity", lambda s: {**s, **{f"cold.{k}": np.concatenate([s[f"cold.{k}"]] * 2)
                                                            for k in ("obs", "next_obs", "actions", "rewards",
                                                                      "terminated", "truncated")}},
     ValueError, "more than the cold capacity"),
    ("cold position unreachable", lambda s: replaced(s, "cold.pos", np.array(3, np.uint64)), ValueError,
     "'cold.pos'"),
    ("hot position past capacity", lambda s: replaced(s, "hot.pos", np.array(6, np.uint64)), ValueError,
     "'hot.pos'"),
]

CASES = {
    "ReplayBuffer": Case(make_replay, drive_ring, REPLAY_HOSTILE, empty_ok=("column0.name", "column1.name")),
    "PrioritizedReplayBuffer": Case(make_prioritized, drive_prioritized, PRIORITIZED_HOSTILE),
    "EpisodeTracker": Case(make_tracker, drive_tracker, TRACKER_HOSTILE),
    "SequenceReplayBuffer": Case(make_sequence, drive_sequence, TRACKED_HOSTILE),
    "HERBuffer": Case(make_her, drive_her, TRACKED_HOSTILE + [
        ("unknown strategy", lambda s: replaced(s, "strategy", np.frombuffer(b"best", np.uint8)), ValueError,
         "'strategy'")]),
    "VarLenStore": Case(make_varlen, drive_varlen, VARLEN_HOSTILE, empty_ok=("data",)),
    "ExperienceTable": Case(make_table, drive_table, FLAG_HOSTILE,
                            unread=("next_obs", "actions", "terminated", "truncated")),
    "OfflineDatasetBuffer": Case(make_offline, drive_offline, FLAG_HOSTILE),
    "MmapReplayBuffer": Case(make_mmap, drive_mmap, MMAP_HOSTILE, copies=False),
}


# ---- statistics and the change detector ----

SAMPLES = np.array([0.5, -1.25, 3.0, 2.5, -0.75, 1.0, 4.5, -2.0])


def make_running_stats():
    s = vc.RunningStats()
    s.batch_update(SAMPLES)
    return s


def drive_stats(s):
    out = [s.mean(), s.var(), s.normalize(1.5), s.count()]
    s.batch_update(SAMPLES[::-1] * 3)
    return out + [s.mean(), s.var(), s.std(), s.count()]


def make_running_stats_vec():
    s = vc.RunningStatsVec(3)
    s.batch_update(np.concatenate([SAMPLES, SAMPLES[:1]]), 3)
    return s


def drive_stats_vec(s):
    out = [s.mean(), s.var(), s.normalize(np.array([1.0, 2.0, 3.0])), s.count()]
    s.batch_update(SAMPLES[:6] * -2, 2)
    return out + [s.mean(), s.var(), s.normalize_batch(SAMPLES[:6], 2), s.count()]


def make_ema():
    s = vc.EmaRunningStats(0.125)
    s.batch_update(SAMPLES)
    return s


def drive_ema(s):
    out = [s.mean, s.var, s.normalize(1.5), s.count]
    s.batch_update(SAMPLES * 2)
    return out + [s.mean, s.var, s.count]


def make_cusum():
    # In the middle of its burn-in, where the burn-in sum still counts.
    d = vc.CusumDetector.with_burnin(6, 0.25, 2.0)
    d.batch_update(SAMPLES[:3])
    return d


def drive_cusum(d):
    out = [d.mu_0, d.s_pos, d.s_neg, d.count, d.alarm_count, d.is_ready]
    out += [d.update(x) for x in np.concatenate([SAMPLES, SAMPLES * 2, -SAMPLES])]
    return out + [d.mu_0, d.s_pos, d.s_neg, d.count, d.alarm_count, d.is_ready]


def with_first(key, value):
    def bad(s):
        v = s[key].copy()
        v.reshape(-1)[0] = value
        return replaced(s, key, v)
    return bad


STATS_HOSTILE = [
    ("negative m2", with_first("m2", -1.0), ValueError, "'m2'"),
    ("moments without samples", with_first("count", 0), ValueError, "'count'"),
]
EMA_HOSTILE = [
    ("negative variance", with_first("var", -1.0), ValueError, "'var'"),
    ("moments without samples", with_first("count", 0), ValueError, "'count'"),
    ("rate past 1", with_first("alpha", 1.5), ValueError, "'alpha'"),
]
CUSUM_HOSTILE = [
    ("negative sum", with_first("s_pos", -1.0), ValueError, "'s_pos'"),
    ("NaN sum", with_first("s_neg", np.nan), ValueError, "'s_neg'"),
    ("negative allowance", with_first("delta", -1.0), ValueError, "'delta'"),
    ("threshold of 0", with_first("h", 0.0), ValueError, "'h'"),
]


# ---- environments ----

def make_cartpole():
    c = vc.CartPole(3)
    for a in (1, 0, 0, 1, 1):
        c.step(a)
    return c


def drive_cartpole(c):
    # Episodes end and restart from the generator; an ended episode refuses the step.
    out = [c.render()]
    for t in range(60):
        try:
            r = c.step(t % 3 % 2)
        except RuntimeError as e:
            out.append(str(e))
            r = {"terminated": True}
        out.append(r)
        if r["terminated"] or r.get("truncated"):
            out.append(c.reset())
    return out + [c.render()]


def make_vec_env():
    v = vc.VecEnv(4, seed=1)
    v.reset_all()
    v.step_all([1, 0, 1, 0])
    # Environment 0 three steps before its step limit, so that the step counts show.
    s = v.state_dict()
    s["steps"][0] = 497
    v.load_state_dict(s)
    return v


def drive_vec_env(v):
    out = []
    for t in range(40):
        try:
            out.append(v.step_all(np.array([t % 2, 1, 0, (t // 3) % 2], np.uint32)))
        except RuntimeError as e:
            out.append(str(e))
    return out


STEP_HOSTILE = [
    ("step count past the limit", with_first("steps", 501), ValueError, "'steps'"),
    ("step count at the limit of a running episode", with_first("steps", 500), ValueError, "'steps'"),
    ("end flag not 0 or 1", with_first("done", 2), ValueError, "'done'"),
]


# ---- policies ----

def make_policy(backend):
    def make():
        p = vc.ActorCritic(backend, 4, 3, hidden=8, lr=1e-2, seed=3, init_seed=1)
        drive_policy(p)
        p.learning_rate = 3e-3
        return p
    return make


def drive_policy(p):
    obs = np.linspace(-1, 1, 24 * 4, dtype=np.float32)
    actions, log_probs = p.act(obs)
    values = p.value(obs)
    adv = np.linspace(-1, 1, 24, dtype=np.float32)
    stats = p.ppo_step(obs, actions, log_probs, adv, adv * 0.5, values)
    return [actions, log_probs, values, stats, p.get_weights(), p.learning_rate, p.act(obs[:40])]


POLICY_HOSTILE = [
    ("NaN learning rate", lambda s: replaced(s, "lr", np.array(np.nan)), ValueError, "'lr'"),
    ("negative second moment", with_first("optimizer.second_moment", -1.0), ValueError,
     "'optimizer.second_moment'"),
    ("widths that do not give the weights", with_first("hidden", 9), ValueError, "'hidden'"),
]


# ---- records ----

TOKENS = np.array([5, 1, 4, 1, 5, 9, 2, 6], np.uint32)


def make_dpo_pair():
    return vc.DPOPair(TOKENS[:3], TOKENS[3:7], TOKENS[7:])


def drive_dpo_pair(d):
    # The pair's tokens are seen through its state alone.
    return [d.chosen_len(), d.rejected_len(), d.state_dict()]


def make_rollout_batch():
    n = 6
    f = np.linspace(-1, 1, n)
    return vc.RolloutBatch(np.linspace(0, 1, 4 * n, dtype=np.float32), f.astype(np.float32), f, (f > 0) * 1.0, f * 2, f * 3,
                           4, 1, 3, 2, log_probs=f - 1, values=f[:4])


ROLLOUT_FIELDS = ("observations", "actions", "rewards", "dones", "log_probs", "values", "advantages", "returns",
                  "obs_dim", "act_dim", "n_steps", "n_envs")


def drive_rollout_batch(b):
    return [getattr(b, f) for f in ROLLOUT_FIELDS]


CASES.update({
    "RunningStats": Case(make_running_stats, drive_stats, STATS_HOSTILE),
    "RunningStatsVec": Case(make_running_stats_vec, drive_stats_vec, STATS_HOSTILE + [
        ("moments of another length than dim", lambda s: replaced(s, "m2", s["m2"][:2]), ValueError, "'m2'")]),
    "EmaRunningStats": Case(make_ema, drive_ema, EMA_HOSTILE),
    "CusumDetector": Case(make_cusum, drive_cusum, CUSUM_HOSTILE),
    "CartPole": Case(make_cartpole, drive_cartpole, STEP_HOSTILE),
    "VecEnv": Case(make_vec_env, drive_vec_env, STEP_HOSTILE + [
        ("an unknown environment", lambda s: replaced(s, "env_id", np.frombuffer(b"Walker", np.uint8)), ValueError,
         "'env_id'"),
        ("more environments than rows", with_first("n", 5), ValueError, "'n'")]),
    "ActorCritic-tensor": Case(make_policy("tensor"), drive_policy, POLICY_HOSTILE),
    "ActorCritic-graph": Case(make_policy("graph"), drive_policy, POLICY_HOSTILE),
    "DPOPair": Case(make_dpo_pair, drive_dpo_pair,
                    empty_ok=("prompt_tokens", "chosen_tokens", "rejected_tokens")),
    "RolloutBatch": Case(make_rollout_batch, drive_rollout_batch, [
        ("observations of another length", lambda s: replaced(s, "observations", s["observations"][:-1]),
         ValueError, "'observations'"),
        ("sizes past 64 bits", with_first("n_steps", 2**62), ValueError, "'n_steps'")],
        empty_ok=("dones", "log_probs", "values", "advantages", "returns")),
})

NAMES = sorted(CASES)


# ---- the ways back ----

# Each way takes the object and the name of its row (a class may have several rows, as ActorCritic has one per
# backend).

def by_pickle(protocol):
    return lambda o, name: pickle.loads(pickle.dumps(o, protocol=protocol))


def by_load_state_dict(o, name):
    fresh = CASES[name].make()
    fresh.load_state_dict(o.state_dict())
    return fresh


def by_file(o, name):
    f = io.BytesIO()
    np.savez(f, **o.state_dict())
    f.seek(0)
    with np.load(f, allow_pickle=False) as z:
        state = dict(z)
    fresh = CASES[name].make()
    fresh.load_state_dict(state)
    return fresh


WAYS = {f"pickle{p}": by_pickle(p) for p in PROTOCOLS}
WAYS.update(copy=lambda o, name: copy.copy(o), deepcopy=lambda o, name: copy.deepcopy(o),
            load_state_dict=by_load_state_dict, file=by_file, restore=lambda o, name: vc._restore(o.state_dict()))


COPYING_WAYS = {"copy", "deepcopy", "restore"} | {f"pickle{p}" for p in PROTOCOLS}


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("name", NAMES)
def test_restored_objects_go_on_with_the_same_bits(name, way):
    case = CASES[name]
    original = case.make()
    if not case.copies and way in COPYING_WAYS:
        with pytest.raises((TypeError, ValueError), match="cannot be pickled or copied|no class"):
            WAYS[way](original, name)
        return
    restored = WAYS[way](original, name)
    assert type(restored) is type(original)
    assert state_digest(restored) == state_digest(original)
    assert digest(case.drive(restored)) == digest(case.drive(original))


def state_digest(o):
    return digest(o.state_dict())


@pytest.mark.parametrize("name", NAMES)
def test_copies_are_independent(name):
    case = CASES[name]
    original = case.make()
    before = state_digest(original)
    for way in (WAYS["copy"], WAYS["deepcopy"], WAYS["pickle5"]) if case.copies else (by_load_state_dict, by_file):
        c = way(original, name)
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
    # Each key changed in turn: the state is refused (a configuration key by an object of the original
    # configuration), or the object loaded from it goes on differently.
    case = CASES[name]
    state = case.make().state_dict()
    expected = digest(case.drive(case.make()))
    unused = []
    for key, value in state.items():
        changed = perturbed(value)
        if changed is None or key in case.unread:
            continue
        o = case.make()
        try:
            o.load_state_dict(replaced(state, key, changed))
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
if isinstance(obj, dict):  # the state of a class that pickles nothing, loaded into one made here
    fresh = t.CASES[sys.argv[2]].make()
    fresh.load_state_dict(obj)
    obj = fresh
sys.stdout.buffer.write(pickle.dumps(t.digest(t.CASES[sys.argv[2]].drive(obj))))
"""


@pytest.mark.parametrize("name", NAMES)
def test_a_pickle_goes_on_with_the_same_bits_in_another_interpreter(name):
    # The child unpickles with nothing but _vesk_core imported, and runs on one thread where this one runs on all.
    case = CASES[name]
    o = case.make()
    data = pickle.dumps(o if case.copies else o.state_dict(), protocol=5)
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
    if CASES[name].copies:
        with pytest.raises(exc):
            vc._restore(bad)
        assert state_digest(o) == before


@pytest.mark.parametrize("make, obs_dim", [(lambda: vc.SequenceReplayBuffer(16, 3, 2), 3),
                                           (lambda: vc.HERBuffer(16, 4, 2, 1, 1, 2), 4)])
def test_episode_spans_past_the_rows_are_refused(make, obs_dim):
    # 7 rows of 16: the episode 0..4, then 5..6 still open.
    b = make()
    push_episodes(b, 0, 7, obs_dim, 2)
    s = b.state_dict()
    assert list(s["episodes.starts"]) == [0] and list(s["episodes.lengths"]) == [5]
    before = state_digest(b)
    for key, value, text in [("episodes.starts", [3], "past the 7 rows"),
                             ("episodes.lengths", [8], "past the 7 rows"),
                             ("episodes.current_len", 3, "reaches past the 7 rows")]:
        with pytest.raises(ValueError, match=f"'{key[:9]}.*{text}"):
            b.load_state_dict(replaced(s, key, np.array(value, np.uint64)))
        assert state_digest(b) == before


def test_an_mmap_state_loads_into_the_loading_buffers_own_file():
    original = make_mmap()
    state = original.state_dict()
    assert len(state["cold.rewards"]) == 7
    path = os.path.join(COLD_DIR, "loaded")
    loaded = vc.MmapReplayBuffer(6, 16, 3, 2, path)
    loaded.load_state_dict(state)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert digest(loaded.sample(13, 5)) == digest(original.sample(13, 5))
    loaded.close()
    assert not os.path.exists(path)
    assert digest(original.sample(13, 5)) == digest(loaded_again(state).sample(13, 5))


def loaded_again(state):
    b = make_mmap()
    b.load_state_dict(state)
    return b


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
    for way in [by_pickle(p) for p in PROTOCOLS] + [WAYS["copy"], WAYS["deepcopy"]]:
        assert type(way(g, "GymEnv")) is vc.GymEnv
    import threading
    with pytest.raises(TypeError, match="lock"):
        pickle.dumps(vc.GymEnv(threading.Lock()))
