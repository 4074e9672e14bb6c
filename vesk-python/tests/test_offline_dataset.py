# OfflineDatasetBuffer: construction checks, episodes, normalisation, both samplers and stats.
import os
import threading

import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32
u8 = np.uint8


def dataset(n=40, obs_dim=3, act_dim=2, terminated=None, truncated=None, normalize=False, seed=0):
    """Row i has obs[i, 0] == i, so sampled rows can be traced back; rewards are random float32."""
    rng = np.random.default_rng(seed)
    obs = rng.normal(size=(n, obs_dim)).astype(f32)
    if obs_dim:
        obs[:, 0] = np.arange(n)
    cols = dict(obs=obs, next_obs=obs + 1, actions=rng.normal(size=(n, act_dim)).astype(f32),
                rewards=rng.normal(size=n).astype(f32),
                terminated=np.zeros(n, u8) if terminated is None else np.asarray(terminated, u8),
                truncated=np.zeros(n, u8) if truncated is None else np.asarray(truncated, u8))
    buf = vc.OfflineDatasetBuffer(*(cols[k].ravel() for k in ("obs", "next_obs", "actions")),
                                  cols["rewards"], cols["terminated"], cols["truncated"], normalize=normalize)
    return buf, cols


def f32_sum(values):
    """Sum in float32, in order, from 0."""
    acc = f32(0)
    for v in np.asarray(values, f32):
        acc = f32(acc + v)
    return acc


def episodes(cols):
    """Reference episode split: a row ends an episode when a flag is set or it is the last row."""
    ends = np.flatnonzero((cols["terminated"] != 0) | (cols["truncated"] != 0)).tolist()
    n = len(cols["rewards"])
    if not ends or ends[-1] != n - 1:
        ends.append(n - 1)
    starts = [0] + [e + 1 for e in ends[:-1]]
    return [(s, e + 1 - s) for s, e in zip(starts, ends)]


def test_class_facts():
    cls = vc.OfflineDatasetBuffer
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(obs, next_obs, actions, rewards, terminated, truncated, normalize=False)"
    assert cls.__doc__.startswith("Read-only offline dataset buffer for offline RL.\n\nLoaded once from numpy arrays")
    assert cls.__doc__.endswith("    normalize: whether to compute normalization stats (default False)")
    assert cls.sample.__doc__ == "Sample i.i.d. transitions."
    assert cls.sample_trajectories.__doc__ == "Sample contiguous trajectory subsequences (for Decision Transformer)."
    assert cls.sample_trajectories.__text_signature__ == "($self, batch_size, seq_len, seed)"
    assert cls.stats.__doc__ == "Dataset statistics as a dict."
    assert cls.n_episodes.__doc__ == "Number of episodes in the dataset."


def z(n, dtype=f32):
    return np.zeros(n, dtype)


@pytest.mark.parametrize("cols, exc, text", [
    ((z(8), z(8), z(4), z(0), z(0, u8), z(0, u8)), RuntimeError, "^Dataset must have at least 1 transition$"),
    ((z(10), z(10), z(4), z(4), z(4, u8), z(4, u8)), RuntimeError, "^obs length 10 not divisible by n_transitions 4$"),
    ((z(8), z(8), z(6), z(4), z(4, u8), z(4, u8)), RuntimeError,
     r"^Shape mismatch: expected actions length = 4 \* 1 = 4, got 6$"),
    ((z(8), z(6), z(4), z(4), z(4, u8), z(4, u8)), RuntimeError, "^Shape mismatch: expected next_obs length = 8, got 6$"),
    ((z(8), z(8), z(4), z(4), z(3, u8), z(4, u8)), RuntimeError,
     "^Shape mismatch: expected terminated/truncated length = 4, got terminated=3, truncated=4$"),
    ((z(8, np.float64), z(8), z(4), z(4), z(4, u8), z(4, u8)), TypeError, "^argument 'obs': "),
    ((z((4, 2)), z(8), z(4), z(4), z(4, u8), z(4, u8)), TypeError, "^argument 'obs': "),
    ((z(8), z(8), z(4), z(4), z(4, bool), z(4, u8)), TypeError, "^argument 'terminated': "),
    ((z(8), z(8), z(4), z(8)[::2], z(4, u8), z(4, u8)), TypeError, "^The given array is not contiguous$"),
    ((z(8), z(16)[::2], z(4), z(4), z(4, u8), z(4, u8)), TypeError, "^The given array is not contiguous$"),
])
def test_construction_checks(cols, exc, text):
    with pytest.raises(exc, match=text):
        vc.OfflineDatasetBuffer(*cols)


def test_normalize_must_be_a_bool():
    cols = (z(8), z(8), z(4), z(4), z(4, u8), z(4, u8))
    with pytest.raises(TypeError, match="^argument 'normalize': "):
        vc.OfflineDatasetBuffer(*cols, normalize=1)
    assert len(vc.OfflineDatasetBuffer(*cols, normalize=np.bool_(True))) == 4


@pytest.mark.parametrize("terminated, truncated", [
    ([0] * 6, [0] * 6),
    ([0, 1, 0, 0, 0, 1], [0] * 6),
    ([1] * 6, [0] * 6),
    ([0, 1, 0, 0, 0, 0], [0, 1, 0, 7, 0, 0]),
    ([2, 0, 0, 255, 0, 0], [0] * 6),
])
def test_episodes_and_stats_match_reference(terminated, truncated):
    buf, cols = dataset(n=6, terminated=terminated, truncated=truncated)
    eps = episodes(cols)
    returns = np.array([f32_sum(cols["rewards"][s:s + n]) for s, n in eps], f32)
    assert buf.n_episodes() == len(eps) and len(buf) == 6
    s = buf.stats()
    assert list(s) == ["n_transitions", "n_episodes", "obs_dim", "act_dim", "mean_return", "std_return",
                       "min_return", "max_return", "mean_episode_length"]
    assert (s["n_transitions"], s["n_episodes"], s["obs_dim"], s["act_dim"]) == (6, len(eps), 3, 2)
    mean = f32_sum(returns) / f32(len(eps))
    assert s["mean_return"] == mean
    if len(eps) == 1:
        assert s["std_return"] == 0.0
    else:
        assert s["std_return"] == np.sqrt(f32_sum((returns - mean) ** 2) / f32(len(eps) - 1))
    assert (s["min_return"], s["max_return"]) == (returns.min(), returns.max())
    assert s["mean_episode_length"] == f32(6) / f32(len(eps))


def test_stats_known_answer():
    r = np.array([1, 0, 2, 1], f32)
    buf = vc.OfflineDatasetBuffer(z(0), z(0), z(0), r, np.array([1, 0, 0, 0], u8), z(4, u8))
    s = buf.stats()
    assert (s["mean_return"], s["min_return"], s["max_return"]) == (2.0, 1.0, 3.0)
    assert s["std_return"] == float(np.sqrt(f32(2))) and s["mean_episode_length"] == 2.0
    assert (s["obs_dim"], s["act_dim"]) == (0, 0)


def test_sample_rows_and_normalisation():
    raw_buf, cols = dataset(n=50)
    norm_buf, _ = dataset(n=50, normalize=True)
    raw, norm = raw_buf.sample(64, 11), norm_buf.sample(64, 11)
    assert list(raw) == ["obs", "next_obs", "actions", "rewards", "terminated"]
    rows = raw["obs"][:, 0].astype(int)
    np.testing.assert_array_equal(raw["obs"], cols["obs"][rows])
    np.testing.assert_array_equal(raw["next_obs"], cols["next_obs"][rows])
    np.testing.assert_array_equal(raw["actions"], cols["actions"][rows])
    np.testing.assert_array_equal(raw["rewards"], cols["rewards"][rows])
    assert raw["terminated"].dtype == f32
    obs64 = cols["obs"].astype(np.float64)
    mean = obs64.mean(axis=0)
    std = np.maximum(np.sqrt(((obs64 - mean) ** 2).mean(axis=0)), 1e-8)
    mean, std = mean.astype(f32), std.astype(f32)
    np.testing.assert_allclose(norm["obs"], (raw["obs"] - mean) / std, rtol=1e-6)
    np.testing.assert_allclose(norm["next_obs"], (raw["next_obs"] - mean) / std, rtol=1e-6)
    for k in ("actions", "rewards", "terminated"):
        np.testing.assert_array_equal(norm[k], raw[k])
    traj_raw, traj_norm = raw_buf.sample_trajectories(4, 5, 3), norm_buf.sample_trajectories(4, 5, 3)
    np.testing.assert_array_equal(traj_raw["obs"], traj_norm["obs"])


def test_normalisation_statistics_are_exact():
    """Reference: float64 sums over the rows in order (mean, then squared deviations), population variance,
    std floored at 1e-8, both rounded to float32; samples are then (x - mean) / std in float32. The large offset
    and spread make a float32 accumulation or a one-pass variance differ in the last bits."""
    rng = np.random.default_rng(1)
    n = 1001
    obs = (rng.normal(size=(n, 3)) * [1e3, 1e-3, 7] + 1234.5).astype(f32)
    mean, std = [], []
    for col in obs.T.astype(np.float64).tolist():
        total = 0.0
        for v in col:
            total += v
        mu = total / n
        squares = 0.0
        for v in col:
            squares += (v - mu) * (v - mu)
        mean.append(mu)
        std.append(max(np.sqrt(squares / n), 1e-8))
    mean, std = np.array(mean, f32), np.array(std, f32)
    cols = (obs.ravel(), obs.ravel(), z(n), z(n), z(n, u8), z(n, u8))
    raw = vc.OfflineDatasetBuffer(*cols).sample(300, 4)
    norm = vc.OfflineDatasetBuffer(*cols, normalize=True).sample(300, 4)
    np.testing.assert_array_equal(norm["obs"], (raw["obs"] - mean) / std)
    np.testing.assert_array_equal(norm["next_obs"], (raw["next_obs"] - mean) / std)


def test_constant_dimension_normalises_to_zero():
    obs = np.tile(np.array([5, 1], f32), 6)
    obs[::2] = np.arange(6)
    buf = vc.OfflineDatasetBuffer(obs, obs, z(6), z(6), z(6, u8), z(6, u8), True)
    d = buf.sample(10, 0)
    assert (d["obs"][:, 1] == 0).all()


def test_flags_read_back_as_zero_or_one():
    buf, _ = dataset(n=4, terminated=[2, 0, 255, 1])
    d = buf.sample(32, 1)
    np.testing.assert_array_equal(d["terminated"], (d["obs"][:, 0] != 1).astype(f32))


@pytest.mark.parametrize("act_dim, batch, actions_shape", [(0, 5, (0,)), (1, 5, (5,)), (3, 5, (5, 3)),
                                                          (1, 0, (0,)), (3, 0, (0, 3))])
def test_sample_shapes(act_dim, batch, actions_shape):
    buf, _ = dataset(n=4, act_dim=act_dim)
    d = buf.sample(batch, 0)
    assert d["actions"].shape == actions_shape
    assert d["obs"].shape == (batch, 3) and d["next_obs"].shape == (batch, 3)
    assert d["rewards"].shape == (batch,) and d["terminated"].shape == (batch,)


def test_trajectories_follow_their_episodes():
    terminated = np.zeros(60, u8)
    terminated[[2, 12, 17, 40]] = 1
    buf, cols = dataset(n=60, terminated=terminated)
    start_of = {}
    for s, n in episodes(cols):
        for r in range(s, s + n):
            start_of[r] = (s, n)
    for seq_len in (1, 4, 5, 30):
        d = buf.sample_trajectories(16, seq_len, seq_len)
        assert list(d) == ["obs", "actions", "rewards", "returns_to_go", "timesteps", "mask"]
        assert d["obs"].shape == (16, seq_len, 3) and d["actions"].shape == (16, seq_len, 2)
        assert d["timesteps"].dtype == np.uint32 and d["mask"].dtype == u8
        for w in range(16):
            filled = int(d["mask"][w].sum())
            assert filled >= 1 and (d["mask"][w][:filled] == 1).all()
            rows = d["obs"][w, :filled, 0].astype(int)
            s, n = start_of[rows[0]]
            assert filled == min(n - (rows[0] - s), seq_len)
            if n >= seq_len:
                assert filled == seq_len
            np.testing.assert_array_equal(rows, rows[0] + np.arange(filled))
            np.testing.assert_array_equal(d["timesteps"][w, :filled], rows - s)
            np.testing.assert_array_equal(d["actions"][w, :filled], cols["actions"][rows])
            r = cols["rewards"][rows]
            np.testing.assert_array_equal(d["rewards"][w, :filled], r)
            np.testing.assert_array_equal(d["returns_to_go"][w, :filled], np.cumsum(r[::-1], dtype=f32)[::-1])
            for k in d:
                assert not d[k][w, filled:].any()


def test_trajectory_edge_sizes():
    buf, _ = dataset(n=3)
    d = buf.sample_trajectories(2, 5, 0)
    np.testing.assert_array_equal(d["mask"], [[1, 1, 1, 0, 0]] * 2)
    np.testing.assert_array_equal(d["timesteps"], [[0, 1, 2, 0, 0]] * 2)
    empty = buf.sample_trajectories(3, 0, 0)
    assert empty["obs"].shape == (3, 0, 3) and empty["actions"].shape == (3, 0, 2) and empty["mask"].shape == (3, 0)
    assert buf.sample_trajectories(0, 4, 0)["rewards"].shape == (0, 4)
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size 4294967296 \\* seq_len 4294967296 is too large"):
        buf.sample_trajectories(2**32, 2**32, 0)
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size .* is too large"):
        buf.sample(2**62, 0)
    # Sizes that fit 64 bits but not the address space fail the allocation: MemoryError, not an abort.
    with pytest.raises(MemoryError):
        buf.sample(2**46, 0)


@pytest.mark.skipif(os.environ.get("VESK_SANITIZED") == "address",
                    reason="AddressSanitizer's operator new aborts where it would throw std::bad_alloc")
def test_trajectories_beyond_the_address_space_are_memory_error():
    buf, _ = dataset(n=3)
    with pytest.raises(MemoryError):
        buf.sample_trajectories(2**24, 2**24, 0)


def test_same_seed_same_batch_across_instances_and_threads():
    a, _ = dataset(n=200, terminated=np.arange(200) % 17 == 0)
    b, _ = dataset(n=200, terminated=np.arange(200) % 17 == 0)
    want = a.sample_trajectories(32, 8, 5), a.sample(64, 5)
    results = []

    def worker():
        for _ in range(50):
            results.append((b.sample_trajectories(32, 8, 5), b.sample(64, 5)))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 200
    for got in results:
        for w, g in zip(want, got):
            for k in w:
                np.testing.assert_array_equal(w[k], g[k])
