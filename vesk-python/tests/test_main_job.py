# examples/train_cartpole_ppo.py: seeded runs repeat; a run killed by SIGKILL and resumed from its checkpoint
# ends with the weights of the same run never stopped and prints the same lines after the checkpoint; a
# checkpoint write that fails leaves the previous one whole; files that are no checkpoint of the run end it
# with one line and exit status 2.
import errno
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import _vesk_core as vc

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
sys.path.insert(0, EXAMPLES)
import train_cartpole_ppo as main_job  # noqa: E402

RUN_LIMIT = 300  # seconds; only a run that hangs takes this long
# 80 updates of 1024 steps that never reach their target, a checkpoint every 4: the kills below come long
# before the end, however far the job runs ahead of the reader of its lines.
SHORT = ["--seed", "7", "--total-steps", "81920", "--target", "1000", "--no-plot", "--checkpoint-every", "4"]


def env():
    build = os.path.dirname(vc.__file__)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([build, os.environ.get("PYTHONPATH", "")]))


def job(args, **kw):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "train_cartpole_ppo.py")] + args, env=env(),
                          capture_output=True, text=True, timeout=RUN_LIMIT, **kw)


def untimed(lines):
    """The progress lines without their steps/s, the one part that depends on the time."""
    return [re.sub(r"steps/s +\d+", "", line) for line in lines if line.startswith("update")]


def run_killed_at(update, args):
    """Starts the job and kills it with SIGKILL once it has printed the line of `update`; its lines."""
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "train_cartpole_ppo.py")] + args, env=env(),
                            stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if line.startswith(f"update {update:4d}"):
                break
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    assert proc.returncode == -signal.SIGKILL, lines
    return lines


def test_a_run_killed_and_resumed_ends_with_the_weights_of_the_run_never_stopped(tmp_path):
    whole, stopped = str(tmp_path / "whole.npz"), str(tmp_path / "stopped.npz")
    never = job(SHORT + ["--checkpoint", whole])
    assert never.returncode == 1, never.stderr  # the target of 1000 is out of reach
    # Killed twice, each time between two checkpoints, and resumed each time from the file the kill left.
    run_killed_at(6, SHORT + ["--checkpoint", stopped])
    run_killed_at(30, SHORT + ["--checkpoint", stopped, "--resume", stopped])
    resumed = job(SHORT + ["--checkpoint", stopped, "--resume", stopped])
    assert resumed.returncode == 1, resumed.stderr
    # It goes on after the last checkpoint the kill left, with the lines of the run never stopped.
    lines = untimed(resumed.stdout.splitlines())
    done = int(lines[0].split()[1]) - 1
    assert done % 4 == 0 and 8 <= done < 80 and lines == untimed(never.stdout.splitlines())[done:]

    with np.load(whole, allow_pickle=False) as a, np.load(stopped, allow_pickle=False) as b:
        assert sorted(a.files) == sorted(b.files)
        differ = [k for k in a.files if a[k].tobytes() != b[k].tobytes()]
    assert differ == ["run.elapsed"]  # policy, optimizer, environments, generators, counters: all the same bits


def test_seeded_runs_repeat_and_unseeded_ones_differ(capsys):
    def run(seed):
        out = main_job.train(seed=seed, total_steps=4096, target=1000)
        return untimed(capsys.readouterr().out.splitlines()), out["policy"].get_weights()

    lines, weights = run(11)
    again, weights_again = run(11)
    assert len(lines) == 4 and lines == again
    np.testing.assert_array_equal(weights, weights_again)
    assert not np.array_equal(run(None)[1], run(None)[1])
    # The initial weights come from the seed too: a run of no update ends with them.
    first = main_job.train(seed=11, total_steps=0, verbose=False)["policy"].get_weights()
    np.testing.assert_array_equal(first, main_job.train(seed=11, total_steps=0, verbose=False)["policy"].get_weights())


def test_a_failed_checkpoint_write_leaves_the_previous_one_whole(tmp_path, monkeypatch):
    path = str(tmp_path / "run.npz")
    main_job.save_checkpoint(path, {"x": np.arange(3)})
    before = open(path, "rb").read()

    def full_disk(fd):
        raise OSError(errno.ENOSPC, "No space left on device")

    # The new checkpoint is written whole, then cannot reach the disk.
    monkeypatch.setattr(main_job.os, "fsync", full_disk)
    with pytest.raises(main_job.CheckpointError, match=f"{re.escape(path)}: cannot write a checkpoint there: No space"):
        main_job.save_checkpoint(path, {"x": np.arange(4)})
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["run.npz"]  # no temporary file left behind


def test_files_that_are_no_checkpoint_of_the_run_end_it_with_one_line(tmp_path):
    good = str(tmp_path / "good.npz")
    assert job(SHORT[:4] + ["--total-steps", "2048", "--no-plot", "--checkpoint", good]).returncode == 1
    data = open(good, "rb").read()
    files = {
        "garbage": b"not a checkpoint at all",
        "cut short": data[:len(data) // 2],
        "a state of another object": None,
        "another configuration": data,
    }
    for label, content in files.items():
        path = str(tmp_path / f"{label}.npz")
        if content is None:
            np.savez(path, **vc.RunningStats().state_dict())
        else:
            open(path, "wb").write(content)
        out = job(SHORT + ["--resume", path])
        assert out.returncode == 2, (label, out.stderr)
        assert out.stdout == "" and len(out.stderr.splitlines()) == 1 and path in out.stderr, (label, out.stderr)
    out = job(SHORT + ["--resume", str(tmp_path / "missing.npz")])
    assert out.returncode == 2 and "missing.npz: cannot read it" in out.stderr
