# py_sample_mixed: rows equal to the two plain samples it is made of, the checks in order, and its arguments.
import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32
SECOND_SEED = 0x9E3779B97F4A7C15


def filled(n, obs_dim=3, act_dim=2, base=0):
    buf = vc.ReplayBuffer(128, obs_dim, act_dim)
    for i in range(n):
        buf.push(np.full(obs_dim, base + i, f32), np.full(act_dim, -i, f32), float(i), i % 2 == 0, False)
    return buf


def test_function_facts():
    f = vc.py_sample_mixed
    assert f.__module__ == "_vesk_core"
    assert f.__text_signature__ == "(buffer_a, buffer_b, ratio, batch_size, seed)"
    assert f.__doc__ == ("Sample a mixed batch from two ReplayBuffers.\n\n"
                         "Draws ceil(batch_size * ratio) from buffer_a and the remainder from buffer_b.")


@pytest.mark.parametrize("ratio, batch, n_a", [(0.3, 10, 3), (0.05, 10, 1), (0.07, 100, 8), (0.0, 10, 0),
                                               (1.0, 10, 10)])
def test_rows_are_the_two_plain_samples(ratio, batch, n_a):
    a, b = filled(40, base=1000), filled(100, base=2000)
    a.register_column("lp", 1)
    seed = 2**64 - 3  # the second seed wraps around
    d = vc.py_sample_mixed(a, b, ratio, batch, seed)
    assert list(d) == ["obs", "next_obs", "actions", "rewards", "terminated", "truncated"]
    parts = []
    if n_a:
        parts.append(a.sample(n_a, seed))
    if batch - n_a:
        parts.append(b.sample(batch - n_a, (seed + SECOND_SEED) % 2**64))
    for key in d:
        np.testing.assert_array_equal(d[key], np.concatenate([p[key] for p in parts]))


def test_checks_in_order():
    empty, full, small, wide = filled(0), filled(8), filled(2), filled(8, obs_dim=4)
    cases = [
        (empty, empty, 1.5, 4, "Buffer error: ratio must be in [0.0, 1.0], got 1.5"),
        (full, full, -0.1, 4, "Buffer error: ratio must be in [0.0, 1.0], got -0.1"),
        (empty, empty, float("nan"), 4, "Buffer error: ratio must be in [0.0, 1.0], got NaN"),
        (empty, empty, 0.5, 4, "Buffer error: buffer_a is empty but ratio > 0"),
        (full, empty, 0.5, 4, "Buffer error: buffer_b is empty but ratio < 1.0"),
        (small, full, 0.5, 10, "Buffer error: batch_size 5 > buffer len 2"),
        (full, full, 0.5, 0, "Buffer error: batch_size is 0 or both buffers empty"),
        (full, small, 0.5, 10, "Buffer error: batch_size 5 > buffer len 2"),
        (full, wide, 0.5, 4, "Shape mismatch: expected obs_dim=3, act_dim=2, got obs_dim=4, act_dim=2"),
    ]
    for a, b, ratio, batch, message in cases:
        with pytest.raises(RuntimeError) as e:
            vc.py_sample_mixed(a, b, ratio, batch, 1)
        assert str(e.value) == message
    assert vc.py_sample_mixed(full, wide, 1.0, 4, 1)["obs"].shape == (4, 3)
    assert vc.py_sample_mixed(empty, full, 0.0, 4, 1)["obs"].shape == (4, 3)
    assert vc.py_sample_mixed(full, empty, 1.0, 4, 1)["obs"].shape == (4, 3)


def test_arguments():
    a = filled(8)
    d = vc.py_sample_mixed(buffer_a=a, buffer_b=a, ratio=0.5, batch_size=6, seed=3)
    np.testing.assert_array_equal(d["obs"][:3], a.sample(3, 3)["obs"])
    with pytest.raises(TypeError) as e:
        vc.py_sample_mixed(vc.PrioritizedReplayBuffer(4, 3, 2), a, 0.5, 4, 1)
    assert str(e.value) == "argument 'buffer_a': 'PrioritizedReplayBuffer' object cannot be converted to 'ReplayBuffer'"
    with pytest.raises(TypeError, match="^argument 'buffer_b': 'HERBuffer' object"):
        vc.py_sample_mixed(a, vc.HERBuffer(4, 3, 2, 1, 0, 1), 0.5, 4, 1)
    with pytest.raises(TypeError, match="^argument 'ratio': "):
        vc.py_sample_mixed(a, a, "0.5", 4, 1)
    with pytest.raises(OverflowError):
        vc.py_sample_mixed(a, a, 0.5, -1, 1)
