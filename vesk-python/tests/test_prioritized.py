# PrioritizedReplayBuffer: the sample dict, stratified draws and weights against NumPy, priorities and errors.
import threading

import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32


def filled(priorities, obs_dim=3, act_dim=1, capacity=None, alpha=0.6, beta=0.4):
    buf = vc.PrioritizedReplayBuffer(capacity or len(priorities), obs_dim, act_dim, alpha, beta)
    for i, p in enumerate(priorities):
        buf.push(np.full(obs_dim, i, f32), np.full(act_dim, -i, f32), i / 4, i % 2 == 0, i % 3 == 0,
                 np.full(obs_dim, i + 0.5, f32), priority=p)
    return buf


def test_class_facts():
    cls = vc.PrioritizedReplayBuffer
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(capacity, obs_dim, act_dim, alpha=0.6, beta=0.4)"
    assert cls.__doc__ == ("Prioritized experience replay buffer with importance-sampling weights.\n\n"
                           "Uses a sum-tree for O(log N) proportional sampling.")
    assert cls.push.__text_signature__ == (
        "($self, obs, action, reward, terminated, truncated, next_obs=None, priority=1.0)")
    assert cls.sample.__text_signature__ == "($self, batch_size, seed=42)"
    assert cls.sample.__doc__ == "Sample a batch. Returns a dict with numpy arrays + weights + indices."
    assert cls.update_priorities.__doc__ == "Update priorities for previously sampled indices."
    assert cls.set_beta.__text_signature__ == "($self, beta)"
    assert [m for m in vars(cls) if not m.startswith("__")] == ["push", "sample", "update_priorities", "set_beta",
                                                                  "state_dict", "load_state_dict"]


def reference_weights(priorities, indices, alpha, beta):
    leaves = np.asarray(priorities, np.float64) ** alpha
    n, total = len(leaves), leaves.sum()
    max_w = (leaves.min() / total * n) ** -beta
    return ((leaves[indices] / total * n) ** -beta / max_w).astype(f32)


def test_sample_rows_strata_and_weights_against_numpy():
    rng = np.random.default_rng(0)
    priorities = rng.uniform(0.1, 5.0, 300)
    buf = filled(priorities, act_dim=2, alpha=0.7, beta=0.5)
    d = buf.sample(64, seed=9)
    assert list(d) == ["obs", "next_obs", "actions", "rewards", "terminated", "truncated", "weights", "indices"]
    assert d["obs"].shape == (64, 3) and d["actions"].shape == (64, 2)
    assert d["weights"].dtype == f32 and d["indices"].dtype == np.uint64 and d["terminated"].dtype == np.uint8
    idx = d["indices"].astype(np.int64)
    np.testing.assert_array_equal(d["obs"][:, 0], idx)
    np.testing.assert_array_equal(d["next_obs"][:, 1], idx + 0.5)
    np.testing.assert_array_equal(d["rewards"], (idx / 4).astype(f32))
    np.testing.assert_array_equal(d["truncated"], (idx % 3 == 0).astype(np.uint8))
    # Draw k lands in the k-th of 64 equal strata of the total: the slot's interval of running sums meets it.
    leaves = priorities ** 0.7
    cum = np.cumsum(leaves)
    seg = cum[-1] / 64
    lo, hi = np.concatenate([[0.0], cum])[idx], cum[idx]
    k = np.arange(64)
    assert np.all(lo <= seg * (k + 1) + 1e-9) and np.all(hi >= seg * k - 1e-9)
    np.testing.assert_allclose(d["weights"], reference_weights(priorities, idx, 0.7, 0.5), rtol=1e-6)
    for key, value in buf.sample(64, 9).items():
        np.testing.assert_array_equal(value, d[key])
    for key, value in buf.sample(64).items():
        np.testing.assert_array_equal(value, buf.sample(64, 42)[key])


def test_equal_priorities_take_one_slot_per_stratum_and_beta_zero_gives_unit_weights():
    buf = filled([2.0] * 8)
    d = buf.sample(8, 1)
    np.testing.assert_array_equal(d["indices"], np.arange(8, dtype=np.uint64))
    buf = filled([1.0, 4.0, 9.0])
    buf.set_beta(0)
    np.testing.assert_array_equal(buf.sample(3, 5)["weights"], np.ones(3, f32))


def test_update_priorities():
    buf = filled([1.0] * 5, capacity=8, alpha=1.0)
    buf.update_priorities(np.array([1, 4], np.uint64), np.array([0.0, 0.0]))
    assert set(buf.sample(5, 3)["indices"].tolist()) <= {0, 2, 3}
    with pytest.raises(RuntimeError, match=r"^Buffer error: index 7 >= buffer len 5$"):
        buf.update_priorities(np.array([0, 7], np.uint64), np.array([0.0, 1.0]))
    assert set(buf.sample(5, 3)["indices"].tolist()) <= {2, 3}  # slot 0 kept its new priority 0
    with pytest.raises(RuntimeError, match="^Buffer error: priority must be non-negative$"):
        buf.update_priorities(np.array([2], np.uint64), np.array([-1.0]))
    before = buf.sample(5, 3)
    for indices, priorities, message in [
        (np.array([2, 3], np.uint64), np.array([5.0, np.nan]), "Buffer error: priority must not be NaN"),
        (np.array([2, 3], np.uint64), np.array([-1.0, np.nan]), "Buffer error: priority must be non-negative"),
        (np.array([2, 3], np.uint64), np.array([5.0]), "Buffer error: indices and priorities must have same length"),
    ]:
        with pytest.raises(RuntimeError) as e:
            buf.update_priorities(indices, priorities)
        assert str(e.value) == message
    for key, value in buf.sample(5, 3).items():
        np.testing.assert_array_equal(value, before[key])
    with pytest.raises(TypeError, match="^argument 'priorities': "):
        buf.update_priorities(np.array([0], np.uint64), np.array([1.0], f32))
    with pytest.raises(TypeError, match="^argument 'indices': "):
        buf.update_priorities(np.array([0], np.int64), np.array([1.0]))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        buf.update_priorities(np.arange(4, dtype=np.uint64)[::2], np.ones(2))


def test_push_checks_and_defaults():
    buf = vc.PrioritizedReplayBuffer(4, 3, 1)
    obs, act = np.ones(3, f32), np.ones(1, f32)
    cases = [
        (dict(priority=-0.5, obs=np.ones(2, f32)), "Buffer error: priority must be non-negative"),
        (dict(priority=float("nan")), "Buffer error: priority must not be NaN"),
        (dict(priority=float("nan"), obs=np.ones(2, f32)), "Shape mismatch: expected obs_dim=3, got obs.len()=2"),
        (dict(obs=np.ones(2, f32)), "Shape mismatch: expected obs_dim=3, got obs.len()=2"),
        (dict(next_obs=np.ones(4, f32)), "Shape mismatch: expected obs_dim=3, got next_obs.len()=4"),
        (dict(action=np.ones(2, f32)), "Shape mismatch: expected act_dim=1, got action.len()=2"),
    ]
    for change, message in cases:
        kw = dict(obs=obs, action=act, reward=0.0, terminated=False, truncated=False) | change
        with pytest.raises(RuntimeError) as e:
            buf.push(**kw)
        assert str(e.value) == message
    assert len(buf) == 0
    buf.push(obs, act, 0.1, np.bool_(True), False)
    d = buf.sample(1)
    np.testing.assert_array_equal(d["next_obs"], np.zeros((1, 3), f32))
    assert d["rewards"][0] == f32(0.1) and d["weights"][0] == 1.0
    with pytest.raises(TypeError, match="^argument 'terminated': "):
        buf.push(obs, act, 0.0, 1, False)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        buf.push(obs, act, 0.0, True, False, np.ones(6, f32)[::2])
    with pytest.raises(RuntimeError, match="^Buffer error: cannot push into a buffer of capacity 0$"):
        vc.PrioritizedReplayBuffer(0, 3, 1).push(obs, act, 0.0, True, False)


def test_sample_errors_and_empty_batches():
    buf = vc.PrioritizedReplayBuffer(8, 4, 3)
    with pytest.raises(RuntimeError, match="^Buffer error: cannot sample from empty buffer$"):
        buf.sample(0)
    buf = filled([1.0] * 5, obs_dim=4, act_dim=3, capacity=8)
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size 6 > buffer len 5$"):
        buf.sample(6)
    d = buf.sample(0)
    assert d["obs"].shape == (0, 4) and d["actions"].shape == (0, 3) and d["weights"].shape == (0,)


@pytest.mark.parametrize("priority, alpha, total", [(0.0, 0.6, "0"), (float("inf"), 1.0, "inf"),
                                                    (2.0, float("nan"), "NaN")])
def test_degenerate_total_is_an_error_not_garbage(priority, alpha, total):
    buf = filled([priority] * 3, alpha=alpha)
    with pytest.raises(RuntimeError, match=f"^Buffer error: cannot sample: total priority is {total}$"):
        buf.sample(1)
    assert buf.sample(0)["indices"].shape == (0,)


def test_overwrite_takes_the_new_priority():
    buf = filled([1.0, 1.0, 1.0], alpha=1.0)
    buf.push(np.full(3, 9, f32), np.zeros(1, f32), 0.0, False, False, priority=0.0)
    assert len(buf) == 3
    assert 0 not in buf.sample(3, 0)["indices"].tolist()


def test_push_during_sample_is_refused():
    n = 200_000
    buf = vc.PrioritizedReplayBuffer(n, 32, 1)
    row = np.zeros(32, f32)
    for _ in range(n):
        buf.push(row, np.zeros(1, f32), 0.0, False, False)
    errors, stop = [], threading.Event()

    def sampler():
        while not stop.is_set():
            buf.sample(n, 1)

    t = threading.Thread(target=sampler)
    t.start()
    try:
        for _ in range(5000):
            try:
                buf.set_beta(0.5)
            except RuntimeError as e:
                errors.append(str(e))
                break
            assert len(buf) == n
    finally:
        stop.set()
        t.join()
    assert errors == ["Already borrowed"]
