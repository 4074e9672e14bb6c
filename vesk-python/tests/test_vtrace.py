# compute_vtrace against a float32 reference that follows the same order of operations, using the
# system math library's expf for the ratios.
import ctypes
import ctypes.util

import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def fmin(a, b):
    # NaN-aware minimum: a NaN operand yields the other one.
    if np.isnan(a):
        return b
    if np.isnan(b):
        return a
    return a if a < b else b


def reference(log_rhos, rewards, values, dones, b, gamma, rho_bar=1.0, c_bar=1.0):
    n = len(log_rhos)
    b, gamma, rho_bar, c_bar = f32(b), f32(gamma), f32(rho_bar), f32(c_bar)
    vs, pg = np.zeros(n, f32), np.zeros(n, f32)
    vs_next = v_next = b
    with np.errstate(all="ignore"):
        for t in reversed(range(n)):
            ratio = f32(_libm.expf(float(log_rhos[t])))
            rho, c = fmin(rho_bar, ratio), fmin(c_bar, ratio)
            m = f32(1) - dones[t]
            gm = m * gamma
            v, r = values[t], rewards[t]
            if t == n - 1:
                pg[t] = rho * ((r + gamma * (m * b)) - v)
                vs[t] = (v + pg[t]) + (m * b - m * b) * (c * gm)
            else:
                vs[t] = (vs_next - v_next) * (c * gm) + (v + rho * ((r + v_next * gm) - v))
                pg[t] = rho * ((r + vs_next * gm) - v)
            vs_next, v_next = vs[t], v
    return vs, pg


def arrays(*xs):
    return [np.asarray(x, f32) for x in xs]


@pytest.mark.parametrize("rho_bar, c_bar", [(1.0, 1.0), (0.5, 1.0), (2.0, 0.7), (float("nan"), 1.0)])
def test_matches_reference_bitwise(rho_bar, c_bar):
    rng = np.random.default_rng(3)
    n = 300
    log_rhos = rng.normal(scale=0.8, size=n).astype(f32)
    log_rhos[[5, 6, 7]] = [-np.inf, np.nan, 200.0]
    rewards, values = rng.normal(size=(2, n)).astype(f32)
    dones = (rng.random(n) < 0.05).astype(f32)
    dones[11] = 0.5
    vs, pg = vc.compute_vtrace(log_rhos, rewards, values, dones, 0.7, 0.99, rho_bar=rho_bar, c_bar=c_bar)
    assert vs.dtype == np.float32 and pg.dtype == np.float32
    want_vs, want_pg = reference(log_rhos, rewards, values, dones, 0.7, 0.99, rho_bar, c_bar)
    np.testing.assert_array_equal(vs, want_vs)
    np.testing.assert_array_equal(pg, want_pg)


def test_on_policy_is_discounted_return():
    vs, pg = vc.compute_vtrace(*arrays([0, 0, 0], [1, 1, 1], [1, 2, 3], [0, 0, 0]), 4.0, 0.5)
    assert vs.tolist() == [2.25, 2.5, 3.0]
    assert pg.tolist() == [1.25, 0.5, 0.0]


def test_special_ratios_and_done():
    # -inf ratio: no correction; NaN ratio: the thresholds; a done cuts what follows.
    vs, pg = vc.compute_vtrace(*arrays([-np.inf, 0], [2, 3], [1, 1], [0, 0]), 0.0, 1.0)
    assert vs[0] == 1.0 and pg[0] == 0.0
    vs, pg = vc.compute_vtrace(*arrays([np.nan, 0], [2, 3], [1, 1], [0, 0]), 0.0, 1.0, 0.5, 0.25)
    assert np.isfinite(vs).all() and pg[0] == f32(0.5) * ((f32(2) + vs[1]) - f32(1))
    vs, pg = vc.compute_vtrace(*arrays([0, 0], [2, 100], [0.5, 100], [1, 0]), 100.0, 0.9)
    assert vs[0] == 2.0 and pg[0] == 1.5


def test_non_finite_bootstrap_gives_nan_target():
    vs, _ = vc.compute_vtrace(*arrays([0], [1], [0.5], [0]), float("inf"), 0.9)
    assert np.isnan(vs[0])


def test_empty_and_length_mismatch():
    vs, pg = vc.compute_vtrace(*arrays([], [], [], []), 1.0, 0.9)
    assert vs.shape == (0,) and pg.dtype == np.float32
    with pytest.raises(RuntimeError) as e:
        vc.compute_vtrace(*arrays([0] * 3, [0] * 4, [0] * 3, [0] * 3), 0.0, 0.9)
    assert str(e.value) == (
        "Shape mismatch: expected all slices length 3, got log_rhos=3, rewards=4, values=3, dones=3")


def test_argument_errors():
    a = np.zeros(3, f32)
    with pytest.raises(TypeError, match="^argument 'rho_bar': "):
        vc.compute_vtrace(a, a, a, a, 0.0, 0.9, rho_bar=None)
    with pytest.raises(TypeError, match="^argument 'values': 'ndarray' object cannot be converted"):
        vc.compute_vtrace(a, a, np.zeros(3), a, 0.0, 0.9)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.compute_vtrace(a, a, a, np.zeros(6, f32)[::2], 0.0, 0.9)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'gamma'"):
        vc.compute_vtrace(a, a, a, a, 0.0)


def test_signature_and_doc():
    assert vc.compute_vtrace.__text_signature__ == (
        "(log_rhos, rewards, values, dones, bootstrap_value, gamma, rho_bar=1.0, c_bar=1.0)")
    doc = vc.compute_vtrace.__doc__
    assert doc.startswith("Compute V-trace targets and policy gradient advantages")
    for line in ("1-D f32 array of log importance ratios log(pi/mu)",
                 "clipping threshold for importance weights (default 1.0)", "trace cutting threshold (default 1.0)",
                 "(vs, pg_advantages) as a tuple of two numpy f32 arrays"):
        assert line in doc
