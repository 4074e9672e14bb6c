"""Fills a ReplayBuffer from a toy vectorised rollout, samples it, and computes advantages with
compute_gae_batched, printing what it did."""
import numpy as np

import _vesk_core as vc

N_ENVS, N_STEPS, OBS_DIM, ACT_DIM = 8, 256, 4, 2
rng = np.random.default_rng(0)


def gaussian_log_prob(actions):
    """Log-density of each row under the toy policy, a standard normal."""
    return (-0.5 * np.square(actions).sum(axis=-1) - 0.5 * ACT_DIM * np.log(2 * np.pi)).astype(np.float32)


buf = vc.ReplayBuffer(100_000, OBS_DIM, ACT_DIM)
log_prob = buf.register_column("log_prob", 1)

rewards = np.empty((N_ENVS, N_STEPS))
values = np.empty((N_ENVS, N_STEPS))
dones = np.zeros((N_ENVS, N_STEPS))
obs = rng.normal(size=(N_ENVS, OBS_DIM)).astype(np.float32)
for t in range(N_STEPS):
    actions = rng.normal(size=(N_ENVS, ACT_DIM)).astype(np.float32)
    next_obs = (obs + 0.1 * rng.normal(size=obs.shape)).astype(np.float32)
    reward = -np.square(next_obs).sum(axis=1).astype(np.float32)
    done = rng.random(N_ENVS) < 0.01
    log_probs = gaussian_log_prob(actions)
    # push_extra writes the row of the most recent push, so each transition is pushed on its own and its
    # log-probability right after it (push_batch would leave all but the batch's last row at 0.0).
    for i in range(N_ENVS):
        buf.push(obs[i], actions[i], float(reward[i]), bool(done[i]), False, next_obs[i])
        buf.push_extra(log_prob, log_probs[i:i + 1])
    rewards[:, t], values[:, t], dones[:, t] = reward, -np.square(obs).sum(axis=1), done
    obs = np.where(done[:, None], rng.normal(size=obs.shape), next_obs).astype(np.float32)

print(f"pushed {N_ENVS * N_STEPS} transitions from {N_ENVS} environments; buffer holds {len(buf)}")

batch = buf.sample(256, seed=42)
for key, arr in batch.items():
    print(f"  sample[{key!r}]: shape {arr.shape}, dtype {arr.dtype}")
stored = np.allclose(batch["log_prob"], gaussian_log_prob(batch["actions"]), rtol=1e-6)
print(f"every sampled log_prob is its action's: {stored}")

last_values = -np.square(obs).sum(axis=1).astype(np.float64)
adv, ret = vc.compute_gae_batched(rewards.ravel(), values.ravel(), dones.ravel(), last_values, N_STEPS, 0.99, 0.95)
print(f"compute_gae_batched: {adv.size} advantages (mean {adv.mean():+.4f}, std {adv.std():.4f}), "
      f"returns mean {ret.mean():+.4f}")
same = np.array_equal(adv[:N_STEPS], vc.compute_gae(rewards[0], values[0], dones[0], last_values[0], 0.99, 0.95)[0])
print(f"environment 0 agrees with compute_gae: {same}")
