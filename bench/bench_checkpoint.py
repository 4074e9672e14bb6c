"""Saving and loading a buffer's state: a 1,000,000-row ReplayBuffer (obs 17, act 6) pickled at protocol 5, saved
by state_dict(), loaded by load_state_dict() and unpickled, beside the same rows held as NumPy arrays; the peak
memory a save takes beyond its result; and a PrioritizedReplayBuffer of 2^20 rows, whose load rebuilds the
priority trees, beside a ReplayBuffer's load of the same rows; then the main job with --checkpoint at its default
interval beside the same runs without (checkpoint_main_job.py).

The peer of each row is what a user holding the rows as NumPy arrays would do: pickle them, copy them (a
snapshot, as state_dict() is), copy them into arrays already there (a load), unpickle them.
"""
import pickle

import numpy as np

from checkpoint_main_job import main_job_row
from common import compare, section
import _vesk_core as vc

N, OBS, ACT = 1_000_000, 17, 6
ROW_KEYS = ("obs", "next_obs", "actions", "rewards", "terminated", "truncated")


def filled(cls, n, **kwargs):
    rng = np.random.default_rng(0)
    obs = rng.standard_normal(n * OBS, dtype=np.float32)
    next_obs = rng.standard_normal(n * OBS, dtype=np.float32)
    actions = rng.standard_normal(n * ACT, dtype=np.float32)
    rewards = rng.standard_normal(n, dtype=np.float32)
    flags = (rng.random(n) < 0.01).astype(np.uint8)
    b = cls(n, OBS, ACT, **kwargs)
    if cls is vc.ReplayBuffer:
        b.push_batch(obs, next_obs, actions, rewards, flags, np.zeros(n, np.uint8))
    else:
        for i in range(n):
            b.push(obs[i * OBS:(i + 1) * OBS], actions[i * ACT:(i + 1) * ACT], float(rewards[i]), bool(flags[i]),
                   False, next_obs[i * OBS:(i + 1) * OBS], priority=float(i % 97) + 0.5)
    return b


def rows_of(state):
    return {k: state[k].copy() for k in ROW_KEYS}


def rows_bytes(rows):
    return sum(v.nbytes for v in rows.values())


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_extra(fn):
    """Bytes by which the process's peak resident memory rose above where it started, while fn ran, less the
    size of what fn returned (kept alive until measured): the memory a call took beyond its result."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the current resident size
    before = status_kb("VmRSS")
    result = fn()
    peak = status_kb("VmHWM")
    size = len(result) if isinstance(result, bytes) else sum(v.nbytes for v in result.values())
    del result
    return (peak - before) * 1024 - size


def main():
    buf = filled(vc.ReplayBuffer, N)
    state = buf.state_dict()
    rows = rows_of(state)
    mb = rows_bytes(rows) / 2**20
    section(f"ReplayBuffer of {N:,} rows (obs {OBS}, act {ACT}): {mb:.0f} MiB of rows, vs the rows as NumPy arrays")
    data = pickle.dumps(buf, protocol=5)
    peer_data = pickle.dumps(rows, protocol=5)
    kw = dict(rounds=5, round_time=0.5)
    compare("pickle.dumps(protocol=5)", lambda: pickle.dumps(buf, protocol=5),
            lambda: pickle.dumps(rows, protocol=5), **kw)
    compare("state_dict() / a copy of the arrays", buf.state_dict, lambda: {k: v.copy() for k, v in rows.items()},
            **kw)
    target = vc.ReplayBuffer(N, OBS, ACT)
    peer_target = {k: np.empty_like(v) for k, v in rows.items()}
    compare("load_state_dict / np.copyto into arrays", lambda: target.load_state_dict(state),
            lambda: [np.copyto(peer_target[k], v) for k, v in rows.items()], **kw)
    compare("pickle.loads", lambda: pickle.loads(data), lambda: pickle.loads(peer_data), **kw)

    section("Peak memory beyond the result while saving, in copies of the rows")
    for label, ours, peer in [("pickle.dumps(protocol=5)", lambda: pickle.dumps(buf, protocol=5),
                               lambda: pickle.dumps(rows, protocol=5)),
                              ("state_dict() / a copy of the arrays", buf.state_dict,
                               lambda: {k: v.copy() for k, v in rows.items()})]:
        o = min(peak_extra(ours) for _ in range(3)) / rows_bytes(rows)
        p = min(peak_extra(peer) for _ in range(3)) / rows_bytes(rows)
        print(f"  {label:<44} vesk {o:5.2f} copies   numpy {p:5.2f} copies", flush=True)
    del buf, state, data, peer_data, target, peer_target

    n = 2**20
    per = filled(vc.PrioritizedReplayBuffer, n)
    per_state = per.state_dict()
    section(f"PrioritizedReplayBuffer of {n:,} rows: a load rebuilds the trees, vs a ReplayBuffer's load of the rows")
    plain = vc.ReplayBuffer(n, OBS, ACT)
    plain_state = {k: v for k, v in per_state.items() if k not in ("alpha", "beta", "priorities")}
    plain_state.update(__class__=np.frombuffer(b"ReplayBuffer", np.uint8), columns=np.zeros((), np.uint64))
    per_target = vc.PrioritizedReplayBuffer(n, OBS, ACT)
    compare("load_state_dict", lambda: per_target.load_state_dict(per_state),
            lambda: plain.load_state_dict(plain_state), peer_name="rows", **kw)
    del per, per_state, plain, plain_state, per_target

    main_job_row()


if __name__ == "__main__":
    main()
