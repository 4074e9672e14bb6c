"""ActorCritic against the same MLP and PPO loss in PyTorch on one thread, both backends.

act at batch 1, 64 and 1024 (PyTorch: forward and a categorical draw without gradients), value at batch 64,
and ppo_step at batch 64 and 2048 (PyTorch: the same clipped objective, backward, and AdamW for `tensor` or
Adam for `graph`, with the five statistics read out). obs 4, hidden 64, 2 actions. Then what the binding
adds to act at batch 1: the policy's own act called in a native loop (from the test extension, when it
is built) against the same policy through ActorCritic.act.

One CPU: the whole process is pinned to one CPU before the module starts its pool (`--cpu N`, default the
last allowed one), and PyTorch runs one thread on OpenBLAS (torch_peer.py; it prints which BLAS).

Run after a build and `scripts/bootstrap.sh --bench`: /usr/bin/python3 bench/bench_policy.py
"""
import argparse
import os
import statistics
import sys


def _pin_to_one_cpu():
    """Pins the process to one CPU before NumPy, torch and the module start any thread."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    cpu = parser.parse_args().cpu
    os.sched_setaffinity(0, {cpu})
    return cpu


CPU = _pin_to_one_cpu()

from torch_peer import report_blas, torch  # noqa: E402

import numpy as np  # noqa: E402

from common import compare, fmt, interleaved, section  # noqa: E402

import _vesk_core as vc  # noqa: E402

OBS, HIDDEN, ACTIONS = 4, 64, 2
LR = 2.5e-4


def mlp(out):
    return torch.nn.Sequential(torch.nn.Linear(OBS, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, HIDDEN),
                               torch.nn.Tanh(), torch.nn.Linear(HIDDEN, out))


class TorchPolicy:
    """What a PyTorch user writes: an actor, a critic, and the optimiser of the backend compared with."""

    def __init__(self, backend):
        self.actor, self.critic = mlp(ACTIONS), mlp(1)
        params = [*self.actor.parameters(), *self.critic.parameters()]
        if backend == "tensor":
            self.opt = torch.optim.AdamW(params, lr=LR, eps=1e-8, weight_decay=0.01)
        else:
            self.opt = torch.optim.Adam(params, lr=LR, eps=1e-5)

    def act(self, obs):
        with torch.no_grad():
            dist = torch.distributions.Categorical(logits=self.actor(torch.from_numpy(obs).reshape(-1, OBS)))
            a = dist.sample()
            return a.float(), dist.log_prob(a)

    def value(self, obs):
        with torch.no_grad():
            return self.critic(torch.from_numpy(obs).reshape(-1, OBS)).squeeze(1)

    def ppo_step(self, obs, actions, old_lp, adv, ret, old_v, clip_eps=0.2, vf_coef=0.5, ent_coef=0.01):
        obs, old_lp, adv, ret, old_v = (torch.from_numpy(a) for a in (obs, old_lp, adv, ret, old_v))
        logits = self.actor(obs.reshape(-1, OBS))
        lpa = torch.log_softmax(logits, 1)
        new_lp = lpa.gather(1, torch.from_numpy(actions).long()[:, None]).squeeze(1)
        entropy = -(torch.softmax(logits, 1) * lpa).sum(1)
        v = self.critic(obs.reshape(-1, OBS)).squeeze(1)
        log_ratio = new_lp - old_lp
        ratio = log_ratio.exp()
        policy_loss = torch.max(-adv * ratio, -adv * ratio.clamp(1 - clip_eps, 1 + clip_eps)).mean()
        v_clipped = old_v + (v - old_v).clamp(-clip_eps, clip_eps)
        value_loss = torch.max((v - ret) ** 2, (v_clipped - ret) ** 2).mean() * 0.5
        entropy_mean = entropy.mean()
        loss = policy_loss + value_loss * vf_coef - entropy_mean * ent_coef
        self.opt.zero_grad()
        loss.backward()
        self.opt.step()
        with torch.no_grad():
            return {"policy_loss": policy_loss.item(), "value_loss": value_loss.item(),
                    "entropy": entropy_mean.item(), "approx_kl": ((ratio - 1) - log_ratio).mean().item(),
                    "clip_fraction": ((ratio - 1).abs() > clip_eps).float().mean().item()}


def ppo_batch(n):
    rng = np.random.default_rng(n)
    f32 = np.float32
    return (rng.uniform(-1, 1, n * OBS).astype(f32), (np.arange(n) % ACTIONS).astype(f32),
            rng.uniform(-0.8, -0.6, n).astype(f32), rng.uniform(-1, 1, n).astype(f32),
            rng.uniform(-1, 1, n).astype(f32), rng.uniform(-1, 1, n).astype(f32))


def binding_overhead(ac, obs):
    """Median per call of ActorCritic.act and of the policy's act in a native loop, interleaved."""
    build = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build")
    sys.path.insert(0, os.path.abspath(os.path.join(build, "python-test")))
    try:
        import _vesk_policy_test as pt
    except ImportError:
        print("  (the test extension is not built: no native-loop floor)")
        return
    loop = 1000
    times = interleaved({"binding": lambda: ac.act(obs), "core": lambda: pt.act_repeat(ac, obs, loop)})
    binding = statistics.median(times["binding"])
    core = statistics.median(times["core"]) / loop
    print(f"  {'act, batch 1, vs the policy alone':<44} vesk {fmt(binding)}   core  {fmt(core)}"
          f"   binding adds {(binding - core) * 1e9:4.0f} ns", flush=True)


def main():
    rng = np.random.default_rng(0)
    obs1 = rng.uniform(-1, 1, OBS).astype(np.float32)
    obs64 = rng.uniform(-1, 1, 64 * OBS).astype(np.float32)
    obs1024 = rng.uniform(-1, 1, 1024 * OBS).astype(np.float32)
    b64, b2048 = ppo_batch(64), ppo_batch(2048)
    print(f"the process is pinned to CPU {CPU}; load average {os.getloadavg()[0]:.1f}", flush=True)
    report_blas()
    for backend in ["tensor", "graph"]:
        ours, theirs = vc.ActorCritic(backend, OBS, ACTIONS, HIDDEN, LR), TorchPolicy(backend)
        section(f"ActorCritic('{backend}', obs {OBS}, hidden {HIDDEN}, {ACTIONS} actions) vs PyTorch, one CPU")
        compare("act, batch 1", lambda: ours.act(obs1), lambda: theirs.act(obs1), "torch")
        compare("act, batch 64", lambda: ours.act(obs64), lambda: theirs.act(obs64), "torch")
        compare("act, batch 1024", lambda: ours.act(obs1024), lambda: theirs.act(obs1024), "torch")
        compare("value, batch 64", lambda: ours.value(obs64), lambda: theirs.value(obs64), "torch")
        compare("ppo_step, batch 64", lambda: ours.ppo_step(*b64), lambda: theirs.ppo_step(*b64), "torch")
        compare("ppo_step, batch 2048", lambda: ours.ppo_step(*b2048), lambda: theirs.ppo_step(*b2048), "torch")
        binding_overhead(ours, obs1)


if __name__ == "__main__":
    main()
