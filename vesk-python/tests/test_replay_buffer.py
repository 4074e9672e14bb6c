# ReplayBuffer: pushes, seeded samples, extra columns, errors and borrowing across threads.
import pathlib
import runpy
import threading

import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32


def filled(capacity=100, obs_dim=4, act_dim=2, n=10):
    buf = vc.ReplayBuffer(capacity, obs_dim, act_dim)
    for i in range(n):
        buf.push(np.full(obs_dim, i, f32), np.full(act_dim, -i, f32), float(i) / 10, i % 3 == 0, False,
                 np.full(obs_dim, i + 1, f32))
    return buf


def test_class_facts():
    assert vc.ReplayBuffer.__module__ == "builtins"
    assert vc.ReplayBuffer.__text_signature__ == "(capacity, obs_dim, act_dim)"
    assert vc.ReplayBuffer.__doc__.startswith("Fixed-capacity ring buffer")
    assert vc.ReplayBuffer.sample.__text_signature__ == "($self, batch_size, seed)"
    assert vc.ReplayBuffer.push.__text_signature__ == "($self, obs, action, reward, terminated, truncated, next_obs=None)"
    with pytest.raises(TypeError):
        type("Sub", (vc.ReplayBuffer,), {})


def test_sample_matches_numpy_reference_of_the_drawn_rows():
    buf = filled(n=10, act_dim=1)
    d = buf.sample(8, 7)
    assert list(d) == ["obs", "next_obs", "actions", "rewards", "terminated", "truncated"]
    assert d["obs"].shape == (8, 4) and d["obs"].dtype == f32
    assert d["actions"].shape == (8,) and d["terminated"].dtype == np.uint8
    rows = d["obs"][:, 0].astype(int)
    np.testing.assert_array_equal(d["next_obs"][:, 0], rows + 1)
    np.testing.assert_array_equal(d["rewards"], (rows / 10).astype(f32))
    np.testing.assert_array_equal(d["terminated"], (rows % 3 == 0).astype(np.uint8))
    again = buf.sample(8, 7)
    for k in d:
        np.testing.assert_array_equal(d[k], again[k])


def test_shapes_and_empty_batches():
    buf = vc.ReplayBuffer(100, 4, 2)
    assert len(buf) == 0
    with pytest.raises(RuntimeError, match=r"^Buffer error: batch_size 1 > buffer len 0$"):
        buf.sample(1, 0)
    buf.register_column("wide", 5)
    d = buf.sample(0, 0)
    assert d["obs"].shape == (0, 4) and d["actions"].shape == (0, 2) and d["wide"].shape == (0, 5)
    buf3 = filled(act_dim=3)
    assert buf3.sample(8, 1)["actions"].shape == (8, 3)


def test_push_defaults_and_conversions():
    buf = vc.ReplayBuffer(10, 3, 1)
    buf.push(np.ones(3, f32), np.ones(1, f32), 0.1, np.bool_(True), False)
    d = buf.sample(1, 0)
    np.testing.assert_array_equal(d["next_obs"], np.zeros((1, 3), f32))
    assert d["rewards"][0] == f32(0.1)
    with pytest.raises(TypeError, match="^argument 'terminated': "):
        buf.push(np.ones(3, f32), np.ones(1, f32), 0.0, 1, False)
    with pytest.raises(TypeError, match="^argument 'obs': 'ndarray' object cannot be converted"):
        buf.push(np.ones(3), np.ones(1, f32), 0.0, True, False)
    with pytest.raises(TypeError, match="^argument 'obs': 'list' object"):
        buf.push([1.0, 2.0, 3.0], np.ones(1, f32), 0.0, True, False)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        buf.push(np.ones(6, f32)[::2], np.ones(1, f32), 0.0, True, False)
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected obs_dim=3, got obs.len\(\)=2$"):
        buf.push(np.ones(2, f32), np.ones(1, f32), 0.0, True, False)
    assert len(buf) == 1


def test_push_batch():
    buf = vc.ReplayBuffer(3, 2, 1)
    n = 5
    obs = np.arange(n * 2, dtype=f32)
    flags = np.array([0, 2, 0, 0, 1], np.uint8)
    buf.push_batch(obs, obs + 100, np.arange(n, dtype=f32), np.arange(n, dtype=f32), flags, flags)
    assert len(buf) == 3
    d = buf.sample_recent(1, 1, 0)
    np.testing.assert_array_equal(d["obs"], [[8, 9]])
    all_rows = buf.sample(3, 3)
    assert set(all_rows["rewards"].tolist()) <= {2.0, 3.0, 4.0}
    assert set(all_rows["terminated"].tolist()) <= {0, 1}
    with pytest.raises(TypeError, match="^argument 'terminated'"):
        buf.push_batch(obs, obs, obs[:n], obs[:n], flags.astype(bool), flags)
    with pytest.raises(RuntimeError) as e:
        buf.push_batch(obs[:6], obs, obs[:n], obs[:2], flags, flags)
    assert str(e.value) == ("Shape mismatch: expected n=2, obs_dim=2, act_dim=1, "
                            "got obs=6, next_obs=10, act=5, rew=2, term=5, trunc=5")


def test_sample_recent_window():
    buf = filled(capacity=3, n=4)
    assert buf.sample_recent(1, 1, 9)["obs"][0, 0] == 3
    with pytest.raises(RuntimeError, match=r"^Buffer error: batch_size 2 > effective window 1 \(window_size=1, count=3\)$"):
        buf.sample_recent(2, 1, 0)


def test_extra_columns():
    buf = vc.ReplayBuffer(4, 2, 1)
    with pytest.raises(RuntimeError, match="^Buffer error: push_extra called before any push\\(\\)$"):
        buf.push_extra(buf.register_column("lp", 1), np.ones(1, f32))
    assert buf.register_column("v", 3) == 1
    with pytest.raises(RuntimeError, match="^invalid column handle: 5$"):
        buf.push_extra(5, np.ones(4, f32)[::2])
    for i in range(5):
        buf.push(np.full(2, i, f32), np.zeros(1, f32), 0.0, False, False)
        buf.push_extra(0, np.array([i * 10], f32))
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected extra column 'lp' dim=1, got values.len\(\)=2$"):
        buf.push_extra(0, np.ones(2, f32))
    d = buf.sample(4, 0)
    assert list(d)[6:] == ["lp", "v"]
    np.testing.assert_array_equal(d["lp"], d["obs"][:, 0] * 10)
    assert d["v"].shape == (4, 3) and not d["v"].any()


@pytest.mark.parametrize("name, text", [
    *[(key, f"column name '{key}' is reserved for a standard sample key")
      for key in ["obs", "next_obs", "actions", "rewards", "terminated", "truncated"]],
    ("lp", "column name 'lp' is already registered"),
])
def test_register_column_refuses_a_name_the_sample_already_uses(name, text):
    buf = filled(capacity=8, n=6)
    assert buf.register_column("lp", 1) == 0
    with pytest.raises(ValueError) as e:
        buf.register_column(name, 1)
    assert type(e.value) is ValueError and str(e.value) == text
    # Nothing changed: no handle was taken, and every key still holds what it names.
    assert buf.register_column("v", 2) == 1
    d = buf.sample(4, 0)
    assert list(d) == ["obs", "next_obs", "actions", "rewards", "terminated", "truncated", "lp", "v"]
    assert d["obs"].shape == (4, 4) and d["terminated"].dtype == np.uint8
    np.testing.assert_array_equal(d["next_obs"], d["obs"] + 1)


def test_the_replay_example_stores_every_transitions_log_prob(capsys):
    example = pathlib.Path(__file__).parents[2] / "examples" / "replay_and_gae.py"
    buf = runpy.run_path(str(example))["buf"]
    d = buf.sample(len(buf), 0)
    # The example's toy policy is a standard normal over two action dimensions.
    want = -0.5 * np.square(d["actions"]).sum(axis=1) - np.log(2 * np.pi)
    np.testing.assert_allclose(d["log_prob"], want, rtol=1e-5)


def test_capacity_zero_refuses_pushes():
    buf = vc.ReplayBuffer(0, 2, 1)
    with pytest.raises(RuntimeError, match="^Buffer error: "):
        buf.push(np.ones(2, f32), np.ones(1, f32), 0.0, False, False)
    assert len(buf) == 0
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size 1 > buffer len 0$"):
        buf.sample(1, 0)


def test_oversized_columns_are_refused_not_truncated():
    with pytest.raises(RuntimeError, match="^Buffer error: "):
        vc.ReplayBuffer(2**62, 2**10, 1)
    with pytest.raises(MemoryError):
        vc.ReplayBuffer(2**40, 2**10, 1)


def test_returned_arrays_are_independent_of_the_buffer():
    buf = filled()
    d = buf.sample(4, 1)
    d["obs"][:] = -1
    d["terminated"][:] = 9
    again = buf.sample(4, 1)
    assert (again["obs"] >= 0).all() and (again["terminated"] <= 1).all()


def test_push_during_sample_is_refused_and_len_succeeds():
    buf = filled(capacity=200_000, obs_dim=64, n=0)
    obs = np.zeros(64 * 200_000, f32)
    buf.push_batch(obs, obs, np.zeros(2 * 200_000, f32), np.zeros(200_000, f32),
                   np.zeros(200_000, np.uint8), np.zeros(200_000, np.uint8))
    errors, lens = [], []
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            buf.sample(200_000, 1)

    t = threading.Thread(target=sampler)
    t.start()
    try:
        for _ in range(2000):
            try:
                buf.push(np.zeros(64, f32), np.zeros(2, f32), 0.0, False, False)
            except RuntimeError as e:
                errors.append(str(e))
            lens.append(len(buf))
            if errors:
                break
    finally:
        stop.set()
        t.join()
    assert errors and set(errors) == {"Already borrowed"}
    assert all(n == 200_000 for n in lens)
