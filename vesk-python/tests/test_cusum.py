# CusumDetector: the worked examples, burn-in, resets, NaN handling and settings checks.
import numpy as np
import pytest

import _vesk_core as vc


def test_batch_stops_at_first_alarm():
    d = vc.CusumDetector(0.0, 0.5, 4.0)
    assert d.batch_update(np.array([0.0, 0.0, 5.0, 5.0])) == 2
    assert (d.count, d.alarm_count, d.s_pos, d.s_neg) == (3, 1, 4.5, 0.0)
    assert d.batch_update(np.zeros(0)) is None and d.count == 3
    assert d.update(5.0) is True  # the sums are not cleared by an alarm
    d.reset()
    assert (d.s_pos, d.s_neg, d.count, d.alarm_count) == (0.0, 0.0, 4, 2)


def test_threshold_is_strict():
    d = vc.CusumDetector(0.0, 0.0, 1.0)
    assert d.update(1.0) is False
    assert d.update(0.5) is True


def test_matches_recurrence():
    x = np.random.default_rng(4).normal(0.3, 1.0, 500)
    d = vc.CusumDetector(0.0, 0.2, 1e9)
    sp = sn = 0.0
    for v in x:
        d.update(v)
        sp = max(sp + v - 0.0 - 0.2, 0.0)
        sn = max(sn - v + 0.0 - 0.2, 0.0)
    assert (d.s_pos, d.s_neg) == (sp, sn)


def test_burnin():
    d = vc.CusumDetector.with_burnin(3, 0.5, 4.0)
    assert (d.mu_0, d.is_ready) == (0.0, False)
    assert [d.update(v) for v in (1.0, 2.0, 3.0)] == [False, False, False]
    assert (d.is_ready, d.mu_0) == (True, 2.0)
    assert d.update(10.0) is True
    assert (d.s_pos, d.s_neg) == (7.5, 0.0)
    d.reset_with_burnin()
    assert (d.count, d.is_ready, d.alarm_count, d.mu_0) == (0, False, 1, 2.0)
    plain = vc.CusumDetector(1.0, 0.5, 4.0)
    plain.update(9.0)
    plain.reset_with_burnin()
    assert (plain.is_ready, plain.mu_0, plain.count, plain.s_pos) == (True, 1.0, 0, 0.0)


def test_set_mu_and_nan():
    d = vc.CusumDetector(0.0, 0.5, 100.0)
    d.update(30.0)
    d.set_mu(5.0)
    assert (d.mu_0, d.s_pos, d.s_neg) == (5.0, 0.0, 0.0)
    d.update(50.0)
    assert d.update(float("nan")) is False
    assert (d.s_pos, d.s_neg) == (0.0, 0.0)
    assert str(d.s_pos) == "0.0"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: vc.CusumDetector.with_burnin(0, 0.5, 4.0), "burnin must be > 0"),
        (lambda: vc.CusumDetector(0.0, -1.0, 4.0), "delta must be non-negative"),
        (lambda: vc.CusumDetector(0.0, float("nan"), 4.0), "delta must be non-negative"),
        (lambda: vc.CusumDetector(0.0, -1.0, 0.0), "delta must be non-negative"),
        (lambda: vc.CusumDetector(0.0, 0.5, 0.0), "h must be positive"),
        (lambda: vc.CusumDetector.with_burnin(2, 0.5, float("nan")), "h must be positive"),
    ],
)
def test_settings_checks(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


def test_argument_errors_and_surface():
    d = vc.CusumDetector(0.0, 0.5, 4.0)
    with pytest.raises(TypeError, match="^argument 'mu_0': "):
        d.set_mu("x")
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        d.batch_update(np.zeros(4)[::2])
    with pytest.raises(OverflowError):
        vc.CusumDetector.with_burnin(-1, 0.5, 4.0)
    with pytest.raises(AttributeError):
        d.s_pos = 1.0
    assert d.count == 0
    assert vc.CusumDetector.__text_signature__ == "(mu_0, delta, h)"
    assert vc.CusumDetector.__doc__.startswith("Two-sided CUSUM change-point detector.")
    assert vc.CusumDetector.s_pos.__doc__ == "Current upward CUSUM statistic."
    assert vc.CusumDetector.with_burnin.__text_signature__ == "(burnin, delta, h)"
    assert vc.CusumDetector.batch_update.__doc__ == "Feed a batch. Returns the index of the first alarm, or None."
