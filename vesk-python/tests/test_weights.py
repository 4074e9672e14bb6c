# polyak_update, reptile_update and average_weight_vectors: float32 references, in-place safety, refusals,
# Ctrl-C while the vectors convert.
import numpy as np
import pytest

import _vesk_core as vc
from signal_helpers import sequence_asking_for_sigint

f32 = np.float32


def test_examples():
    t = np.zeros(2, f32)
    assert vc.polyak_update(t, np.array([2.0, 4.0], f32), 0.5) is None
    assert t.tolist() == [1.0, 2.0]
    m = np.ones(2, f32)
    vc.reptile_update(meta_params=m, task_params=np.array([3.0, 5.0], f32), meta_lr=0.5)
    assert m.tolist() == [2.0, 3.0]
    e = np.zeros(0, f32)
    vc.polyak_update(e, e, 0.3)


def test_float32_references():
    rng = np.random.default_rng(5)
    target, source = rng.normal(size=(2, 1000)).astype(f32)
    tau = f32(0.1)  # the float argument narrowed to float32 first
    p = target.copy()
    vc.polyak_update(p, source, 0.1)
    np.testing.assert_array_equal(p, tau * source + (f32(1) - tau) * target)
    r = target.copy()
    vc.reptile_update(r, source, 0.1)
    np.testing.assert_array_equal(r, target + (source - target) * tau)


def test_non_finite_edges():
    t = np.array([5.0, np.inf], f32)
    with np.errstate(invalid="ignore"):
        vc.polyak_update(t, np.array([1.0, 2.0], f32), 1.0)
    assert t[0] == 1.0 and np.isnan(t[1])


@pytest.mark.parametrize("shift", [1, -1, 7])
def test_overlapping_source_reads_the_original(shift):
    base = np.arange(1, 41, dtype=f32)
    n, t0 = 20, 10
    for fn in (vc.polyak_update, vc.reptile_update):
        want = base[t0:t0 + n].copy()
        fn(want, base[t0 + shift:t0 + shift + n].copy(), 0.25)
        buf = base.copy()
        fn(buf[t0:t0 + n], buf[t0 + shift:t0 + shift + n], 0.25)
        np.testing.assert_array_equal(buf[t0:t0 + n], want)
        np.testing.assert_array_equal(buf[:t0], base[:t0])


def test_unwriteable_targets_are_refused():
    read_only = np.zeros(3, f32)
    read_only.flags.writeable = False
    from_bytes = np.frombuffer(bytes(12), f32)
    for target in (read_only, from_bytes):
        with pytest.raises(RuntimeError, match="^target must be a writeable array$"):
            vc.polyak_update(target, np.ones(3, f32), 0.5)
        assert target.tolist() == [0.0, 0.0, 0.0]
    with pytest.raises(RuntimeError, match="^meta_params must be a writeable array$"):
        vc.reptile_update(read_only, np.ones(3, f32), 0.5)


def test_refusals_in_order():
    t = np.zeros(3, f32)
    with pytest.raises(TypeError, match="^argument 'target': 'ndarray' object cannot be converted"):
        vc.polyak_update(np.zeros(3), t, 0.5)
    with pytest.raises(TypeError, match="^argument 'task_params': "):
        vc.reptile_update(t, [1.0, 2.0, 3.0], 0.5)
    with pytest.raises(TypeError, match="^argument 'tau': "):
        vc.polyak_update(t, t, "x")
    strided = np.zeros(6, f32)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.polyak_update(strided, strided, 0.5)  # the source is checked first
    with pytest.raises(RuntimeError, match="^target must be a contiguous array$"):
        vc.polyak_update(strided, t, 0.5)
    with pytest.raises(RuntimeError, match="^meta_params must be a contiguous array$"):
        vc.reptile_update(strided, t, 0.5)
    with pytest.raises(RuntimeError) as e:
        vc.polyak_update(t, np.ones(2, f32), 0.5)
    assert str(e.value) == "Shape mismatch: expected target.len()=3, got source.len()=2"
    assert t.tolist() == [0.0, 0.0, 0.0]


def test_average():
    a, b = np.array([1.0, 2.0], f32), np.array([3.0, 4.0], f32)
    out = vc.average_weight_vectors([a, b])
    assert out.dtype == np.float32 and out.tolist() == [2.0, 3.0]
    assert a.tolist() == [1.0, 2.0]
    assert vc.average_weight_vectors((a, b)).tolist() == [2.0, 3.0]
    assert vc.average_weight_vectors(np.array([[1, 2], [3, 4]], f32)).tolist() == [2.0, 3.0]
    # Summed in list order in float32 from 0: (0 + 1) + 1e8 rounds to 1e8, so the mean is 0.
    assert vc.average_weight_vectors([np.array([1.0], f32), np.array([1e8], f32),
                                      np.array([-1e8], f32)]).tolist() == [0.0]
    rng = np.random.default_rng(6)
    vs = list(rng.normal(size=(5, 100)).astype(f32))
    want = np.zeros(100, f32)
    for v in vs:
        want = v + want
    np.testing.assert_array_equal(vc.average_weight_vectors(vs), want / f32(5))


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        ([], RuntimeError, "Buffer error: cannot average zero weight vectors"),
        ([np.zeros(2, f32), np.zeros(3, f32)], RuntimeError,
         "Shape mismatch: expected all vectors length 2, got vectors[1].len()=3"),
        ("abc", TypeError, "argument 'vectors': Can't extract `str` to `std::vector`"),
        (5, TypeError, "argument 'vectors': 'int' object cannot be converted to 'Sequence'"),
        ([np.zeros(2, f32), np.zeros(2)], TypeError,
         "argument 'vectors': 'ndarray' object cannot be converted to 'ndarray<float32, 1>'"),
        ([np.zeros(4, f32)[::2]], TypeError, "The given array is not contiguous"),
    ],
)
def test_average_refusals(arg, exc, message):
    with pytest.raises(exc) as e:
        vc.average_weight_vectors(arg)
    assert str(e.value) == message


def test_ctrl_c_ends_the_conversion_of_the_vectors():
    vectors, unread = sequence_asking_for_sigint([np.ones(2, f32)] * 4096)  # several looks at pending signals
    with pytest.raises(KeyboardInterrupt):
        vc.average_weight_vectors(vectors)
    assert unread.__length_hint__() > 0  # raised while the vectors converted, not once the call returned


def test_docs():
    assert vc.polyak_update.__text_signature__ == "(target, source, tau)"
    assert vc.polyak_update.__doc__ == (
        "Polyak (EMA) update: target = tau * source + (1-tau) * target.\nModifies target in-place.")
    assert vc.reptile_update.__doc__ == (
        "Reptile weight update: meta_params += lr * (task_params - meta_params).\nModifies meta_params in-place.")
    assert vc.average_weight_vectors.__doc__ == "Average weight vectors. Returns a new numpy array."
