"""Digests of a fixed set of seeded outputs, to compare one system's build with another's.

    PYTHONPATH=build/python:build/python-test /usr/bin/python3 scripts/seeded_digests.py [--compare FILE]

Prints one line per output, "name digest", where the digest is the SHA-256 of the output's bytes (arrays in
their own dtype, dict entries in key order). Inputs are made from integers alone, so they are the same bits
everywhere; whatever differs comes from the module's build and the platform under it. With --compare FILE (an
earlier run's output, from another system), each line also says whether the two agree. The outputs that OUTPUTS
marks guaranteed are computed with IEEE arithmetic alone (sqrt included, which is correctly rounded
everywhere), so any correct build gives the same bits and the run fails when one differs, or when an output is
missing from one side. The others go through the C library's exp, log, pow, sin or cos, which another C library
may round differently in the last bit: a different digest there is reported, not an error. Initial policy
weights are drawn from the system's entropy and cannot be compared; the policies start here from fixed weights
instead.

Saved states take part twice. The states of objects with a seeded history (state_*) show that both systems
write the same bytes, so a checkpoint written on one is what the other would have written; states built here
from integers, loaded and driven on (resume_*), show that both systems go on from a given state with the same
bits.
"""
import argparse
import hashlib
import sys

import numpy as np

import _vesk_core as vc
import _vesk_policy_test as pt

f32, f64 = np.float32, np.float64


def ramp(n, scale=1.0, dtype=f32, period=97):
    """n values in [-scale, scale), from integers alone."""
    return ((np.arange(n) * 37 % period) / period * 2 - 1).astype(dtype) * dtype(scale)


def digest(value):
    h = hashlib.sha256()

    def feed(v):
        if isinstance(v, dict):
            for k in sorted(v):
                h.update(k.encode())
                feed(v[k])
        elif isinstance(v, (list, tuple)):
            for item in v:
                feed(item)
        elif isinstance(v, np.ndarray):
            h.update(str(v.dtype).encode() + str(v.shape).encode())
            h.update(np.ascontiguousarray(v).tobytes())
        else:
            h.update(np.asarray(v, dtype=f64).tobytes())

    feed(value)
    return h.hexdigest()[:16]


def replay_buffer():
    buf = vc.ReplayBuffer(1000, 4, 2)
    for i in range(300):
        buf.push(ramp(4, 1, period=97 + i), ramp(2, 1, period=89 + i), float(i % 7), i % 50 == 49, False,
                 ramp(4, 1, period=101 + i))
    return buf


def replay_sample():
    return replay_buffer().sample(64, 7)


def prioritized_sample():
    buf = vc.PrioritizedReplayBuffer(512, 3, 1, alpha=0.6, beta=0.4)
    for i in range(400):
        buf.push(ramp(3, 1, period=83 + i), ramp(1, 1, period=79 + i), float(i % 5), False, False,
                 priority=1.0 + (i % 13) / 4)
    buf.update_priorities(np.arange(0, 400, 3, dtype=np.uint64), (1 + np.arange(134) % 11 / 3).astype(f64))
    return buf.sample(64, seed=11)


def trajectory(env_id, n=16, steps=300, discrete=True, act_dim=1):
    env = vc.VecEnv(n, seed=3, env_id=env_id)
    out = [env.reset_all()]
    for t in range(steps):
        if discrete:
            actions = [(i * 7 + t * 3) % 2 for i in range(n)]
        else:
            actions = ramp(n * act_dim, 1.0, period=61 + t % 17).reshape(n, act_dim)
        out.append(env.step_all(actions))
    return out


def gae():
    n_envs, n_steps = 8, 256
    rewards = ramp(n_envs * n_steps, 1.0, f64)
    values = ramp(n_envs * n_steps, 2.0, f64, period=89)
    dones = (np.arange(n_envs * n_steps) % 37 == 0).astype(f64)
    return vc.compute_gae_batched(rewards, values, dones, ramp(n_envs, 1.0, f64), n_steps, 0.99, 0.95)


def token_kl():
    policy = ramp(4096, 3.0, f64) - 4
    ref = ramp(4096, 3.0, f64, period=89) - 4
    return [vc.compute_batch_token_kl(policy, ref, 64), vc.compute_batch_token_kl_schulman(policy, ref, 64)]


def group_advantages():
    return vc.compute_batch_group_advantages(ramp(256, 1.0, f64), 8)


def augmentation():
    images = (np.arange(4 * 3 * 16 * 16) * 37 % 251).astype(f32)
    return vc.random_shift_batch(images, 4, 3, 16, 16, 4, 5)


def fixed_policy(backend):
    ac = vc.ActorCritic(backend, 4, 2, hidden=32, lr=1e-3, seed=5)
    params = pt.parameters(ac)
    pt.load_parameters(ac, [ramp(p.size, 0.3, period=97 + k) for k, p in enumerate(params)])
    return ac


def policy(backend, ac=None):
    """Acts and takes PPO steps, from fixed weights unless a policy is given: actions, log-probabilities, values,
    statistics, weights."""
    obs_dim, batch = 4, 256
    if ac is None:
        ac = fixed_policy(backend)
    obs = ramp(batch * obs_dim, 1.0, period=101)
    out = [ac.act(obs), ac.value(obs)]
    actions, log_probs = out[0][0].astype(f32), out[0][1]
    values = out[1]
    advantages = ramp(batch, 1.0, period=89)
    returns = (values + advantages).astype(f32)
    for _ in range(5):
        out.append(ac.ppo_step(obs, actions, log_probs, advantages, returns, values))
    out.append(pt.parameters(ac))
    return out


def stats_objects():
    return [vc.RunningStats(), vc.RunningStatsVec(3), vc.EmaRunningStats(0.125),
            vc.CusumDetector.with_burnin(40, 0.25, 3.0)]


def drive_stats(objects, period):
    """Feeds every statistics object and the detector the same ramp; the detector's alarms."""
    values = ramp(300, 2.0, f64, period=period)
    rs, vec, ema, cusum = objects
    rs.batch_update(values)
    vec.batch_update(values, 100)
    ema.batch_update(values)
    return [cusum.update(x) for x in values]


def stats_state():
    objects = stats_objects()
    drive_stats(objects, 97)
    return [o.state_dict() for o in objects]


def state_of(cls, **arrays):
    """A state built from integers: the class, version 1, and the given arrays."""
    return {"__class__": np.frombuffer(cls.encode(), np.uint8), "__version__": np.array(1, np.int64), **arrays}


def key_words(n):
    """Generator keys of n environments or policies, from integers alone."""
    return (np.arange(8 * n, dtype=np.uint64) * 2654435761 % 2**32).astype(np.uint32).reshape(n, 8)


def stats_resumed():
    u64 = np.uint64
    states = [state_of("RunningStats", count=np.array(9, u64), mean=np.array(0.375), m2=np.array(2.5)),
              state_of("RunningStatsVec", dim=np.array(3, u64), count=np.array(9, u64), mean=ramp(3, 1.0, f64),
                       m2=ramp(3, 1.0, f64) + 1.5),
              state_of("EmaRunningStats", alpha=np.array(0.125), mean=np.array(-0.5), var=np.array(0.75),
                       count=np.array(4, u64)),
              state_of("CusumDetector", delta=np.array(0.25), h=np.array(3.0), burnin=np.array(40, u64),
                       mu_0=np.array(0.0), s_pos=np.array(0.0), s_neg=np.array(0.0), count=np.array(20, u64),
                       alarm_count=np.array(0, u64), burnin_sum=np.array(1.75))]
    objects = [vc._restore(s) for s in states]
    alarms = drive_stats(objects, 89)
    return [alarms] + [o.state_dict() for o in objects]


def env_state(env_id, steps=50, act_dim=6):
    """A batch's state after a seeded trajectory."""
    env = vc.VecEnv(8, seed=3, env_id=env_id)
    env.reset_all()
    for t in range(steps):
        env.step_all(ramp(8 * act_dim, 1.0, period=61 + t % 17).reshape(8, act_dim) if act_dim else
                     [(i * 7 + t * 3) % 2 for i in range(8)])
    return env.state_dict()


def halfcheetah_resumed():
    n = 4
    env = vc._restore(state_of(
        "VecEnv", n=np.array(n, np.uint64), env_id=np.frombuffer(b"HalfCheetah-v4", np.uint8),
        physics=ramp(n * 17, 0.1, f64).reshape(n, 17), **{"rng.key": key_words(n)},
        **{"rng.position": np.array([0, 5, 64, 130], np.uint64)}, steps=np.array([0, 10, 990, 999], np.uint64),
        done=np.zeros(n, np.uint8)))
    return [env.step_all(ramp(n * 6, 1.0, period=53 + t % 13).reshape(n, 6)) for t in range(40)]


def policy_state(backend):
    ac = fixed_policy(backend)
    policy(backend, ac)
    return ac.state_dict()


def policy_resumed(backend):
    """A policy in the middle of training, from integers: weights, moments, step count, rate, generator."""
    count = 4 * 32 + 32 + 32 * 32 + 32 + 32 * 2 + 2 + 4 * 32 + 32 + 32 * 32 + 32 + 32 + 1
    ac = vc._restore(state_of(
        "ActorCritic", backend=np.frombuffer(backend.encode(), np.uint8), obs_dim=np.array(4, np.uint64),
        n_actions=np.array(2, np.uint64), hidden=np.array(32, np.uint64), lr=np.array(0.0009765625),
        weights=ramp(count, 0.3), **{"rng.key": key_words(1)[0], "rng.position": np.array(77, np.uint64),
                                     "optimizer.step": np.array(3, np.uint64),
                                     "optimizer.first_moment": ramp(count, 0.01, period=89),
                                     "optimizer.second_moment": ramp(count, 0.001, period=83) + f32(0.001)}))
    return policy(backend, ac)


# name: (guaranteed, make). Guaranteed outputs use no math function of the C library; for the others, the
# comment names the ones they go through.
OUTPUTS = {
    "replay_sample": (True, replay_sample),
    "prioritized_sample": (False, prioritized_sample),  # pow
    "cartpole_trajectory": (False, lambda: trajectory("CartPole-v1")),  # sincos
    "pendulum_trajectory": (False, lambda: trajectory("Pendulum-v1", discrete=False)),  # sin, sincos
    "halfcheetah_trajectory": (True, lambda: trajectory("HalfCheetah-v4", discrete=False, act_dim=6)),
    "gae_batched": (True, gae),
    "llm_token_kl": (False, token_kl),  # exp
    "group_advantages": (True, group_advantages),
    "random_shift": (True, augmentation),
    "tensor_policy_ppo": (False, lambda: policy("tensor")),  # expf, logf, pow
    "graph_policy_ppo": (False, lambda: policy("graph")),  # expf, logf, pow
    "state_replay": (True, lambda: replay_buffer().state_dict()),
    "state_stats": (True, stats_state),
    "state_halfcheetah": (True, lambda: env_state("HalfCheetah-v4")),
    "state_cartpole": (False, lambda: env_state("CartPole-v1", act_dim=0)),  # sincos
    "state_tensor_policy": (False, lambda: policy_state("tensor")),  # expf, logf, pow
    "state_graph_policy": (False, lambda: policy_state("graph")),  # expf, logf, pow
    "resume_stats": (True, stats_resumed),
    "resume_halfcheetah": (True, halfcheetah_resumed),
    "resume_tensor_policy": (False, lambda: policy_resumed("tensor")),  # expf, logf, pow
    "resume_graph_policy": (False, lambda: policy_resumed("graph")),  # expf, logf, pow
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compare", help="an earlier run's output to compare with")
    args = parser.parse_args()
    ours = {name: digest(make()) for name, (_, make) in OUTPUTS.items()}
    theirs = {}
    if args.compare:
        with open(args.compare) as f:
            theirs = dict(line.split() for line in f if line.strip())
    failed = sorted(set(theirs) ^ set(ours)) if args.compare else []
    for name, d in ours.items():
        line = f"{name} {d}"
        if args.compare:
            if theirs.get(name) == d:
                line += "  same"
            else:
                line += f"  differs (other: {theirs.get(name, 'missing')})"
                if OUTPUTS[name][0]:
                    line += ", guaranteed to agree"
                    failed.append(name)
        print(line)
    if failed:
        print("seeded_digests.py: failed: " + ", ".join(sorted(set(failed))), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
