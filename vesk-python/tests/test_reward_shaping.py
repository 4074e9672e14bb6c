# shape_rewards_pbrs and compute_goal_distance_potentials against NumPy and plain-Python references.
import math

import numpy as np
import pytest

import _vesk_core as vc


def test_shaping_example_and_reference():
    out = vc.shape_rewards_pbrs(np.array([1.0, 1.0]), np.array([0.0, 2.0]), np.array([1.0, 3.0]), 0.5,
                                np.array([0.0, 1.0]))
    assert out.dtype == np.float64 and out.tolist() == [1.5, 1.0]
    rng = np.random.default_rng(7)
    r, pc, pn = rng.normal(size=(3, 500))
    d = rng.choice([0.0, 1.0, 0.5, 2.0, -1.0, np.nan, -0.0], 500)
    got = vc.shape_rewards_pbrs(r, pc, pn, 0.97, d)
    np.testing.assert_array_equal(got, np.where(d == 1.0, r, (r + 0.97 * pn) - pc))
    assert vc.shape_rewards_pbrs(*[np.zeros(0)] * 3, 0.9, np.zeros(0)).shape == (0,)


def test_shaping_refusals():
    z = np.zeros(3)
    with pytest.raises(RuntimeError) as e:
        vc.shape_rewards_pbrs(z, np.zeros(2), z, 0.9, z)
    assert str(e.value) == "Shape mismatch: expected all slices length 3, got phi_current=2, phi_next=3, dones=3"
    with pytest.raises(TypeError, match="^argument 'rewards': "):
        vc.shape_rewards_pbrs(z.astype(np.float32), z, z, 0.9, z)
    with pytest.raises(TypeError, match="^argument 'dones': "):
        vc.shape_rewards_pbrs(z, z, z, 0.9, np.zeros(3, bool))
    with pytest.raises(TypeError, match="^argument 'gamma': "):
        vc.shape_rewards_pbrs(z, z, z, "x", z)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.shape_rewards_pbrs(z, z, np.zeros(6)[::2], 0.9, z)


def potentials(obs, goal, obs_dim, start, k, scale):
    out = []
    for row in range(len(obs) // obs_dim):
        s = -0.0
        for j in range(k):
            d = obs[row * obs_dim + start + j] - goal[j]
            s = s + d * d
        out.append(math.sqrt(s) * -scale)
    return out


def test_goal_potentials_examples_and_reference():
    obs = np.array([0, 0, 3, 4, 1, 1, 1, 1], np.float64)
    goal = np.zeros(2)
    assert vc.compute_goal_distance_potentials(obs, goal, 4, 2, 2, 1.0).tolist() == [-5.0, -math.sqrt(2)]
    assert vc.compute_goal_distance_potentials(obs, goal, 4, 2, 2, 2.0).tolist() == [-10.0, -2 * math.sqrt(2)]
    rng = np.random.default_rng(8)
    obs, goal = rng.normal(size=7 * 100), rng.normal(size=4)
    got = vc.compute_goal_distance_potentials(obs, goal, 7, 2, 4, 0.3)
    assert got.tolist() == potentials(obs, goal, 7, 2, 4, 0.3)
    assert vc.compute_goal_distance_potentials(np.zeros(0), goal, 4, 0, 4, 1.0).shape == (0,)
    empty_goal = vc.compute_goal_distance_potentials(np.ones(4), np.zeros(0), 2, 1, 0, 3.0)
    assert empty_goal.tolist() == [0.0, 0.0] and not np.signbit(empty_goal).any()


@pytest.mark.parametrize(
    "n_obs, n_goal, obs_dim, start, k, message",
    [
        (8, 3, 0, 0, 2, "goal.len() == goal_dim=2, got goal.len()=3"),
        (8, 2, 0, 0, 2, "obs_dim > 0, got obs_dim=0"),
        (7, 2, 4, 0, 2, "observations.len() divisible by obs_dim=4, got observations.len()=7"),
        (8, 2, 4, 3, 2, "goal_start + goal_dim <= obs_dim=4, got goal_start=3, goal_dim=2"),
        (8, 1, 4, 2**64 - 1, 1, "goal_start + goal_dim <= obs_dim=4, got goal_start=18446744073709551615, goal_dim=1"),
    ],
)
def test_goal_checks_in_order(n_obs, n_goal, obs_dim, start, k, message):
    with pytest.raises(RuntimeError) as e:
        vc.compute_goal_distance_potentials(np.zeros(n_obs), np.zeros(n_goal), obs_dim, start, k, 1.0)
    assert str(e.value) == "Shape mismatch: expected " + message


def test_goal_argument_errors_and_docs():
    with pytest.raises(OverflowError):
        vc.compute_goal_distance_potentials(np.zeros(4), np.zeros(1), -4, 0, 1, 1.0)
    with pytest.raises(TypeError, match="^argument 'obs_dim': "):
        vc.compute_goal_distance_potentials(np.zeros(4), np.zeros(1), 4.0, 0, 1, 1.0)
    assert vc.shape_rewards_pbrs.__doc__ == (
        "Compute PBRS shaped rewards: r' = r + gamma * Phi(s') - Phi(s).\n\n"
        "At episode boundaries (dones[i] == 1.0), the potential difference\n"
        "is zeroed out: r'_i = r_i (no shaping across episode boundaries).")
    assert vc.compute_goal_distance_potentials.__text_signature__ == (
        "(observations, goal, obs_dim, goal_start, goal_dim, scale)")
