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

    PYTHONPATH=build/python /usr/bin/python3 examples/train_cartpole_ppo.py [--seed N]
"""
import argparse
import os
import sys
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


def train(seed=0, total_steps=TOTAL_STEPS, target=TARGET_RETURN, verbose=True, **overrides):
    """Runs PPO until the average return of the last 20 episodes reaches `target` or `total_steps` pass.

    Returns a dict: steps, seconds, reached, and the curve (steps, average return) after each update."""
    cfg = {**DEFAULTS, **overrides}
    n_envs, n_steps = cfg["n_envs"], cfg["n_steps"]
    batch = n_envs * n_steps
    updates = total_steps // batch

    envs = vc.VecEnv(n_envs, seed=seed)
    # The initial weights are unseeded; seed keys the action sampling.
    policy = vc.ActorCritic("tensor", OBS_DIM, N_ACTIONS, hidden=cfg["hidden"], lr=cfg["lr"], seed=seed)
    rng = np.random.default_rng(seed)

    obs_buf = np.zeros((n_steps, n_envs, OBS_DIM), np.float32)
    act_buf = np.zeros((n_steps, n_envs), np.float32)
    logp_buf = np.zeros((n_steps, n_envs), np.float32)
    value_buf = np.zeros((n_steps, n_envs), np.float32)
    reward_buf = np.zeros((n_steps, n_envs))
    done_buf = np.zeros((n_steps, n_envs))

    obs = envs.reset_all()
    episode_return = np.zeros(n_envs)
    finished = []
    curve = []
    steps = 0
    start = time.perf_counter()
    for update in range(updates):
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
        steps += batch
        for t in range(n_steps):
            episode_return += reward_buf[t]
            ended = done_buf[t] > 0
            if ended.any():
                finished.extend(episode_return[ended])
                episode_return[ended] = 0.0

        last_values = policy.value(obs.reshape(-1)).astype(np.float64)
        advantages, returns = vc.compute_gae_batched(
            reward_buf.T.ravel(), value_buf.T.astype(np.float64).ravel(), done_buf.T.ravel(), last_values,
            n_steps, cfg["gamma"], cfg["gae_lambda"])
        b_obs = obs_buf.reshape(batch, OBS_DIM)
        b_act, b_logp, b_value = act_buf.ravel(), logp_buf.ravel(), value_buf.ravel()
        b_adv = time_major(advantages, n_envs, n_steps).astype(np.float32)
        b_ret = time_major(returns, n_envs, n_steps).astype(np.float32)

        ppo_update(policy, rng, cfg, b_obs, b_act, b_logp, b_adv, b_ret, b_value)

        average = float(np.mean(finished[-WINDOW:])) if finished else 0.0
        elapsed = time.perf_counter() - start
        curve.append((steps, average))
        if verbose:
            print(progress(update + 1, steps, elapsed, average, len(finished)), flush=True)
        if len(finished) >= WINDOW and average >= target:
            return {"steps": steps, "seconds": elapsed, "reached": True, "curve": curve}
    return {"steps": steps, "seconds": time.perf_counter() - start, "reached": False, "curve": curve}


def plot(curve, path, target):
    """Draws the learning curve to `path`; returns False where matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps, average = zip(*curve)
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(steps, average, label=f"average return, last {WINDOW} episodes")
    ax.axhline(target, color="grey", linestyle="--", label=f"target {target:g}")
    ax.set_xlabel("environment steps")
    ax.set_ylabel("return")
    ax.set_title("CartPole-v1, PPO with _vesk_core")
    ax.legend(loc="lower right")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--total-steps", type=int, default=TOTAL_STEPS)
    parser.add_argument("--target", type=float, default=TARGET_RETURN)
    parser.add_argument("--plot", default=DEFAULT_PLOT, help="PNG file of the learning curve")
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()

    result = train(seed=args.seed, total_steps=args.total_steps, target=args.target)
    print(verdict(result["reached"], args.target, result["steps"], result["seconds"]))
    if not args.no_plot:
        if plot(result["curve"], args.plot, args.target):
            print(f"learning curve: {os.path.normpath(args.plot)}")
        else:
            print("matplotlib is not installed: no learning curve drawn (apt-get install python3-matplotlib)")
    return 0 if result["reached"] else 1


if __name__ == "__main__":
    sys.exit(main())
