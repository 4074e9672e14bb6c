# RunningStats, EmaRunningStats and RunningStatsVec: the worked examples, references and refusals.
import math

import numpy as np
import pytest

import _vesk_core as vc


def test_running_stats_examples():
    s = vc.RunningStats()
    assert (s.count(), s.mean(), s.var(), s.std(), s.normalize(5.0)) == (0, 0.0, 0.0, 0.0, 0.0)
    s.update(1.0)
    assert s.normalize(100.0) == 0.0
    s.update(3)  # ints convert
    assert (s.count(), s.mean(), s.var(), s.std(), s.normalize(4.0)) == (2, 2.0, 1.0, 1.0, 2.0)
    b = vc.RunningStats()
    b.batch_update(np.array([1.0, 3.0]))
    b.batch_update(np.zeros(0))
    assert (b.count(), b.mean(), b.var()) == (2, 2.0, 1.0)
    four = vc.RunningStats()
    four.batch_update(np.array([1.0, 2.0, 3.0, 4.0]))
    assert four.var() == 1.25
    four.reset()
    assert (four.count(), four.mean(), four.var()) == (0, 0.0, 0.0)


def test_running_stats_batch_matches_singles_and_nan():
    x = np.random.default_rng(0).normal(3.0, 7.0, 1000)
    one, batch = vc.RunningStats(), vc.RunningStats()
    for v in x:
        one.update(v)
    batch.batch_update(x)
    assert (one.count(), one.mean(), one.var()) == (batch.count(), batch.mean(), batch.var())
    assert math.isclose(batch.var(), x.var(), rel_tol=1e-12)
    one.update(float("nan"))
    assert math.isnan(one.mean()) and math.isnan(one.var()) and math.isnan(one.normalize(1.0))


def test_running_stats_refusals():
    s = vc.RunningStats()
    s.update(1.0)
    with pytest.raises(TypeError, match="^argument 'value': "):
        s.update("2")
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        s.batch_update(np.arange(6.0)[::2])
    with pytest.raises(TypeError, match="^argument 'values': "):
        s.batch_update(np.arange(3, dtype=np.float32))
    assert s.count() == 1
    assert vc.RunningStats.__text_signature__ == "()"
    assert vc.RunningStats.__doc__ == "Python-facing RunningStats (Welford's algorithm)."
    assert vc.RunningStats.update.__text_signature__ == "($self, value)"


def test_ema_examples():
    s = vc.EmaRunningStats(0.5)
    assert (s.mean, s.var, s.std, s.count, s.normalize(7.0)) == (0.0, 0.0, 0.0, 0, 0.0)
    s.update(2.0)
    assert (s.mean, s.var, s.count) == (2.0, 0.0, 1)
    s.update(4.0)
    assert (s.mean, s.var, s.std) == (3.0, 1.0, 1.0)
    b = vc.EmaRunningStats(0.5)
    b.batch_update(np.array([2.0, 4.0]))
    assert (b.mean, b.var, b.count) == (3.0, 1.0, 2)
    b.reset()
    assert (b.alpha, b.mean, b.var, b.count) == (0.5, 0.0, 0.0, 0)
    b.update(9.0)
    assert b.mean == 9.0


def test_ema_matches_recurrence():
    x = np.random.default_rng(1).normal(size=200)
    s = vc.EmaRunningStats(0.1)
    s.batch_update(x)
    mean, var = x[0], 0.0
    for v in x[1:]:
        d = v - mean
        inc = 0.1 * d
        mean = mean + inc
        var = (1 - 0.1) * (var + d * inc)
    assert (s.mean, s.var) == (mean, var)


def test_ema_nan_samples():
    s = vc.EmaRunningStats(0.5)
    s.update(float("nan"))
    assert math.isnan(s.mean) and s.var == 0.0 and s.normalize(1.0) == 0.0
    s.update(1.0)
    assert math.isnan(s.var) and math.isnan(s.normalize(1.0))


def test_ema_constructors():
    for bad in (0.0, 1.0, -0.1, float("nan")):
        with pytest.raises(ValueError, match=r"^alpha must be in \(0, 1\)$"):
            vc.EmaRunningStats(bad)
    assert vc.EmaRunningStats.from_window(3).alpha == 0.5
    with pytest.raises(ValueError, match="^window must be >= 1$"):
        vc.EmaRunningStats.from_window(0)
    with pytest.raises(OverflowError):
        vc.EmaRunningStats.from_window(-1)
    assert vc.EmaRunningStats.from_halflife(1.0).alpha == 0.5
    for bad in (0.0, -2.0, float("nan")):
        with pytest.raises(ValueError, match="^halflife must be > 0$"):
            vc.EmaRunningStats.from_halflife(bad)
    # Boundary alphas are admitted: 1.0 follows the last sample, 0.0 keeps the first.
    follow, keep = vc.EmaRunningStats.from_window(1), vc.EmaRunningStats.from_halflife(float("inf"))
    assert (follow.alpha, keep.alpha) == (1.0, 0.0)
    for v in (1.0, 5.0, -2.0):
        follow.update(v)
        keep.update(v)
    assert (follow.mean, follow.var, keep.mean, keep.var) == (-2.0, 0.0, 1.0, 0.0)


def test_ema_class_surface():
    s = vc.EmaRunningStats(0.5)
    with pytest.raises(AttributeError):
        s.mean = 1.0
    assert vc.EmaRunningStats.__text_signature__ == "(alpha)"
    assert vc.EmaRunningStats.__doc__.startswith(
        "Exponential Moving Average running statistics for non-stationary signals.")
    assert vc.EmaRunningStats.from_window.__text_signature__ == "(window)"
    assert vc.EmaRunningStats.from_halflife.__doc__ == "Create from half-life (steps for weight to decay by 50%)."
    assert vc.EmaRunningStats.count.__doc__ == "Number of observations seen."
    assert vc.EmaRunningStats.normalize.__doc__ == "Normalize a value using current EMA mean and std."


def test_vec_examples():
    s = vc.RunningStatsVec(2)
    s.update(np.array([1.0, 10.0]))
    s.update(np.array([3.0, 30.0]))
    assert s.count() == 2 and s.dim() == 2
    assert s.mean().tolist() == [2.0, 20.0]
    assert s.var().tolist() == [1.0, 100.0]
    assert s.std().tolist() == [1.0, 10.0]
    assert s.normalize(np.array([4.0, 0.0])).tolist() == [2.0, -2.0]
    b = vc.RunningStatsVec(2)
    b.batch_update(np.array([1.0, 10.0, 3.0, 30.0]), 2)
    assert b.count() == 2 and b.mean().tolist() == [2.0, 20.0] and b.var().tolist() == [1.0, 100.0]
    fresh = vc.RunningStatsVec(3)
    for out in (fresh.mean(), fresh.var(), fresh.std()):
        assert out.dtype == np.float64 and out.tolist() == [0.0, 0.0, 0.0]
    assert fresh.normalize(np.array([1.0, 2.0, 3.0])).tolist() == [1e8, 2e8, 3e8]
    s.reset()
    assert (s.dim(), s.count(), s.mean().tolist()) == (2, 0, [0.0, 0.0])


def test_vec_batch_against_numpy():
    rng = np.random.default_rng(2)
    rows, dim = 4096, 376
    data = rng.normal(0.5, 3.0, rows * dim)
    s = vc.RunningStatsVec(dim)
    s.batch_update(data[: 10 * dim], 10)
    s.batch_update(data[10 * dim:], rows - 10)
    m = data.reshape(rows, dim)
    np.testing.assert_allclose(s.mean(), m.mean(0), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(s.var(), m.var(0), rtol=1e-11)
    flat = s.normalize_batch(data, rows)
    assert flat.shape == (rows * dim,) and s.count() == rows
    np.testing.assert_array_equal(flat[:dim], s.normalize(data[:dim]))
    np.testing.assert_allclose(flat, ((m - s.mean()) / s.std()).ravel(), rtol=1e-12)
    # Row by row gives the same bits as the batch.
    single = vc.RunningStatsVec(dim)
    for r in range(rows):
        single.update(m[r])
    np.testing.assert_array_equal(single.mean(), s.mean())
    np.testing.assert_array_equal(single.var(), s.var())


def test_vec_nan_stays_in_component():
    s = vc.RunningStatsVec(2)
    s.update(np.array([np.nan, 1.0]))
    s.update(np.array([0.0, 3.0]))
    assert np.isnan(s.mean()[0]) and np.isnan(s.var()[0])
    assert s.mean()[1] == 2.0 and s.var()[1] == 1.0


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.update(np.zeros(3)), ValueError, "expected 2 dimensions, got 3"),
        (lambda s: s.normalize(np.zeros(1)), ValueError, "expected 2 dimensions, got 1"),
        (lambda s: s.batch_update(np.zeros(5), 2), ValueError, "expected 4 elements (batch_size=2 * dim=2), got 5"),
        (lambda s: s.normalize_batch(np.zeros(5), 2), ValueError,
         "expected 4 elements (batch_size=2 * dim=2), got 5"),
        (lambda s: s.batch_update(np.zeros(8)[::2], 2), TypeError, "The given array is not contiguous"),
        (lambda s: s.batch_update(np.zeros(4, np.float32), 2), TypeError,
         "argument 'data': 'ndarray' object cannot be converted to 'ndarray<float64, 1>'"),
        (lambda s: s.batch_update(np.zeros(4), -1), OverflowError, None),
    ],
)
def test_vec_refusals_change_nothing(call, exc, message):
    s = vc.RunningStatsVec(2)
    s.update(np.array([1.0, 2.0]))
    with pytest.raises(exc) as e:
        call(s)
    if message is not None:
        assert str(e.value) == message
    assert s.count() == 1 and s.mean().tolist() == [1.0, 2.0]


def test_vec_huge_batch_size_is_refused():
    s = vc.RunningStatsVec(4)
    with pytest.raises(ValueError, match="batch_size=4611686018427387904 \\* dim=4"):
        s.batch_update(np.zeros(0), 2**62)
    assert s.count() == 0


def test_vec_dimension_zero():
    s = vc.RunningStatsVec(0)
    s.update(np.zeros(0))
    s.batch_update(np.zeros(0), 5)  # empty rows still count
    assert s.count() == 6
    assert s.normalize_batch(np.zeros(0), 2**64 - 1).shape == (0,)
    assert s.normalize(np.zeros(0)).shape == (0,)
    with pytest.raises(ValueError):
        s.batch_update(np.zeros(0), 2**64 - 1)  # the count would wrap
    assert s.count() == 6


def test_vec_too_large_dimension():
    with pytest.raises(MemoryError):
        vc.RunningStatsVec(2**62)


def test_vec_class_surface():
    assert vc.RunningStatsVec.__text_signature__ == "(dim)"
    assert vc.RunningStatsVec.__doc__ == "Python-facing RunningStatsVec (per-dimension Welford's algorithm)."
    assert vc.RunningStatsVec.normalize.__doc__ == "Normalize a single sample: `(values - mean) / max(std, 1e-8)`."
    assert vc.RunningStatsVec.batch_update.__text_signature__ == "($self, data, batch_size)"
    with pytest.raises(TypeError):
        type("Sub", (vc.RunningStatsVec,), {})


def test_self_is_borrowed_before_the_argument_converts():
    # A value whose conversion reads the same object meets the exclusive borrow of update.
    s = vc.EmaRunningStats(0.5)

    class Reentrant:
        def __float__(self):
            return s.mean

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.update(Reentrant())
    assert s.count == 0
    assert s.normalize(Reentrant()) == 0.0  # shared borrows coexist
