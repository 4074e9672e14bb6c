"""Trains CartPole with PPO using _vesk_core alone.

Collection: a VecEnv of native cart-poles, actions and values from ActorCritic.act / ActorCritic.value.
Training: advantages and returns from compute_gae_batched, then epochs of minibatch ActorCritic.ppo_step
(clipped objective, clipped value loss, entropy bonus, AdamW; the step clips no gradient norm), the
learning rate annealed linearly to 0 through ActorCritic.learning_rate. Advantages are normalised per
minibatch here: ppo_step takes them as given.

Prints one line per update (steps, steps/s, average return of the last 20 finished episodes) and stops
once that average reaches 475, or after --total-steps. Where matplotlib is installed (Debian's
python3-matplotlib), the learning curve goes to build/cartpole_ppo.png (--plot to choose another file).
The exit status is 0 when the target was reached.

--seed S makes a run reproducible: the initial weights, the environments, the action sampling and the
minibatch shuffles all come from S, so two runs print the same lines (but the times) and end with the same
weights. Without it the initial weights come from the system's randomness, and so does the seed of the rest.

--checkpoint PATH writes the whole run to PATH every --checkpoint-every updates and at the end: the policy
and its optimizer, the environments, every generator, the counters, the episode returns in progress and the
learning curve. The file is written by numpy.savez into a temporary file beside PATH, flushed to disk, then
renamed over PATH, so a run killed at any moment leaves the previous checkpoint whole. --resume PATH goes on
from such a file, with the same settings as the run that wrote it (--seed, --total-steps, --target): a run
killed by SIGKILL and resumed ends with the same weights, bit for bit, as the same run never stopped, and
prints the same lines after the checkpoint. A file that is no checkpoint of this job, is cut short or comes
from other settings ends the run with a one-line error and exit status 2.

    PYTHONPATH=build/python /usr/bin/python3 examples/train_cartpole_ppo.py [--seed N] [--checkpoint PATH]
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from typing import Any

import numpy as np

import _vesk_core as vc

OBS_DIM, N_ACTIONS = 4, 2
TOTAL_STEPS = 500_000
TARGET_RETURN = 475.0
WINDOW = 20  # finished episodes in the average
# Values of several types: Any keeps a type checker from taking them all for floats.
DEFAULTS: dict[str, Any] = {
    "n_envs": 8,
    "n_steps": 128,
    "epochs": 4,
    "minibatches": 4,
    "hidden": 64,
    "lr": 2.5e-4,
    "gamma": 0.99,
    "gae_lambda": 0.95,
    "clip_eps": 0.2,
    "vf_coef": 0.5,
    "ent_coef": 0.01,
    "clip_vloss": True,
}
# Updates between checkpoints. A checkpoint (130 KB, written and flushed to disk) took 3-15 ms here and an
# update about 6.5 ms, so one every 50 updates costs a few percent of a run (bench/bench_checkpoint.py
# measures it against runs without), and a run killed at the worst moment redoes at most 50 updates (0.3 s).
CHECKPOINT_EVERY = 50
CHECKPOINT_FORMAT = b"vesk train_cartpole_ppo checkpoint"
CHECKPOINT_VERSION = 1
DEFAULT_PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "cartpole_ppo.png")


def time_major(env_major, n_envs, n_steps):
    """Env-major [e * n_steps + t] to time-major [t * n_envs + e]."""
    return env_major.reshape(n_envs, n_steps).T.ravel()


def ppo_update(policy, rng, cfg, obs, actions, log_probs, advantages, returns, values):
    """cfg["epochs"] epochs of cfg["minibatches"] ppo_step calls over one batch of rows (float32 arrays; obs flat
    or a row per step). One shuffle per epoch; minibatch k is rows [k * mb_size, (k + 1) * mb_size) of the shuffled arrays,
    each advantage normalised within its minibatch."""
    rows = actions.shape[0]
    mb_size = rows // cfg["minibatches"]
    obs = obs.reshape(rows, -1)
    for _ in range(cfg["epochs"]):
        order = rng.permutation(rows)
        s_obs, s_act, s_logp, s_value, s_ret = (a[order] for a in (obs, actions, log_probs, values, returns))
        adv = advantages[order].reshape(cfg["minibatches"], mb_size)
        adv = (adv - adv.mean(axis=1, keepdims=True)) / (adv.std(axis=1, ddof=1, keepdims=True) + 1e-8)
        for k in range(cfg["minibatches"]):
            mb = slice(k * mb_size, (k + 1) * mb_size)
            policy.ppo_step(s_obs[mb].ravel(), s_act[mb], s_logp[mb], adv[k], s_ret[mb], s_value[mb],
                            clip_eps=cfg["clip_eps"], vf_coef=cfg["vf_coef"], ent_coef=cfg["ent_coef"],
                            clip_vloss=cfg["clip_vloss"])


def progress(update, steps, elapsed, average, episodes):
    """The line printed after each update."""
    return (f"update {update:4d}  steps {steps:7d}  steps/s {steps / elapsed:8.0f}  "
            f"avg return {average:6.1f}  episodes {episodes}")


def verdict(reached, target, steps, seconds):
    """The last line of a run."""
    return (f"{'reached' if reached else 'did not reach'} an average return of {target:g} after {steps} steps "
            f"in {seconds:.1f} s")


class CheckpointError(Exception):
    """A checkpoint that cannot be read or written, or one of another run's settings; the message is one line
    that names the file."""


def run_config(seed, total_steps, target, cfg):
    """The settings a checkpoint must share with the run that resumes from it, as arrays."""
    config = {key: np.array(value) for key, value in cfg.items()}
    config.update(total_steps=np.array(total_steps), target=np.array(float(target)),
                  seed=np.array([] if seed is None else [seed], np.uint64))
    return config


class Run:
    """Everything a training run holds between two updates: what a checkpoint saves."""

    def __init__(self, seed, cfg):
        n_envs = cfg["n_envs"]
        if seed is None:
            # Unseeded: the weights from the system's randomness (the policy's own default), and a seed of the
            # same origin for the rest.
            base = int(np.random.SeedSequence().generate_state(1, np.uint64)[0])
            init_seed = None
        else:
            base = init_seed = seed
        self.envs = vc.VecEnv(n_envs, seed=base)
        self.policy = vc.ActorCritic("tensor", OBS_DIM, N_ACTIONS, hidden=cfg["hidden"], lr=cfg["lr"], seed=base,
                                     init_seed=init_seed)
        self.rng = np.random.default_rng(base)
        self.obs = self.envs.reset_all()
        self.episode_return = np.zeros(n_envs)
        self.finished: list[float] = []
        self.curve: list[tuple[int, float]] = []
        self.update = 0  # updates done
        self.steps = 0
        self.elapsed = 0.0  # seconds of training before this process took over

    def average(self):
        return float(np.mean(self.finished[-WINDOW:])) if self.finished else 0.0

    def reached(self, target):
        return len(self.finished) >= WINDOW and self.average() >= target

    def state(self, config):
        out = {"checkpoint.format": np.frombuffer(CHECKPOINT_FORMAT, np.uint8),
               "checkpoint.version": np.array(CHECKPOINT_VERSION, np.int64)}
        out.update({f"config.{k}": v for k, v in config.items()})
        out.update({f"policy.{k}": v for k, v in self.policy.state_dict().items()})
        out.update({f"envs.{k}": v for k, v in self.envs.state_dict().items()})
        bits = self.rng.bit_generator.state
        out["rng.pcg64"] = np.array([bits["state"]["state"] >> 64, bits["state"]["state"] & (2**64 - 1),
                                     bits["state"]["inc"] >> 64, bits["state"]["inc"] & (2**64 - 1),
                                     bits["has_uint32"], bits["uinteger"]], np.uint64)
        out.update({"run.obs": self.obs, "run.episode_return": self.episode_return,
                    "run.finished": np.array(self.finished, np.float64),
                    "run.curve": np.array(self.curve, np.float64).reshape(-1, 2),
                    "run.update": np.array(self.update, np.int64), "run.steps": np.array(self.steps, np.int64),
                    "run.elapsed": np.array(self.elapsed)})
        return out

    def load(self, state, config, path):
        """Takes the run over from a checkpoint's arrays; CheckpointError naming `path` for any fault."""
        def fail(why):
            raise CheckpointError(f"{path}: {why}")

        def take(key, dtype, shape=None):
            if key not in state:
                fail(f"not a checkpoint of this job: no {key!r}")
            v = state[key]
            if v.dtype != dtype or (shape is not None and v.shape != shape):
                fail(f"not a checkpoint of this job: {key!r} is {v.dtype}{list(v.shape)}")
            return v

        if bytes(take("checkpoint.format", np.uint8)) != CHECKPOINT_FORMAT:
            fail("not a checkpoint of this job")
        if int(take("checkpoint.version", np.int64, ())) != CHECKPOINT_VERSION:
            fail(f"a checkpoint of version {int(state['checkpoint.version'])}, which this job does not read")
        for key, want in config.items():
            got = take(f"config.{key}", want.dtype)
            if got.shape != want.shape or not np.array_equal(got, want):
                shown = {"seed": lambda a: "none" if a.size == 0 else str(a[0])}.get(key, lambda a: str(a))
                fail(f"a checkpoint of another configuration: {key} {shown(got)} there, {shown(want)} here")
        for prefix, obj in (("policy.", self.policy), ("envs.", self.envs)):
            part = {k[len(prefix):]: v for k, v in state.items() if k.startswith(prefix)}
            try:
                obj.load_state_dict(part)
            except (ValueError, TypeError) as e:
                fail(f"not a checkpoint of this job: {prefix[:-1]}: {e}")
        words = [int(w) for w in take("rng.pcg64", np.uint64, (6,))]
        if words[4] > 1:
            fail("not a checkpoint of this job: 'rng.pcg64'")
        self.rng.bit_generator.state = {"bit_generator": "PCG64",
                                        "state": {"state": words[0] << 64 | words[1], "inc": words[2] << 64 | words[3]},
                                        "has_uint32": words[4], "uinteger": words[5]}
        n_envs = self.obs.shape[0]
        update = int(take("run.update", np.int64, ()))
        finished = take("run.finished", np.float64)
        curve = take("run.curve", np.float64, (max(update, 0), 2))
        steps = int(take("run.steps", np.int64, ()))
        elapsed = float(take("run.elapsed", np.float64, ()))
        if update < 0 or finished.ndim != 1 or steps != update * n_envs * int(config["n_steps"]) or not elapsed >= 0:
            fail("not a checkpoint of this job: its counters disagree")
        self.obs = take("run.obs", np.float32, (n_envs, OBS_DIM)).copy()
        self.episode_return = take("run.episode_return", np.float64, (n_envs,)).copy()
        self.finished = finished.tolist()
        self.curve = [(int(s), float(a)) for s, a in curve]
        self.update, self.steps, self.elapsed = update, steps, elapsed


def temporary_beside(path):
    """A new file (mode 0600) in the directory of `path`, to be renamed over it: (fd, its path)."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        return tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    except OSError as e:
        raise CheckpointError(f"{path}: cannot write a checkpoint there: {e.strerror}") from None


def check_writable(path):
    """Refuses a checkpoint path whose directory takes no file before the run starts, not at its first
    checkpoint."""
    fd, tmp = temporary_beside(path)
    os.close(fd)
    os.unlink(tmp)


def save_checkpoint(path, arrays):
    """numpy.savez into a new temporary file beside `path`, flushed to disk, then renamed over `path`: a
    reader finds the previous checkpoint or this one, whole, whenever the process dies."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = temporary_beside(path)
    try:
        with os.fdopen(fd, "wb") as f:
            # Built in memory and written at once: savez straight into a file writes and seeks member by
            # member, which took several times as long.
            archive = io.BytesIO()
            np.savez(archive, **arrays)
            f.write(archive.getbuffer())
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        # The rename itself reaches the disk with the directory.
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(e, OSError):
            raise CheckpointError(f"{path}: cannot write a checkpoint there: {e.strerror or e}") from None
        raise


def load_checkpoint(path):
    """The arrays of a checkpoint file, read without running code from it."""
    try:
        f = np.load(path, allow_pickle=False)
        if not isinstance(f, np.lib.npyio.NpzFile):
            raise CheckpointError(f"{path}: not a checkpoint of this job")
        with f:
            return {k: f[k] for k in f.files}
    except CheckpointError:
        raise
    except OSError as e:
        raise CheckpointError(f"{path}: cannot read it: {e.strerror or e}") from None
    except Exception as e:  # whatever the archive's reader meets in a damaged or foreign file
        why = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise CheckpointError(f"{path}: not a checkpoint of this job, or cut short ({why})") from None


def train(seed=None, total_steps=TOTAL_STEPS, target=TARGET_RETURN, verbose=True, checkpoint=None,
          checkpoint_every=CHECKPOINT_EVERY, resume=None, **overrides):
    """Runs PPO until the average return of the last 20 episodes reaches `target` or `total_steps` pass.

    seed=None draws the initial weights from the system's randomness; an int makes the run reproducible.
    checkpoint: a file the whole run is written to every `checkpoint_every` updates and at the end; resume: a
    file to go on from (CheckpointError for one that is unreadable or of other settings).

    Returns a dict: steps, seconds, reached, the curve (steps, average return) after each update, and the
    policy."""
    cfg = {**DEFAULTS, **overrides}
    n_envs, n_steps = cfg["n_envs"], cfg["n_steps"]
    batch = n_envs * n_steps
    updates = total_steps // batch
    config = run_config(seed, total_steps, target, cfg)

    if checkpoint is not None:
        check_writable(checkpoint)
    run = Run(seed, cfg)
    if resume is not None:
        run.load(load_checkpoint(resume), config, resume)
    policy, envs, rng = run.policy, run.envs, run.rng

    obs_buf = np.zeros((n_steps, n_envs, OBS_DIM), np.float32)
    act_buf = np.zeros((n_steps, n_envs), np.float32)
    logp_buf = np.zeros((n_steps, n_envs), np.float32)
    value_buf = np.zeros((n_steps, n_envs), np.float32)
    reward_buf = np.zeros((n_steps, n_envs))
    done_buf = np.zeros((n_steps, n_envs))

    obs = run.obs
    start = time.perf_counter() - run.elapsed
    while run.update < updates and not run.reached(target):
        update = run.update
        policy.learning_rate = cfg["lr"] * (1.0 - update / updates)

        for t in range(n_steps):
            flat = obs.reshape(-1)
            value_buf[t] = policy.value(flat)
            actions, log_probs = policy.act(flat)
            obs_buf[t] = obs
            act_buf[t] = actions
            logp_buf[t] = log_probs
            out = envs.step_all(actions.astype(np.uint32))
            obs = out["obs"]
            reward_buf[t] = out["rewards"]
            np.bitwise_or(out["terminated"], out["truncated"], out=done_buf[t], casting="unsafe")
        run.steps += batch
        for t in range(n_steps):
            run.episode_return += reward_buf[t]
            ended = done_buf[t] > 0
            if ended.any():
                run.finished.extend(run.episode_return[ended])
                run.episode_return[ended] = 0.0

        last_values = policy.value(obs.reshape(-1)).astype(np.float64)
        advantages, returns = vc.compute_gae_batched(
            reward_buf.T.ravel(), value_buf.T.astype(np.float64).ravel(), done_buf.T.ravel(), last_values,
            n_steps, cfg["gamma"], cfg["gae_lambda"])
        b_obs = obs_buf.reshape(batch, OBS_DIM)
        b_act, b_logp, b_value = act_buf.ravel(), logp_buf.ravel(), value_buf.ravel()
        b_adv = time_major(advantages, n_envs, n_steps).astype(np.float32)
        b_ret = time_major(returns, n_envs, n_steps).astype(np.float32)

        ppo_update(policy, rng, cfg, b_obs, b_act, b_logp, b_adv, b_ret, b_value)

        run.obs = obs
        run.update += 1
        average = run.average()
        elapsed = time.perf_counter() - start
        run.curve.append((run.steps, average))
        if verbose:
            print(progress(run.update, run.steps, elapsed, average, len(run.finished)), flush=True)
        if checkpoint is not None and run.update % checkpoint_every == 0:
            run.elapsed = time.perf_counter() - start
            save_checkpoint(checkpoint, run.state(config))
    seconds = time.perf_counter() - start
    if checkpoint is not None:
        run.elapsed = seconds
        save_checkpoint(checkpoint, run.state(config))
    return {"steps": run.steps, "seconds": seconds, "reached": run.reached(target), "curve": run.curve,
            "policy": policy}


def plot(curve, path, target, lines=None, title="CartPole-v1, PPO with _vesk_core"):
    """Draws the learning curve to `path`; returns False where matplotlib is not installed. `lines`, a list of
    (curve, label, colour), draws those instead (label None: left out of the legend)."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    for one, label, colour in lines or [(curve, f"average return, last {WINDOW} episodes", None)]:
        steps, average = zip(*one)
        ax.plot(steps, average, label=label, color=colour)
    ax.axhline(target, color="grey", linestyle="--", label=f"target {target:g}")
    ax.set_xlabel("environment steps")
    ax.set_ylabel("return")
    ax.set_title(title)
    ax.legend(loc="lower right")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of the whole run (default: none, the initial weights from the system's randomness)")
    parser.add_argument("--total-steps", type=int, default=TOTAL_STEPS)
    parser.add_argument("--target", type=float, default=TARGET_RETURN)
    parser.add_argument("--checkpoint", metavar="PATH", help="write the whole run to PATH as it goes")
    parser.add_argument("--checkpoint-every", type=int, default=CHECKPOINT_EVERY, metavar="N",
                        help=f"updates between checkpoints (default {CHECKPOINT_EVERY})")
    parser.add_argument("--resume", metavar="PATH", help="go on from the checkpoint in PATH")
    parser.add_argument("--plot", default=DEFAULT_PLOT, help="PNG file of the learning curve")
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()
    if args.seed is not None and not 0 <= args.seed < 2**64:
        parser.error("--seed must be in [0, 2**64)")
    if args.checkpoint_every < 1:
        parser.error("--checkpoint-every must be at least 1")

    try:
        result = train(seed=args.seed, total_steps=args.total_steps, target=args.target, checkpoint=args.checkpoint,
                       checkpoint_every=args.checkpoint_every, resume=args.resume)
    except CheckpointError as e:
        print(f"{parser.prog}: {e}", file=sys.stderr)
        return 2
    print(verdict(result["reached"], args.target, result["steps"], result["seconds"]))
    if not args.no_plot:
        if plot(result["curve"], args.plot, args.target):
            print(f"learning curve: {os.path.normpath(args.plot)}")
        else:
            print("matplotlib is not installed: no learning curve drawn (apt-get install python3-matplotlib)")
    return 0 if result["reached"] else 1


if __name__ == "__main__":
    sys.exit(main())
