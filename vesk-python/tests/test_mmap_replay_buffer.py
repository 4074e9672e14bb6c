# MmapReplayBuffer: spilling to the memory-mapped file, sampling across tiers, closing and safe file handling.
import os
import pathlib
import resource
import signal
import stat

import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32
OBS, ACT = 4, 1
RECORD = np.dtype([("obs", "<f4", (OBS,)), ("next_obs", "<f4", (OBS,)), ("action", "<f4", (ACT,)), ("reward", "<f4"),
                   ("terminated", "u1"), ("truncated", "u1")])
assert RECORD.itemsize == 42


def read_file(path):
    """The spill file parsed independently: header (three little-endian u64) and packed records."""
    raw = pathlib.Path(path).read_bytes()
    return np.frombuffer(raw[:24], "<u8").tolist(), np.frombuffer(raw[24:], RECORD)


def push_row(buf, i, **kw):
    """Row i: obs {i, i+.25, i+.5, i+.75}, next_obs = -obs, action 2i, reward i, flags from i."""
    obs = i + np.arange(OBS, dtype=f32) / 4
    buf.push(obs, np.array([2 * i], f32), float(i), i % 2 == 1, i % 3 == 0, -obs, **kw)


def stored_ids(buf, seeds=range(40)):
    ids = set()
    for seed in seeds:
        d = buf.sample(len(buf), seed)
        ids.update(d["rewards"].astype(int).tolist())
        check_rows(d)
    return ids


def check_rows(d):
    i = d["rewards"]
    np.testing.assert_array_equal(d["obs"], i[:, None] + np.arange(OBS, dtype=f32) / 4)
    np.testing.assert_array_equal(d["next_obs"], -d["obs"])
    np.testing.assert_array_equal(d["actions"], 2 * i)
    np.testing.assert_array_equal(d["terminated"], (i.astype(int) % 2 == 1).astype(np.uint8))
    np.testing.assert_array_equal(d["truncated"], (i.astype(int) % 3 == 0).astype(np.uint8))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "cold.bin")


def test_class_facts():
    cls = vc.MmapReplayBuffer
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(hot_capacity, total_capacity, obs_dim, act_dim, cold_path)"
    assert cls.__doc__ == ("Memory-mapped replay buffer that spills to disk when RAM is exceeded.\n\n"
                           "Hot (recent) data stays in memory; cold (overflow) data is memory-mapped\n"
                           "from a file for lazy on-demand paging.\n\n"
                           "The spill file at ``cold_path`` is this buffer's own: created with mode 0600,\n"
                           "never opened through a symbolic link, and removed by ``close()`` only if it is\n"
                           "still the file the buffer created. So a buffer cannot be pickled or copied:\n"
                           "``state_dict()`` holds every row of both tiers (the path is not part of it),\n"
                           "and ``load_state_dict()`` writes the cold rows into the loading buffer's own\n"
                           "file, made with the same capacities and dimensions.")
    assert cls.push.__text_signature__ == "($self, obs, action, reward, terminated, truncated, next_obs=None)"
    assert cls.push_batch.__doc__ == "Push multiple transitions at once from flat numpy arrays."
    assert cls.sample.__text_signature__ == "($self, batch_size, seed)"
    assert cls.close.__text_signature__ == "($self)"


@pytest.mark.parametrize("args, text", [
    ((0, 10, 4, 1), "hot_capacity must be > 0"),
    ((4, 3, 0, 1), "total_capacity must be >= hot_capacity"),
    ((4, 10, 0, 1), "obs_dim must be > 0"),
    ((4, 10, 4, 0), "act_dim must be > 0"),
    ((1, 2**62, 4, 1), "cold tier of 4611686018427387903 records is too large for one spill file"),
])
def test_construction_checks(args, text, path):
    with pytest.raises(RuntimeError, match=f"^Buffer error: {text}$"):
        vc.MmapReplayBuffer(*args, path)
    assert not os.path.exists(path)


@pytest.mark.parametrize("bad", [pathlib.Path("/tmp/x"), b"/tmp/x", None])
def test_cold_path_must_be_str(bad):
    with pytest.raises(TypeError, match="^argument 'cold_path': "):
        vc.MmapReplayBuffer(4, 10, 4, 1, bad)


def test_spill_file_layout_and_cold_ring(path):
    buf = vc.MmapReplayBuffer(4, 10, OBS, ACT, path)
    for i in range(4):
        push_row(buf, i)
    assert not os.path.exists(path) and len(buf) == 4
    push_row(buf, 4)
    assert os.path.getsize(path) == 276 and len(buf) == 5
    header, records = read_file(path)
    assert header == [4, 1, 1]
    assert records[0]["reward"] == 0 and records[0]["obs"].tolist() == [0, 0.25, 0.5, 0.75]
    assert records[0]["truncated"] == 1 and records[0]["terminated"] == 0
    assert not np.frombuffer(records[1:].tobytes(), np.uint8).any()

    for i in range(5, 10):
        push_row(buf, i)
    assert read_file(path)[0] == [4, 1, 6] and len(buf) == 10
    push_row(buf, 10)
    header, records = read_file(path)
    assert header == [4, 1, 6] and len(buf) == 10
    assert records["reward"].tolist() == [6, 1, 2, 3, 4, 5]
    np.testing.assert_array_equal(records["next_obs"], -records["obs"])
    assert stored_ids(buf) == set(range(1, 11))


def test_same_seed_same_sample_across_remaps(path):
    buf = vc.MmapReplayBuffer(3, 8, OBS, ACT, path)
    for i in range(7):
        push_row(buf, i)
    first, second = buf.sample(7, 5), buf.sample(7, 5)
    for k in first:
        np.testing.assert_array_equal(first[k], second[k])
    assert list(first) == ["obs", "next_obs", "actions", "rewards", "terminated", "truncated"]
    push_row(buf, 7)
    assert stored_ids(buf) == set(range(8))


def test_sample_sizes(path):
    buf = vc.MmapReplayBuffer(4, 10, OBS, 3, path)
    for _ in range(2):
        buf.push(np.zeros(OBS, f32), np.zeros(3, f32), 0.0, False, False)
    with pytest.raises(RuntimeError, match="^Buffer error: batch_size 3 > buffer len 2$"):
        buf.sample(3, 0)
    d = buf.sample(0, 0)
    assert d["obs"].shape == (0, OBS) and d["actions"].shape == (0, 3) and d["terminated"].dtype == np.uint8
    assert buf.sample(2, 0)["actions"].shape == (2, 3)


def test_push_batch_flags_and_lengths(path):
    buf = vc.MmapReplayBuffer(2, 6, OBS, ACT, path)
    flags = np.array([0.0, -0.0, 2.0, np.nan], f32)
    obs = np.zeros(4 * OBS, f32)
    buf.push_batch(obs, obs, np.zeros(4, f32), np.arange(4, dtype=f32), flags, flags)
    _, records = read_file(path)
    assert records["terminated"][:2].tolist() == [0, 0] and records["truncated"][:2].tolist() == [0, 0]
    d = buf.sample(4, 3)
    np.testing.assert_array_equal(d["terminated"], (d["rewards"] >= 2).astype(np.uint8))
    with pytest.raises(RuntimeError) as e:
        buf.push_batch(obs[:8], obs[:8], np.zeros(2, f32), np.zeros(2, f32), np.zeros(2, f32), np.zeros(3, f32))
    assert str(e.value) == ("Shape mismatch: expected n=2, obs_dim=4, act_dim=1, "
                            "got obs=8, next_obs=8, act=2, rew=2, term=2, trunc=3")
    assert len(buf) == 4
    with pytest.raises(TypeError, match="^argument 'terminated': "):
        buf.push_batch(obs, obs, np.zeros(4, f32), np.zeros(4, f32), np.zeros(4, np.uint8), flags)


def test_bad_rows_spill_nothing(path):
    buf = vc.MmapReplayBuffer(2, 5, OBS, ACT, path)
    push_row(buf, 0)
    push_row(buf, 1)
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: expected obs_dim=4, got obs.len\(\)=3$"):
        buf.push(np.zeros(3, f32), np.zeros(1, f32), 0.0, False, False)
    with pytest.raises(TypeError, match="^argument 'obs': "):
        buf.push(np.zeros(4), np.zeros(1, f32), 0.0, False, False)
    with pytest.raises(TypeError, match="^argument 'terminated': "):
        buf.push(np.zeros(4, f32), np.zeros(1, f32), 0.0, 1, False)
    assert not os.path.exists(path) and len(buf) == 2
    buf.push(np.ones(4, f32), np.zeros(1, f32), 9.0, False, False)
    assert len(buf) == 3
    assert read_file(path)[1][0]["reward"] == 0


def test_missing_directory_fails_at_first_spill(tmp_path):
    buf = vc.MmapReplayBuffer(2, 4, OBS, ACT, str(tmp_path / "missing" / "cold.bin"))
    push_row(buf, 0)
    push_row(buf, 1)
    with pytest.raises(RuntimeError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        push_row(buf, 2)
    assert len(buf) == 2 and stored_ids(buf) == {0, 1}
    (tmp_path / "missing").mkdir()
    push_row(buf, 2)
    assert len(buf) == 3


def test_close_and_release_remove_the_file(path):
    buf = vc.MmapReplayBuffer(2, 5, OBS, ACT, path)
    for i in range(4):
        push_row(buf, i)
    buf.sample(4, 0)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert buf.close() is None
    assert not os.path.exists(path) and len(buf) == 2
    assert stored_ids(buf) == {2, 3}
    buf.close()
    push_row(buf, 4)
    assert read_file(path)[0] == [4, 1, 1] and stored_ids(buf) == {2, 3, 4}
    del buf
    assert not os.path.exists(path)


def test_zero_cold_capacity_keeps_the_newest_hot_rows(path):
    buf = vc.MmapReplayBuffer(3, 3, OBS, ACT, path)
    for i in range(7):
        push_row(buf, i)
    assert len(buf) == 3 and not os.path.exists(path)
    assert stored_ids(buf) == {4, 5, 6}


def test_a_live_buffer_keeps_its_file(path):
    a = vc.MmapReplayBuffer(1, 4, OBS, ACT, path)
    b = vc.MmapReplayBuffer(1, 4, OBS, ACT, path)
    push_row(a, 0)
    push_row(a, 1)
    push_row(b, 10)
    with pytest.raises(RuntimeError, match=f"^I/O error: cold_path {path} is in use by another buffer$"):
        push_row(b, 11)
    assert len(b) == 1 and stored_ids(a) == {0, 1}
    b.close()
    assert os.path.exists(path)


def test_files_it_does_not_own_are_left_alone(tmp_path, path):
    pathlib.Path(path).write_text("unrelated")
    buf = vc.MmapReplayBuffer(1, 3, OBS, ACT, path)
    push_row(buf, 0)
    buf.close()
    del buf
    assert pathlib.Path(path).read_text() == "unrelated"

    target = tmp_path / "target"
    target.write_text("keep")
    link = tmp_path / "link"
    link.symlink_to(target)
    buf = vc.MmapReplayBuffer(1, 3, OBS, ACT, str(link))
    push_row(buf, 0)
    with pytest.raises(RuntimeError, match=r"^I/O error: Too many levels of symbolic links \(os error 40\)$"):
        push_row(buf, 1)
    del buf
    assert target.read_text() == "keep" and link.is_symlink()


def test_self_is_borrowed_before_arguments_are_converted(path):
    buf = vc.MmapReplayBuffer(2, 4, OBS, ACT, path)

    class Reentrant:
        def __float__(self):
            return float(len(buf))

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        buf.push(np.zeros(4, f32), np.zeros(1, f32), Reentrant(), False, False)
    assert len(buf) == 0


@pytest.mark.parametrize("stale", [False, True], ids=["new file", "stale file"])
def test_a_failed_reservation_gives_the_space_back(path, stale):
    # A file-size limit fails the reservation with EFBIG on any file system, just as a full disk
    # fails it with ENOSPC after taking every free block. The kernel also raises SIGXFSZ, which the
    # interpreter ignores from start-up.
    assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN
    if stale:
        pathlib.Path(path).write_bytes(b"x" * 50)
    inode = stale and os.stat(path).st_ino
    buf = vc.MmapReplayBuffer(1, 10, OBS, ACT, path)
    push_row(buf, 0)
    old = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, old[1]))
    try:
        with pytest.raises(RuntimeError) as e:
            push_row(buf, 1)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old)
    assert str(e.value) == "I/O error: File too large (os error 27)"
    assert len(buf) == 1
    if stale:
        st = os.stat(path)
        assert (st.st_ino, st.st_size, st.st_blocks) == (inode, 0, 0)
    else:
        assert not os.path.exists(path)
    push_row(buf, 1)
    assert os.path.getsize(path) == 24 + 9 * RECORD.itemsize and stored_ids(buf) == {0, 1}


def in_child(body):
    """Runs body() in a forked child; returns the child's exit code, 0 when body returned."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def test_a_forked_copy_leaves_the_parents_file_alone(path):
    buf = vc.MmapReplayBuffer(2, 6, OBS, ACT, path)
    for i in range(5):
        push_row(buf, i)
    before = pathlib.Path(path).read_bytes()
    refusal = (f"I/O error: cold_path {path} belongs to process {os.getpid()}: "
               "a copy of the buffer in another process cannot use it")

    def push_in_copy():
        with pytest.raises(RuntimeError) as e:
            push_row(buf, 100)
        assert str(e.value) == refusal
        assert len(buf) == 2 and stored_ids(buf) == {3, 4}
        buf.close()
        assert os.path.exists(path)

    def sample_in_copy():
        with pytest.raises(RuntimeError) as e:
            buf.sample(1, 0)
        assert str(e.value) == refusal and len(buf) == 2

    def release_copy():
        nonlocal buf
        del buf
        assert os.path.exists(path)

    for body in (push_in_copy, sample_in_copy, release_copy):
        assert in_child(body) == 0, body.__name__
    assert pathlib.Path(path).read_bytes() == before
    assert len(buf) == 5 and stored_ids(buf) == set(range(5))
    push_row(buf, 5)
    assert stored_ids(buf) == set(range(6))
    buf.close()
    assert not os.path.exists(path)


@pytest.mark.parametrize("end", ["close", "release"])
def test_a_relative_cold_path_is_removed_after_chdir(tmp_path, monkeypatch, end):
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    here.mkdir()
    elsewhere.mkdir()
    (elsewhere / "cold.bin").write_text("not ours")
    monkeypatch.chdir(here)
    buf = vc.MmapReplayBuffer(1, 3, OBS, ACT, "cold.bin")
    push_row(buf, 0)
    push_row(buf, 1)
    assert (here / "cold.bin").exists()
    monkeypatch.chdir(elsewhere)
    if end == "close":
        buf.close()
    else:
        del buf
    assert not (here / "cold.bin").exists()
    assert (elsewhere / "cold.bin").read_text() == "not ours"
