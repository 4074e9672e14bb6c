"""The policy operations of bench_policy in PyTorch on one thread, beside the native medians.

Builds nothing: run `cmake --build build --target bench_policy` first. Prints the median per call of
each operation for both, and the ratio PyTorch / native. Native and PyTorch run in separate processes
one after the other, so their rounds are not interleaved.
"""
import json
import os
import subprocess
import sys
import time

import torch

torch.set_num_threads(1)
OBS, HIDDEN, ACTIONS = 4, 64, 2


def mlp(out):
    return torch.nn.Sequential(torch.nn.Linear(OBS, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, HIDDEN),
                               torch.nn.Tanh(), torch.nn.Linear(HIDDEN, out))


actor, critic = mlp(ACTIONS), mlp(1)
adamw = torch.optim.AdamW(list(actor.parameters()) + list(critic.parameters()), lr=2.5e-4, eps=1e-8,
                          weight_decay=0.01)
adam = torch.optim.Adam(list(actor.parameters()) + list(critic.parameters()), lr=2.5e-4, eps=1e-5)


def act(obs):
    with torch.no_grad():
        logits = actor(obs)
        dist = torch.distributions.Categorical(logits=logits)
        a = dist.sample()
        return a.float(), dist.log_prob(a)


def value(obs):
    with torch.no_grad():
        return critic(obs).squeeze(1)


def ppo(n, opt):
    g = torch.Generator().manual_seed(0)
    obs = torch.rand(n, OBS, generator=g) * 2 - 1
    actions = torch.arange(n) % 2
    old_lp = torch.rand(n, generator=g) * 0.2 - 0.8
    adv, ret, old_v = (torch.rand(n, generator=g) * 2 - 1 for _ in range(3))

    def step():
        logits = actor(obs)
        lpa = torch.log_softmax(logits, 1)
        new_lp = lpa.gather(1, actions[:, None]).squeeze(1)
        probs = torch.softmax(logits, 1)
        entropy = -(probs * lpa).sum(1)
        v = critic(obs).squeeze(1)
        log_ratio = new_lp - old_lp
        ratio = log_ratio.exp()
        policy_loss = torch.max(-adv * ratio, -adv * ratio.clamp(0.8, 1.2)).mean()
        v_clipped = old_v + (v - old_v).clamp(-0.2, 0.2)
        value_loss = torch.max((v - ret) ** 2, (v_clipped - ret) ** 2).mean() * 0.5
        loss = policy_loss + value_loss * 0.5 - entropy.mean() * 0.01
        opt.zero_grad()
        loss.backward()
        opt.step()
        with torch.no_grad():
            ((ratio - 1) - log_ratio).mean().item()
            ((ratio - 1).abs() > 0.2).float().mean().item()
    return step


def median_per_call(fn, calls, rounds=15):
    fn()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - t0) / calls)
    times.sort()
    return times[len(times) // 2]


obs1, obs64 = torch.rand(1, OBS), torch.rand(64, OBS)
x = torch.rand(4096) * 8 - 4
torch_cases = {
    "tensor act batch 1": (lambda: act(obs1), 2000),
    "tensor act batch 64": (lambda: act(obs64), 500),
    "tensor value batch 64": (lambda: value(obs64), 500),
    "tensor ppo_step batch 64": (ppo(64, adamw), 50),
    "tensor ppo_step batch 2048": (ppo(2048, adamw), 5),
    "graph act batch 1": (lambda: act(obs1), 2000),
    "graph ppo_step batch 2048": (ppo(2048, adam), 5),
    "tanh 4096 values (ours)": (lambda: torch.tanh(x), 2000),
}

build = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build")
native = json.loads(subprocess.run([os.path.join(build, "bench", "bench_policy"), "--json"], check=True,
                                   capture_output=True, text=True).stdout)
print(f"{'operation':<32} {'native':>12} {'pytorch':>12} {'ratio':>9}")
for name, (fn, calls) in torch_cases.items():
    ours, peer = native[name], median_per_call(fn, calls)
    print(f"{name:<32} {ours * 1e6:9.2f} us {peer * 1e6:9.2f} us {peer / ours:8.1f}x")
sys.exit(0)
