# EpisodeTracker and SequenceReplayBuffer: spans, windows inside complete episodes, shapes and errors.
import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32


def test_class_facts():
    t = vc.EpisodeTracker
    assert t.__text_signature__ == "(ring_capacity)"
    assert t.__doc__ == "Tracks episode boundaries within a ring buffer for sequence sampling."
    assert [m for m in vars(t) if not m.startswith("__")] == [
        "notify_push", "invalidate_overwritten", "num_complete_episodes", "sample_windows", "state_dict",
        "load_state_dict"]
    assert t.notify_push.__text_signature__ == "($self, write_pos, done)"
    assert t.invalidate_overwritten.__text_signature__ == "($self, write_pos, count)"
    assert t.num_complete_episodes.__text_signature__ == "($self)"
    assert t.sample_windows.__doc__ == "Sample windows. Returns list of (episode_idx, ring_start, length) tuples."
    assert not hasattr(t, "__len__")
    s = vc.SequenceReplayBuffer
    assert s.__text_signature__ == "(capacity, obs_dim, act_dim)"
    assert s.__doc__ == ("Episode-aware replay buffer for sampling contiguous subsequences.\n\n"
                         "Sequences never cross episode boundaries, making this suitable for\n"
                         "recurrent / transformer-based RL policies.")
    assert [m for m in vars(s) if not m.startswith("__")] == [
        "num_complete_episodes", "push", "sample_sequences", "sample", "state_dict", "load_state_dict"]
    assert s.push.__text_signature__ == "($self, obs, next_obs, action, reward, terminated, truncated)"
    assert s.sample.__doc__ == "Standard i.i.d. sampling (delegates to inner ReplayBuffer)."
    assert s.sample_sequences.__doc__ == ("Sample contiguous sequences. Returns dict with 3D obs/actions "
                                          "and 2D rewards.")


def tracker_with_spans():
    """Ring of 8 with spans {6, 4} (positions 6, 7, 0, 1) and {2, 3}."""
    t = vc.EpisodeTracker(8)
    for pos, done in [(6, False), (7, False), (0, False), (1, True), (2, False), (3, False), (4, True)]:
        t.notify_push(pos, done)
    return t


@pytest.mark.parametrize("write_pos, count, kept", [(0, 1, [(2, 3)]), (2, 1, [(6, 4)]), (5, 2, [(2, 3)]),
                                                    (1, 0, [(6, 4), (2, 3)]), (4, 3, [])])
def test_invalidate_overwritten(write_pos, count, kept):
    t = tracker_with_spans()
    t.invalidate_overwritten(write_pos, count)
    assert t.num_complete_episodes() == len(kept)
    # A window as long as its span starts at the span's start; episode_idx indexes the remaining list.
    for idx, (start, length) in enumerate(kept):
        windows = [w for w in t.sample_windows(50, length, 1) if w[0] == idx]
        assert windows and all(w == (idx, start, length) for w in windows)


def test_sample_windows():
    t = tracker_with_spans()
    windows = t.sample_windows(200, 2, 3)
    assert isinstance(windows, list) and all(type(w) is tuple and len(w) == 3 for w in windows)
    starts = {(i, s) for i, s, n in windows}
    assert starts == {(0, 6), (0, 7), (0, 0), (1, 2), (1, 3)}
    assert t.sample_windows(200, 2, 3) == windows
    assert t.sample_windows(0, 4, 3) == []
    with pytest.raises(RuntimeError, match="^Buffer error: no episodes with length >= 5$"):
        t.sample_windows(0, 5, 3)
    with pytest.raises(TypeError, match="^argument 'done': "):
        t.notify_push(0, 1)
    with pytest.raises(RuntimeError, match="^Buffer error: ring_capacity must be at least 1$"):
        vc.EpisodeTracker(0)


def push_episodes(buf, lengths, obs_dim, act_dim, first=0, close_last=True):
    """Push number i has obs [i, i, ...]; each episode ends on a done flag (truncation for odd pushes)."""
    i = first
    for e, length in enumerate(lengths):
        for s in range(length):
            done = s + 1 == length and (close_last or e + 1 < len(lengths))
            buf.push(np.full(obs_dim, i, f32), np.full(obs_dim, i + 0.5, f32), np.full(act_dim, -i, f32), i / 4,
                     done and i % 2 == 0, done and i % 2 == 1)
            i += 1
    return i


def test_sample_sequences_windows_lie_inside_complete_episodes():
    buf = vc.SequenceReplayBuffer(16, 3, 1)
    # Pushes 0-5, 6-9, 10-14, then 15-18 across the ring's end (dropping the first episode), then an open
    # episode over the first episode's old slots.
    n = push_episodes(buf, [6, 4, 5, 4], 3, 1)
    push_episodes(buf, [2], 3, 1, first=n, close_last=False)
    assert len(buf) == 16 and buf.num_complete_episodes() == 3
    episodes = [range(6, 10), range(10, 15), range(15, 19)]
    d = buf.sample_sequences(64, 4, 7)
    assert list(d) == ["obs", "next_obs", "actions", "rewards", "terminated", "truncated"]
    assert d["obs"].shape == (64, 4, 3) and d["actions"].shape == (64, 4, 1) and d["rewards"].shape == (64, 4)
    assert d["terminated"].dtype == np.uint8 and d["terminated"].shape == (64, 4)
    pushes = d["obs"][:, :, 0].astype(int)
    for w in pushes:
        assert any(w[0] in ep and w[-1] in ep for ep in episodes)
        np.testing.assert_array_equal(w, np.arange(w[0], w[0] + 4))
    assert any(w[0] == 15 for w in pushes)  # the window that wraps from slot 15 to slot 0
    np.testing.assert_array_equal(d["next_obs"][:, :, 2], pushes + 0.5)
    np.testing.assert_array_equal(d["actions"][:, :, 0], -pushes)
    np.testing.assert_array_equal(d["rewards"], (pushes / 4).astype(f32))
    last = np.isin(pushes, [9, 14, 18])
    np.testing.assert_array_equal(d["terminated"] | d["truncated"], last.astype(np.uint8))
    np.testing.assert_array_equal(d["truncated"], (last & (pushes % 2 == 1)).astype(np.uint8))
    again = buf.sample_sequences(64, 4, 7)
    for key in d:
        np.testing.assert_array_equal(again[key], d[key])


def test_sample_sequences_shapes_and_errors():
    buf = vc.SequenceReplayBuffer(8, 2, 1)
    with pytest.raises(RuntimeError, match="^Buffer error: no episodes with length >= 0$"):
        buf.sample_sequences(0, 0, 1)
    push_episodes(buf, [3], 2, 1)
    assert buf.sample_sequences(5, 0, 1)["obs"].shape == (5, 0, 2)
    assert buf.sample_sequences(0, 3, 1)["actions"].shape == (0, 3, 1)
    with pytest.raises(RuntimeError, match="^Buffer error: no episodes with length >= 4$"):
        buf.sample_sequences(0, 4, 1)
    d = buf.sample(3, 1)
    assert d["obs"].shape == (3, 2) and d["actions"].shape == (3,)
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size 4 > buffer len 3$"):
        buf.sample(4, 1)
    with pytest.raises(MemoryError):
        buf.sample_sequences(2**62, 3, 1)
    with pytest.raises(RuntimeError, match="^Buffer error: capacity must be at least 1$"):
        vc.SequenceReplayBuffer(0, 2, 1)


def test_push_errors_change_nothing():
    buf = vc.SequenceReplayBuffer(3, 2, 1)
    push_episodes(buf, [3], 2, 1)
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected act_dim=1, got action.len\(\)=2$"):
        buf.push(np.ones(2, f32), np.ones(2, f32), np.ones(2, f32), 0.0, True, False)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        buf.push(np.ones(2, f32), np.ones(4, f32)[::2], np.ones(1, f32), 0.0, True, False)
    assert buf.num_complete_episodes() == 1 and len(buf) == 3
    assert buf.sample_sequences(1, 3, 0)["obs"].shape == (1, 3, 2)
