# Array arguments: every entry point that reads arrays gets the same result from misaligned arrays, and refuses
# an array that Python code re-typed while a later argument was converted.
import os
import tempfile
import warnings

import numpy as np
import pytest

import _vesk_core as vc

f32, f64, u8, u32, u64 = np.float32, np.float64, np.uint8, np.uint32, np.uint64
CHANGED = "^array argument '[a-z_]+' was changed while the arguments after it were converted$"


def retype(arrays):
    for a in arrays:
        a.dtype = np.int8 if a.dtype == np.uint8 else np.uint8


class Plain:
    """Arguments as a well-behaved caller passes them."""

    def arr(self, a):
        return np.ascontiguousarray(a)

    def num(self, v):
        return v

    def flag(self, v):
        return v

    def seq(self, items):
        return list(items)

    def target(self, a):
        return self.arr(a)


class Misaligned(Plain):
    """Each array copied to an address one byte past an aligned one."""

    def arr(self, a):
        a = np.ascontiguousarray(a)
        raw = np.zeros(a.nbytes + 1, u8)
        m = np.frombuffer(raw, a.dtype, count=a.size, offset=1)
        m[...] = a
        assert a.dtype.alignment == 1 or m.ctypes.data % a.dtype.alignment != 0
        return m

    def target(self, a):
        return np.array(a)  # in-place targets must be aligned


class Hook:
    """A number whose conversion runs Python code first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


class Retyping(Plain):
    """Scalars and flags that, when converted, re-type every array passed before them."""

    def __init__(self):
        self.arrays = []

    def arr(self, a):
        a = np.array(a)
        self.arrays.append(a)
        return a

    def num(self, v):
        earlier = list(self.arrays)
        return Hook(v, lambda: retype(earlier))

    def flag(self, v):
        earlier = list(self.arrays)

        def truth(_):
            retype(earlier)
            return v

        return type("bool_", (), {"__module__": "numpy", "__bool__": truth})()

    def seq(self, items):
        items = list(items)

        class Items:
            def __len__(self):
                return len(items)

            def __getitem__(self, i):
                if i == len(items) - 1:
                    retype(items[:-1])
                return items[i]

        return Items()


rng = np.random.default_rng(9)
OBS = rng.normal(size=(5, 4)).astype(f32)
ACT = rng.normal(size=(5, 2)).astype(f32)
R64 = rng.normal(size=12)
R32 = R64.astype(f32)
D64 = np.array([0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0], f64)
# The memory-mapped buffers here never spill, so nothing is written at this path.
COLD_DIR = tempfile.TemporaryDirectory()
COLD_PATH = os.path.join(COLD_DIR.name, "cold.bin")


def push_rows(buf, k, order, priority=False):
    for i in range(len(OBS)):
        row = {"obs": k.arr(OBS[i]), "next_obs": k.arr(OBS[(i + 1) % 5]), "action": k.arr(ACT[i])}
        args = [row[name] for name in order[:-1]]
        args += [k.num(float(R32[i])), i == 2, False]
        if order[-1] == "next_obs":
            args.append(k.arr(OBS[(i + 1) % 5]))
        buf.push(*args)
    return buf


def flat_push(cls, *ctor):
    def case(k):
        buf = push_rows(cls(*ctor), k, ["obs", "action", "next_obs"])
        return buf.sample(4, 1)

    return case


def episode_push(cls, *ctor):
    def case(k):
        buf = push_rows(cls(*ctor), k, ["obs", "next_obs", "action", "none"])
        return buf.sample(4, 1)

    return case


def mmap_push(k):
    return flat_push(vc.MmapReplayBuffer, 16, 32, 4, 2, COLD_PATH)(k)


def experience_push(k):
    table = push_rows(vc.ExperienceTable(4, 2), k, ["obs", "action", "next_obs"])
    return table.observations(), table.rewards()


def offline(k):
    n = len(OBS)
    term = k.arr(np.array([0, 0, 1, 0, 1], u8))
    trunc = k.arr(np.zeros(n, u8))
    buf = vc.OfflineDatasetBuffer(k.arr(OBS.ravel()), k.arr(OBS[::-1].ravel()), k.arr(ACT.ravel()), k.arr(R32[:n]),
                                  term, trunc, k.flag(True))
    return buf.sample(3, 2), buf.stats()


def stats_vec(method):
    def case(k):
        s = vc.RunningStatsVec(3)
        s.update(np.ones(3))
        return getattr(s, method)(k.arr(R64), k.num(4)), s.mean()

    return case


def average(k):
    return vc.average_weight_vectors(k.seq([k.arr(R32[:4]), k.arr(R32[4:8]), k.arr(R32[8:])]))


def in_place(fn):
    def case(k):
        target = k.target(R32)
        fn(target, k.arr(R32[::-1]), k.num(0.25))
        return target

    return case


def batch_kl(fn, t):
    return lambda k: fn(k.arr(R64.astype(t) - 2), k.arr(R64.astype(t) * 0.5 - 2), k.num(4))


# Entry points whose arrays are followed by a converted scalar or flag.
WITH_LATER_CONVERSION = {
    "ReplayBuffer.push": flat_push(vc.ReplayBuffer, 8, 4, 2),
    "PrioritizedReplayBuffer.push": flat_push(vc.PrioritizedReplayBuffer, 8, 4, 2),
    "MmapReplayBuffer.push": mmap_push,
    "ExperienceTable.push": experience_push,
    "HERBuffer.push": episode_push(vc.HERBuffer, 8, 4, 2, 1, 2, 3),
    "SequenceReplayBuffer.push": episode_push(vc.SequenceReplayBuffer, 8, 4, 2),
    "OfflineDatasetBuffer": offline,
    "compute_gae": lambda k: vc.compute_gae(k.arr(R64), k.arr(R64 * 2), k.arr(D64), k.num(0.5), 0.99, 0.95),
    "compute_gae_batched": lambda k: vc.compute_gae_batched(
        k.arr(R64), k.arr(R64 * 2), k.arr(D64), k.arr(R64[:2]), k.num(6), 0.99, 0.95),
    "compute_gae_batched_f32": lambda k: vc.compute_gae_batched_f32(
        k.arr(R32), k.arr(R32 * 2), k.arr(D64.astype(f32)), k.arr(R32[:2]), k.num(6), 0.99, 0.95),
    "compute_vtrace": lambda k: vc.compute_vtrace(
        k.arr(R32 * 0.1), k.arr(R32), k.arr(R32 * 2), k.arr(D64.astype(f32)), k.num(0.5), 0.99),
    "compute_batch_token_kl": batch_kl(vc.compute_batch_token_kl, f64),
    "compute_batch_token_kl_f32": batch_kl(vc.compute_batch_token_kl_f32, f32),
    "compute_batch_token_kl_schulman": batch_kl(vc.compute_batch_token_kl_schulman, f64),
    "compute_batch_token_kl_schulman_f32": batch_kl(vc.compute_batch_token_kl_schulman_f32, f32),
    "compute_batch_group_advantages": lambda k: vc.compute_batch_group_advantages(k.arr(R64), k.num(3)),
    "random_shift_batch": lambda k: vc.random_shift_batch(k.arr(R32), k.num(1), 3, 2, 2, 1, 7),
    "shape_rewards_pbrs": lambda k: vc.shape_rewards_pbrs(
        k.arr(R64), k.arr(R64 * 2), k.arr(R64 * 3), k.num(0.9), k.arr(D64)),
    "compute_goal_distance_potentials": lambda k: vc.compute_goal_distance_potentials(
        k.arr(R64), k.arr(R64[:2]), k.num(4), 1, 2, 0.5),
    "pack_sequences": lambda k: vc.pack_sequences(
        [k.arr(np.arange(n, dtype=u32)) for n in (3, 5, 2)], k.num(6)),
    "average_weight_vectors": average,
    "polyak_update": in_place(vc.polyak_update),
    "reptile_update": in_place(vc.reptile_update),
    "RunningStatsVec.batch_update": stats_vec("batch_update"),
    "RunningStatsVec.normalize_batch": stats_vec("normalize_batch"),
}


def replay_batch(cls, *ctor, flags=u8):
    def case(k):
        buf = cls(*ctor)
        n = len(OBS)
        buf.push_batch(k.arr(OBS.ravel()), k.arr(OBS[::-1].ravel()), k.arr(ACT.ravel()), k.arr(R32[:n]),
                       k.arr(np.array([0, 1, 0, 0, 1], flags)), k.arr(np.zeros(n, flags)))
        return buf.sample(4, 3)

    return case


def prioritized_update(k):
    b = vc.PrioritizedReplayBuffer(8, 4, 2)
    for i in range(5):
        b.push(OBS[i], ACT[i], 1.0, False, False)
    b.update_priorities(k.arr(np.array([0, 3], u64)), k.arr(np.array([5.0, 0.5])))
    return b.sample(4, 5)


def stores(k):
    v = vc.VarLenStore()
    v.push(k.arr(np.arange(5, dtype=u32)))
    rb = vc.ReplayBuffer(4, 1, 1)
    handle = rb.register_column("lp", 2)
    rb.push(np.ones(1, f32), np.ones(1, f32), 1.0, False, False)
    rb.push_extra(handle, k.arr(np.array([0.5, 1.5], f32)))
    pair = vc.DPOPair(k.arr(np.arange(3, dtype=u32)), k.arr(np.arange(4, dtype=u32)), k.arr(np.arange(2, dtype=u32)))
    return v.get(0), rb.sample(1, 0), pair.chosen_len(), pair.rejected_len()


def statistics(k):
    out = []
    for cls in (vc.RunningStats, lambda: vc.EmaRunningStats(0.3)):
        s = cls()
        s.batch_update(k.arr(R64))
        out.append((s.mean() if callable(s.mean) else s.mean, s.count() if callable(s.count) else s.count))
    c = vc.CusumDetector(0.0, 0.1, 1.0)
    out.append(c.batch_update(k.arr(R64 * 3)))
    s = vc.RunningStatsVec(12)
    s.update(k.arr(R64))
    out.append(s.normalize(k.arr(R64 * 2)))
    return out


def token_kl(k):
    p, q = R64 - 2, R64 * 0.5 - 2
    return [fn(k.arr(p.astype(t)), k.arr(q.astype(t))) for fn, t in (
        (vc.compute_token_kl, f64), (vc.compute_token_kl_f32, f32),
        (vc.compute_token_kl_schulman, f64), (vc.compute_token_kl_schulman_f32, f32))] + [
        vc.compute_group_advantages(k.arr(R64))]


# Entry points whose arrays are the last arguments converted: only alignment applies to them.
WITHOUT_LATER_CONVERSION = {
    "ReplayBuffer.push_batch": replay_batch(vc.ReplayBuffer, 8, 4, 2),
    "MmapReplayBuffer.push_batch": replay_batch(vc.MmapReplayBuffer, 16, 32, 4, 2, COLD_PATH, flags=f32),
    "PrioritizedReplayBuffer.update_priorities": prioritized_update,
    "stores and pairs": stores,
    "statistics": statistics,
    "token kl and group advantages": token_kl,
    "compute_gae with bool dones": lambda k: vc.compute_gae(
        k.arr(R64), k.arr(R64), k.arr(D64.astype(bool)), 0.5, 0.9, 0.9),
}


def assert_same(a, b):
    if isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    else:
        assert a == b or (a != a and b != b)


@pytest.mark.parametrize("case", [*WITH_LATER_CONVERSION.values(), *WITHOUT_LATER_CONVERSION.values()],
                         ids=[*WITH_LATER_CONVERSION, *WITHOUT_LATER_CONVERSION])
def test_misaligned_arrays_give_the_aligned_result(case):
    assert_same(case(Misaligned()), case(Plain()))


@pytest.mark.parametrize("case", WITH_LATER_CONVERSION.values(), ids=WITH_LATER_CONVERSION)
def test_arrays_retyped_by_a_later_conversion_are_refused(case):
    with pytest.raises(RuntimeError, match=CHANGED):
        case(Retyping())


@pytest.mark.parametrize("fn, name", [(vc.polyak_update, "target"), (vc.reptile_update, "meta_params")])
def test_in_place_targets(fn, name):
    target = Misaligned().arr(np.ones(4, f32))
    with pytest.raises(RuntimeError, match=f"^{name} must be an aligned array$"):
        fn(target, np.zeros(4, f32), 0.5)
    assert target.tolist() == [1.0] * 4
    empty = np.frombuffer(np.zeros(1, u8), f32, count=0, offset=1)
    fn(empty, np.zeros(0, f32), 0.5)

    # The reproducer of a target and source re-typed by the rate's conversion: refused, nothing written.
    t, s = np.ones(4096, f32), np.ones(4096, f32)
    with pytest.raises(RuntimeError, match=CHANGED):
        fn(t, s, Hook(0.5, lambda: retype([t, s])))
    assert t.dtype == u8 and (t == (np.ones(4096, f32).view(u8))).all()


def replace_data(a):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        a.data = np.zeros(a.size, a.dtype).data


@pytest.mark.parametrize("change", [
    lambda a: setattr(a, "shape", (2, 2)),
    lambda a: setattr(a, "dtype", np.int32),
    lambda a: setattr(a, "strides", (0,)),
    lambda a: a.resize(2, refcheck=False),
    pytest.param(replace_data, marks=pytest.mark.skipif(
        np.lib.NumpyVersion(np.__version__) >= "2.0.0", reason="NumPy 2 arrays cannot be given other data")),
], ids=["shape", "dtype", "strides", "resize", "data"])
def test_any_change_of_an_array_is_refused(change):
    a = np.arange(4, dtype=f32)
    with pytest.raises(RuntimeError, match=CHANGED):
        vc.compute_batch_token_kl_f32(a, np.zeros(4, f32), Hook(2, lambda: change(a)))


def test_an_array_held_by_the_call_cannot_be_resized():
    a = np.arange(4, dtype=f32)
    with pytest.raises(ValueError, match="cannot resize"):
        vc.compute_batch_token_kl_f32(a, np.zeros(4, f32), Hook(2, lambda: a.resize(1 << 20)))
    assert a.tolist() == [0, 1, 2, 3]


def test_an_array_whose_last_other_reference_is_dropped_stays_alive():
    p, q = np.linspace(-3, -1, 4096, dtype=f32), np.full(4096, -2, f32)
    args = [p.copy(), q.copy()]

    def drop():
        args.clear()
        [np.ones(4096, f32) for _ in range(8)]

    assert_same(vc.compute_batch_token_kl_f32(*args, Hook(4096, drop)), vc.compute_batch_token_kl_f32(p, q, 4096))
