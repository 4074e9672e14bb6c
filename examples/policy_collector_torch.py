"""PolicyCollector with a PyTorch learner: PPO on CartPole.

The collector steps native cart-poles with its own copy of the policy on a background thread and hands
over finished rollouts (advantages and returns included). The learner is a PyTorch actor and critic of the
same shape (Linear, Tanh, Linear, Tanh, Linear each), initialised from get_weights(); after each PPO
update it pushes its weights back with sync_weights(). The flat weight vector is the actor's parameters,
then the critic's, each layer's weight (out, in) row-major and then its bias: the order of
torch.nn.utils.parameters_to_vector over the two Sequentials.

Needs PyTorch (Debian's python3-torch); without it the script says so and exits with status 0.

    PYTHONPATH=build/python /usr/bin/python3 examples/policy_collector_torch.py
"""
import sys
import time

import numpy as np

try:
    import torch
except ImportError:
    print("PyTorch is not installed (apt-get install python3-torch): nothing to do.")
    sys.exit(0)

import _vesk_core as vc

OBS_DIM, N_ACTIONS, HIDDEN = 4, 2, 64
N_ENVS, N_STEPS = 8, 128
EPOCHS, MINIBATCHES, LR, CLIP = 4, 4, 2.5e-4, 0.2
MAX_UPDATES, TARGET = 300, 475.0


def mlp(n_out):
    return torch.nn.Sequential(torch.nn.Linear(OBS_DIM, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, HIDDEN),
                               torch.nn.Tanh(), torch.nn.Linear(HIDDEN, n_out))


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    # capacity=1: at most one batch waits, so rollouts lag the learner by little.
    collector = vc.PolicyCollector("CartPole-v1", N_ENVS, OBS_DIM, N_ACTIONS, N_STEPS, hidden=HIDDEN, capacity=1)
    actor, critic = mlp(N_ACTIONS), mlp(1)
    params = list(actor.parameters()) + list(critic.parameters())
    torch.nn.utils.vector_to_parameters(torch.from_numpy(collector.get_weights()), params)
    opt = torch.optim.Adam(params, lr=LR)

    episode_return = np.zeros(N_ENVS)
    finished = []
    start = time.perf_counter()
    try:
        for update in range(1, MAX_UPDATES + 1):
            b = collector.recv()
            rewards = b["rewards"].reshape(N_STEPS, N_ENVS)
            dones = b["dones"].reshape(N_STEPS, N_ENVS)
            for t in range(N_STEPS):  # batches continue each other's episodes
                episode_return += rewards[t]
                ended = dones[t] > 0
                finished.extend(episode_return[ended])
                episode_return[ended] = 0.0

            obs = torch.from_numpy(b["observations"]).reshape(-1, OBS_DIM)
            actions = torch.from_numpy(b["actions"]).long()
            old_log_probs = torch.from_numpy(b["log_probs"]).float()
            advantages = torch.from_numpy(b["advantages"]).float()
            returns = torch.from_numpy(b["returns"]).float()
            n = obs.shape[0]
            for _ in range(EPOCHS):
                for idx in torch.randperm(n).chunk(MINIBATCHES):
                    adv = advantages[idx]
                    adv = (adv - adv.mean()) / (adv.std() + 1e-8)
                    log_probs = torch.log_softmax(actor(obs[idx]), 1)
                    new_log_probs = log_probs.gather(1, actions[idx, None]).squeeze(1)
                    ratio = torch.exp(new_log_probs - old_log_probs[idx])
                    policy_loss = torch.max(-adv * ratio, -adv * ratio.clamp(1 - CLIP, 1 + CLIP)).mean()
                    value_loss = ((critic(obs[idx]).squeeze(1) - returns[idx]) ** 2).mean()
                    entropy = -(log_probs.exp() * log_probs).sum(1).mean()
                    loss = policy_loss + 0.5 * value_loss - 0.01 * entropy
                    opt.zero_grad()
                    loss.backward()
                    opt.step()
            collector.sync_weights(torch.nn.utils.parameters_to_vector(params).detach().numpy())

            average = float(np.mean(finished[-20:])) if finished else 0.0
            print(f"update {update:3d}  steps {update * N_ENVS * N_STEPS:7d}  "
                  f"{time.perf_counter() - start:6.1f} s  avg return {average:6.1f}", flush=True)
            if len(finished) >= 20 and average >= TARGET:
                print(f"reached an average return of {TARGET:g}")
                break
    finally:
        collector.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
