"""PolicyCollector and the CartPole PPO main job against the Python loop a PyTorch user would write.

1. Collection throughput (env-steps/s), CartPole, n_steps 128, hidden 64, at 8 and 64 environments:
   PolicyCollector (native environments, policy and GAE on its own thread; Python only receives batches)
   against a Python loop doing the same job on one thread: a NumPy-vectorised CartPole, a PyTorch actor
   and critic (forward and categorical draw without gradients), and a NumPy GAE per batch. A vesk round
   starts a fresh collector and receives a fixed number of batches, so no batch made while the peer ran
   is counted.
2. Wall time to an average return of 475 over the last 20 episodes: examples/train_cartpole_ppo.py
   (VecEnv, ActorCritic act/value/ppo_step, compute_gae_batched) against the same PPO in PyTorch (same
   architecture and initial distributions, AdamW with the same settings, the same hyper-parameters, no
   gradient-norm clipping on either side).
   Whole training runs, alternating, each side's median. `--runs N` sets the runs per side (default 3);
   `--no-training` skips this part.

PyTorch runs one thread on OpenBLAS (torch_peer.py; it prints which BLAS, and warns on the reference one).

Run after a build and `scripts/bootstrap.sh --bench`: /usr/bin/python3 bench/bench_collector.py
"""
import argparse
import os
import statistics
import sys
import time

from torch_peer import report_blas, torch

import numpy as np

from common import fmt, interleaved, section

import _vesk_core as vc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import train_cartpole_ppo as main_job  # noqa: E402

OBS, HIDDEN, ACTIONS, N_STEPS = 4, 64, 2, 128
GAMMA, LAMBDA = 0.99, 0.95


class NpCartPole:
    """n cart-poles stepped together in NumPy, with automatic reset and the 500-step truncation."""

    def __init__(self, n, seed):
        self.n, self.rng = n, np.random.default_rng(seed)
        self.s = self.rng.uniform(-0.05, 0.05, (n, 4))
        self.steps = np.zeros(n, np.int64)

    def obs(self):
        return self.s.astype(np.float32)

    def step(self, a):
        x, xd, th, thd = self.s.T
        force = np.where(a == 1, 10.0, -10.0)
        c, s = np.cos(th), np.sin(th)
        temp = (s * (thd * (thd * 0.05)) + force) / 1.1
        ath = (s * 9.8 - c * temp) / ((((c * (c * -0.1)) / 1.1) + 1.3333333333333333) * 0.5)
        ax = temp - (c * (ath * 0.05)) / 1.1
        self.s = np.stack([x + xd * 0.02, xd + ax * 0.02, th + thd * 0.02, thd + ath * 0.02], 1)
        self.steps += 1
        term = (np.abs(self.s[:, 0]) > 2.4) | (self.s[:, 2] < -0.20943951023931953) | (self.s[:, 2] > 0.20943951023931953)
        trunc = ~term & (self.steps >= 500)
        done = term | trunc
        k = int(done.sum())
        if k:
            self.s[done] = self.rng.uniform(-0.05, 0.05, (k, 4))
            self.steps[done] = 0
        return self.obs(), np.ones(self.n), term, trunc


def mlp(n_in, n_out):
    """Linear, Tanh, Linear, Tanh, Linear with the initial distributions of ActorCritic's layers."""
    m = torch.nn.Sequential(torch.nn.Linear(n_in, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, HIDDEN),
                            torch.nn.Tanh(), torch.nn.Linear(HIDDEN, n_out))
    for layer in m:
        if isinstance(layer, torch.nn.Linear):
            torch.nn.init.normal_(layer.weight, 0, (2 / layer.in_features) ** 0.5)
            bound = 1 / layer.in_features ** 0.5
            torch.nn.init.uniform_(layer.bias, -bound, bound)
    return m


def numpy_gae(rewards, values, dones, last_values, gamma, lam):
    """Time-major (n_steps, n_envs) GAE, vectorised over environments."""
    adv = np.zeros_like(rewards)
    running = 0.0
    for t in reversed(range(rewards.shape[0])):
        next_values = last_values if t == rewards.shape[0] - 1 else values[t + 1]
        nonterminal = 1.0 - dones[t]
        delta = rewards[t] + gamma * next_values * nonterminal - values[t]
        running = delta + gamma * lam * nonterminal * running
        adv[t] = running
    return adv, adv + values


class PythonCollector:
    """The Python collection loop: what PolicyCollector's thread does, written with NumPy and PyTorch."""

    def __init__(self, n_envs, seed=0):
        self.n_envs = n_envs
        self.env = NpCartPole(n_envs, seed)
        self.actor, self.critic = mlp(OBS, ACTIONS), mlp(OBS, 1)
        self.obs = self.env.obs()

    def act_and_value(self, obs):
        with torch.no_grad():
            o = torch.from_numpy(obs)
            dist = torch.distributions.Categorical(logits=self.actor(o))
            a = dist.sample()
            return a.numpy(), dist.log_prob(a).numpy(), self.critic(o).squeeze(1).numpy()

    def batch(self):
        n = self.n_envs
        obs = np.zeros((N_STEPS, n, OBS), np.float32)
        actions = np.zeros((N_STEPS, n), np.float32)
        log_probs, values = np.zeros((N_STEPS, n)), np.zeros((N_STEPS, n))
        rewards, dones = np.zeros((N_STEPS, n)), np.zeros((N_STEPS, n))
        for t in range(N_STEPS):
            a, lp, v = self.act_and_value(self.obs)
            obs[t], actions[t], log_probs[t], values[t] = self.obs, a, lp, v
            self.obs, r, term, trunc = self.env.step(a)
            rewards[t], dones[t] = r, term | trunc
        with torch.no_grad():
            last = self.critic(torch.from_numpy(self.obs)).squeeze(1).numpy().astype(np.float64)
        adv, ret = numpy_gae(rewards, values, dones, last, GAMMA, LAMBDA)
        return obs, actions, rewards, dones, log_probs, values, adv, ret


def vesk_collect(n_envs, batches):
    c = vc.PolicyCollector("CartPole-v1", n_envs, OBS, ACTIONS, N_STEPS, hidden=HIDDEN, gamma=GAMMA,
                           gae_lambda=LAMBDA)
    for _ in range(batches):
        c.recv()
    c.stop()


def throughput():
    section(f"Collection throughput, CartPole, n_steps {N_STEPS}, hidden {HIDDEN} "
            "(time per env-step; ratio = env-steps/s of vesk over the Python loop)")
    for n_envs in (8, 64):
        # About 0.3 s per round on each side.
        ours_batches = max(4, 60 // (n_envs // 8))
        peer_batches = 2 if n_envs == 8 else 1
        peer = PythonCollector(n_envs)
        times = interleaved({"vesk": lambda: vesk_collect(n_envs, ours_batches),
                             "python": lambda: [peer.batch() for _ in range(peer_batches)]},
                            rounds=7, number=1)
        steps_ours = ours_batches * N_STEPS * n_envs
        steps_peer = peer_batches * N_STEPS * n_envs
        ours = statistics.median(times["vesk"]) / steps_ours
        theirs = statistics.median(times["python"]) / steps_peer
        print(f"  {n_envs:3d} envs   vesk {fmt(ours)} ({1 / ours / 1e6:6.2f} M env-steps/s)   "
              f"python loop {fmt(theirs)} ({1 / theirs / 1e3:7.1f} k env-steps/s)   ratio {theirs / ours:7.2f}x",
              flush=True)


def torch_ppo(seed, total_steps=main_job.TOTAL_STEPS, target=main_job.TARGET_RETURN):
    """The main job's PPO with NumPy CartPole and PyTorch: returns (steps, seconds, reached)."""
    torch.manual_seed(seed)
    cfg = main_job.DEFAULTS
    n_envs, n_steps = cfg["n_envs"], cfg["n_steps"]
    env = NpCartPole(n_envs, seed)
    actor, critic = mlp(OBS, ACTIONS), mlp(OBS, 1)
    params = list(actor.parameters()) + list(critic.parameters())
    opt = torch.optim.AdamW(params, lr=cfg["lr"], eps=1e-8, weight_decay=0.01)
    obs = env.obs()
    ep_ret, finished = np.zeros(n_envs), []
    steps, t0 = 0, time.perf_counter()
    updates = total_steps // (n_envs * n_steps)
    for u in range(updates):
        for g in opt.param_groups:
            g["lr"] = cfg["lr"] * (1 - u / updates)
        O = np.zeros((n_steps, n_envs, OBS), np.float32)
        A, LP, V = (np.zeros((n_steps, n_envs), np.float32) for _ in range(3))
        R, D = np.zeros((n_steps, n_envs)), np.zeros((n_steps, n_envs))
        for t in range(n_steps):
            with torch.no_grad():
                o = torch.from_numpy(obs)
                dist = torch.distributions.Categorical(logits=actor(o))
                a = dist.sample()
                lp, v = dist.log_prob(a), critic(o).squeeze(1)
            O[t], A[t], LP[t], V[t] = obs, a.numpy(), lp.numpy(), v.numpy()
            obs, r, term, trunc = env.step(a.numpy())
            done = term | trunc
            R[t], D[t] = r, done
            ep_ret += r
            finished.extend(ep_ret[done])
            ep_ret[done] = 0
        steps += n_envs * n_steps
        with torch.no_grad():
            last = critic(torch.from_numpy(obs)).squeeze(1).numpy().astype(np.float64)
        adv, ret = numpy_gae(R, V.astype(np.float64), D, last, cfg["gamma"], cfg["gae_lambda"])
        bO, bA = torch.from_numpy(O.reshape(-1, OBS)), torch.from_numpy(A.reshape(-1)).long()
        bLP, bV = torch.from_numpy(LP.reshape(-1)), torch.from_numpy(V.reshape(-1))
        bAdv = torch.from_numpy(adv.reshape(-1).astype(np.float32))
        bRet = torch.from_numpy(ret.reshape(-1).astype(np.float32))
        B = bO.shape[0]
        mb = B // cfg["minibatches"]
        for _ in range(cfg["epochs"]):
            perm = np.random.permutation(B)
            for k in range(cfg["minibatches"]):
                idx = torch.from_numpy(perm[k * mb:(k + 1) * mb])
                adv_b = bAdv[idx]
                adv_b = (adv_b - adv_b.mean()) / (adv_b.std() + 1e-8)
                logits = actor(bO[idx])
                lpa = torch.log_softmax(logits, 1)
                nlp = lpa.gather(1, bA[idx].unsqueeze(1)).squeeze(1)
                ent = -(torch.softmax(logits, 1) * lpa).sum(1).mean()
                ratio = torch.exp(nlp - bLP[idx])
                clip = cfg["clip_eps"]
                pl = torch.max(-adv_b * ratio, -adv_b * torch.clamp(ratio, 1 - clip, 1 + clip)).mean()
                v = critic(bO[idx]).squeeze(1)
                vc_ = bV[idx] + torch.clamp(v - bV[idx], -clip, clip)
                vl = 0.5 * torch.max((v - bRet[idx]) ** 2, (vc_ - bRet[idx]) ** 2).mean()
                loss = pl + cfg["vf_coef"] * vl - cfg["ent_coef"] * ent
                opt.zero_grad()
                loss.backward()
                opt.step()
        if len(finished) >= 20 and np.mean(finished[-20:]) >= target:
            return steps, time.perf_counter() - t0, True
    return steps, time.perf_counter() - t0, False


def training(runs):
    section(f"Wall time to an average return of {main_job.TARGET_RETURN:g} (last 20 episodes), "
            f"{runs} whole runs per side, alternating")
    results = {"vesk": [], "torch": []}
    for r in range(runs):
        order = ["vesk", "torch"] if r % 2 == 0 else ["torch", "vesk"]
        for side in order:
            if side == "vesk":
                out = main_job.train(seed=r, verbose=False)
                res = (out["steps"], out["seconds"], out["reached"])
            else:
                res = torch_ppo(seed=r)
            results[side].append(res)
            print(f"  run {r} {side:<5} steps {res[0]:7d}  {res[1]:7.2f} s  "
                  f"{'reached' if res[2] else 'NOT reached'}", flush=True)
    med = {k: statistics.median(s for _, s, _ in v) for k, v in results.items()}
    steps = {k: statistics.median(n for n, _, _ in v) for k, v in results.items()}
    print(f"  median: vesk {med['vesk']:.2f} s ({steps['vesk']:.0f} steps)   torch {med['torch']:.2f} s "
          f"({steps['torch']:.0f} steps)   ratio {med['torch'] / med['vesk']:.2f}x sooner", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-training", action="store_true")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    report_blas()
    throughput()
    if not args.no_training:
        training(args.runs)
