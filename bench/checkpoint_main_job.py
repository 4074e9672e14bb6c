"""The main job with --checkpoint at its default interval beside the same runs without: bench_checkpoint.py's row
of the training run (main_job_row), or alone:

    PYTHONPATH=build/python /usr/bin/python3 bench/checkpoint_main_job.py [--runs 5]

Each seed runs once each way, in turns, in this process: checkpoints change nothing of a run, so the two runs of
a seed train the same steps and differ only by the checkpoints' cost. Goal: the median time with checkpoints at
most 1.1 times the median without.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

from common import section

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import train_cartpole_ppo as main_job  # noqa: E402


def main_job_row(runs=5):
    section(f"The main job to an average return of {main_job.TARGET_RETURN:g}, with --checkpoint every "
            f"{main_job.CHECKPOINT_EVERY} updates and without, {runs} seeds each way in turns")
    times = {"with": [], "without": []}
    # The checkpoints' own time, beside the whole runs' (whose spread from run to run can hide it).
    saves = []
    save = main_job.save_checkpoint

    def timed_save(path, arrays):
        start = time.perf_counter()
        save(path, arrays)
        saves.append(time.perf_counter() - start)

    main_job.save_checkpoint = timed_save
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "run.npz")
        for seed in range(runs):
            order = ["with", "without"] if seed % 2 == 0 else ["without", "with"]
            steps = set()
            for side in order:
                out = main_job.train(seed=seed, verbose=False, checkpoint=path if side == "with" else None)
                times[side].append(out["seconds"])
                steps.add(out["steps"])
            assert len(steps) == 1, "a checkpoint changed the run"
            print(f"  seed {seed}: {steps.pop():7d} steps  with {times['with'][-1]:6.2f} s  "
                  f"without {times['without'][-1]:6.2f} s", flush=True)
    main_job.save_checkpoint = save
    ratio = statistics.median(times["with"]) / statistics.median(times["without"])
    print(f"  {len(saves)} checkpoints, {statistics.median(saves) * 1e3:.1f} ms each (median; "
          f"{max(saves) * 1e3:.1f} ms at most): {sum(saves) / sum(times['with']):.1%} of the runs' time")
    print(f"  median with checkpoints {statistics.median(times['with']):.2f} s, without "
          f"{statistics.median(times['without']):.2f} s: {ratio:.3f}x (goal: at most 1.1x)", flush=True)
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    main_job_row(parser.parse_args().runs)


if __name__ == "__main__":
    main()
