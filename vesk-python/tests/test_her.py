# HERBuffer: construction, the uniform/relabelled split and relabelled rows against a NumPy reference.
import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32
# obs = [tag, achieved goal (2), desired goal (2)]
OBS, GOAL, ACHIEVED, DESIRED = 5, 2, 1, 3


def test_class_facts():
    cls = vc.HERBuffer
    assert cls.__text_signature__ == ("(capacity, obs_dim, act_dim, goal_dim, achieved_goal_start, "
                                      "desired_goal_start, strategy=\"future\", k=4, goal_tolerance=0.05)")
    assert cls.__doc__ == ("Hindsight Experience Replay buffer for goal-conditioned RL.\n\n"
                           "Automatically relabels goals during sampling using the specified\n"
                           "strategy (final, future, or episode).")
    assert [m for m in vars(cls) if not m.startswith("__")] == ["num_complete_episodes", "push", "sample",
                                                                  "state_dict", "load_state_dict"]
    assert cls.push.__text_signature__ == "($self, obs, next_obs, action, reward, terminated, truncated)"
    assert cls.sample.__text_signature__ == "($self, batch_size, her_ratio=0.8, seed=42)"
    assert cls.sample.__doc__ == "Sample with HER relabeling. Returns dict with numpy arrays."


def test_construction_checks():
    with pytest.raises(ValueError) as e:
        vc.HERBuffer(8, OBS, 1, GOAL, ACHIEVED, DESIRED, "Future")
    assert str(e.value) == "unknown HER strategy: Future. Expected 'final', 'future', or 'episode'"
    with pytest.raises(TypeError, match="^argument 'k': "):
        vc.HERBuffer(8, OBS, 1, GOAL, ACHIEVED, DESIRED, "bogus", k=1.5)
    with pytest.raises(RuntimeError, match="^Buffer error: desired_goal_start 4 \\+ goal_dim 2 exceeds obs_dim 5$"):
        vc.HERBuffer(8, OBS, 1, GOAL, ACHIEVED, 4)
    with pytest.raises(RuntimeError, match="^Buffer error: capacity must be at least 1$"):
        vc.HERBuffer(0, OBS, 1, GOAL, ACHIEVED, DESIRED)


def fill(buf, episodes, open_steps=0):
    """Episode e step s: tag e*100+s; next_obs's achieved goal (s * 0.3, e); desired goal (9, 9)."""
    for e, length in enumerate(episodes + [open_steps]):
        is_open = e == len(episodes)
        for s in range(length):
            tag = e * 100 + s
            obs = np.array([tag, 0, 0, 9, 9], f32)
            nxt = np.array([tag + 0.5, s * 0.3, e, 9, 9], f32)
            done = not is_open and s + 1 == length
            buf.push(obs, nxt, np.array([-tag], f32), 7.0, done and e % 2 == 0, done and e % 2 == 1)


def stored(episodes):
    """tag -> (obs, next_obs) as pushed."""
    out = {}
    for e, length in enumerate(episodes):
        for s in range(length):
            tag = e * 100 + s
            out[tag] = (np.array([tag, 0, 0, 9, 9], f32), np.array([tag + 0.5, s * 0.3, e, 9, 9], f32))
    return out


@pytest.mark.parametrize("batch, ratio, n_her", [(10, 0.8, 8), (5, 0.8, 4), (4, 0.8, 4), (256, 0.8, 205),
                                                 (10, 0.0, 0), (10, -1.0, 0), (10, float("nan"), 0),
                                                 (10, 1.0, 10), (10, 2.5, 10), (0, 0.8, 0)])
def test_relabelled_count(batch, ratio, n_her):
    buf = vc.HERBuffer(500, OBS, 1, GOAL, ACHIEVED, DESIRED)
    fill(buf, [10] * 40)
    d = buf.sample(batch, ratio, 3)
    assert d["obs"].shape == (batch, OBS) and d["actions"].shape == (batch,)
    relabelled = d["rewards"] != 7.0
    np.testing.assert_array_equal(relabelled, np.arange(batch) >= batch - n_her)


def test_ratio_above_one_is_capped_at_the_batch():
    buf = vc.HERBuffer(50, OBS, 1, GOAL, ACHIEVED, DESIRED)
    fill(buf, [5, 5])
    capped, full = buf.sample(12, 3.0, 1), buf.sample(12, 1.0, 1)
    for key in full:
        np.testing.assert_array_equal(capped[key], full[key])


@pytest.mark.parametrize("strategy", ["final", "future", "episode"])
def test_relabelled_rows_against_numpy(strategy):
    episodes = [4, 6, 1, 3]
    tol = f32(0.35)
    buf = vc.HERBuffer(64, OBS, 1, GOAL, ACHIEVED, DESIRED, strategy, goal_tolerance=0.35)
    fill(buf, episodes, open_steps=2)
    assert len(buf) == 16 and buf.num_complete_episodes() == 4
    rows = stored(episodes)
    d = buf.sample(300, 1.0, 5)
    for obs, nxt, act, rew, term, trunc in zip(d["obs"], d["next_obs"], d["actions"], d["rewards"],
                                               d["terminated"], d["truncated"]):
        tag = int(obs[0])
        e, s = divmod(tag, 100)
        assert e < len(episodes)  # never the open episode
        src_obs, src_next = rows[tag]
        goal = obs[DESIRED:DESIRED + GOAL]
        np.testing.assert_array_equal(nxt[DESIRED:DESIRED + GOAL], goal)
        # The goal is the achieved goal of a step of the same episode, as the strategy allows.
        g = int(round(goal[0] / f32(0.3)))
        np.testing.assert_array_equal(goal, rows[e * 100 + g][1][ACHIEVED:ACHIEVED + GOAL])
        last = episodes[e] - 1
        allowed = {"final": {last}, "future": set(range(s + 1, last + 1)) or {s}, "episode": set(range(last + 1))}
        assert g in allowed[strategy]
        keep = np.r_[0:DESIRED, DESIRED + GOAL:OBS]
        np.testing.assert_array_equal(obs[keep], src_obs[keep])
        np.testing.assert_array_equal(nxt[keep], src_next[keep])
        dist = f32(0)
        for i in range(GOAL):
            diff = f32(src_next[ACHIEVED + i] - goal[i])
            dist = f32(dist + f32(diff * diff))
        assert rew == (0.0 if dist < f32(tol * tol) else -1.0)
        assert act == -tag and term == (s == last and e % 2 == 0) and trunc == (s == last and e % 2 == 1)
    again = buf.sample(300, 1.0, 5)
    for key in d:
        np.testing.assert_array_equal(again[key], d[key])


def test_sample_errors():
    buf = vc.HERBuffer(8, OBS, 1, GOAL, ACHIEVED, DESIRED)
    with pytest.raises(RuntimeError, match="^Buffer error: buffer is empty$"):
        buf.sample(1)
    fill(buf, [], open_steps=2)
    with pytest.raises(RuntimeError, match="^Buffer error: no complete episodes for HER relabeling$"):
        buf.sample(0, 0.0)
    buf2 = vc.HERBuffer(8, OBS, 1, GOAL, ACHIEVED, DESIRED)
    fill(buf2, [3])
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size 5 > buffer len 3$"):
        buf2.sample(10, 0.5)
    assert (buf2.sample(50, 1.0)["rewards"] != 7.0).all()
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected obs_dim=5, got next_obs.len\(\)=2$"):
        buf2.push(np.ones(OBS, f32), np.ones(2, f32), np.ones(1, f32), 0.0, True, False)
    assert len(buf2) == 3 and buf2.num_complete_episodes() == 1
