# ActorCritic against PyTorch on the same weights and batch: act's log-probabilities, values, the PPO
# statistics, the parameters after PPO steps under AdamW (tensor) and Adam (graph), and the flat weights as
# PyTorch's parameter vector.
import numpy as np
import pytest

import _vesk_core as vc
import _vesk_policy_test as pt

torch = pytest.importorskip("torch")

f32 = np.float32
OBS, ACTIONS, HIDDEN = 5, 3, 32


def torch_policy(ac):
    """The actor and the critic as Linear, Tanh, Linear, Tanh, Linear with the policy's parameters."""
    params = pt.parameters(ac)
    nets = []
    for part in (params[:6], params[6:]):
        layers = []
        for i in range(0, 6, 2):
            linear = torch.nn.Linear(part[i].shape[1], part[i].shape[0])
            with torch.no_grad():
                linear.weight.copy_(torch.from_numpy(part[i]))
                linear.bias.copy_(torch.from_numpy(part[i + 1]))
            layers += [linear, torch.nn.Tanh()] if i < 4 else [linear]
        nets.append(torch.nn.Sequential(*layers))
    return nets


def load_seeded(ac, seed):
    """Gives the policy reproducible parameters from its own initial distribution, uniform in
    +-1/sqrt(fan_in) (its own are drawn from the system's generator)."""
    rng = np.random.default_rng(seed)
    params = pt.parameters(ac)
    fan_ins = [params[i - i % 2].shape[1] for i in range(len(params))]
    pt.load_parameters(ac, [(rng.uniform(-1, 1, p.size) / np.sqrt(n)).astype(f32) for p, n in zip(params, fan_ins)])


def data(n, seed):
    rng = np.random.default_rng(seed)
    obs = rng.uniform(-2, 2, n * OBS).astype(f32)
    actions = rng.integers(0, ACTIONS, n).astype(f32)
    # Old log-probabilities and values spread widely enough that both clips bind on some rows.
    old_lp = rng.uniform(-2.0, -0.4, n).astype(f32)
    adv, ret = rng.normal(size=(2, n)).astype(f32)
    old_v = rng.normal(scale=0.5, size=n).astype(f32)
    return obs, actions, old_lp, adv, ret, old_v


def torch_objective(actor, critic, batch, clip_eps, vf_coef, ent_coef, clip_vloss):
    obs, actions, old_lp, adv, ret, old_v = (torch.from_numpy(a) for a in batch)
    logits = actor(obs.reshape(-1, OBS))
    log_probs_all = torch.log_softmax(logits, 1)
    new_lp = log_probs_all.gather(1, actions.long()[:, None]).squeeze(1)
    entropy = -(torch.softmax(logits, 1) * log_probs_all).sum(1)
    values = critic(obs.reshape(-1, OBS)).squeeze(1)
    log_ratio = new_lp - old_lp
    ratio = log_ratio.exp()
    policy_loss = torch.max(-adv * ratio, -adv * ratio.clamp(1 - clip_eps, 1 + clip_eps)).mean()
    if clip_vloss:
        v_clipped = old_v + (values - old_v).clamp(-clip_eps, clip_eps)
        value_loss = torch.max((values - ret) ** 2, (v_clipped - ret) ** 2).mean() * 0.5
    else:
        value_loss = ((values - ret) ** 2).mean() * 0.5
    loss = policy_loss + value_loss * vf_coef - entropy.mean() * ent_coef
    with torch.no_grad():
        stats = {
            "policy_loss": policy_loss.item(),
            "value_loss": value_loss.item(),
            "entropy": entropy.mean().item(),
            "approx_kl": ((ratio - 1) - log_ratio).mean().item(),
            "clip_fraction": ((ratio - 1).abs() > clip_eps).float().mean().item(),
        }
    return loss, stats


@pytest.mark.parametrize("backend", ["tensor", "graph"])
def test_act_and_value_match_torch(backend):
    ac = vc.ActorCritic(backend, OBS, ACTIONS, hidden=HIDDEN, seed=5)
    actor, critic = torch_policy(ac)
    obs = np.random.default_rng(4).uniform(-3, 3, 50 * OBS).astype(f32)
    actions, log_probs = ac.act(obs)
    with torch.no_grad():
        x = torch.from_numpy(obs).reshape(50, OBS)
        expected = torch.log_softmax(actor(x), 1).gather(1, torch.from_numpy(actions).long()[:, None]).squeeze(1)
        np.testing.assert_allclose(log_probs, expected.numpy(), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(ac.value(obs), critic(x).squeeze(1).numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("backend", ["tensor", "graph"])
@pytest.mark.parametrize("clip_vloss", [True, False])
def test_ppo_steps_match_torch(backend, clip_vloss):
    lr, clip_eps, vf_coef, ent_coef = 1e-2, 0.15, 0.7, 0.05
    ac = vc.ActorCritic(backend, OBS, ACTIONS, hidden=HIDDEN, lr=lr)
    # Fixed weights: an element whose gradient is nearly zero takes an Adam step of about lr whose sign
    # the last bits of the gradient decide, and such an element, from the other library's own rounding,
    # would come and go with the random weights from run to run.
    load_seeded(ac, 0)
    actor, critic = torch_policy(ac)
    params = [*actor.parameters(), *critic.parameters()]
    if backend == "tensor":
        opt = torch.optim.AdamW(params, lr=lr, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.01)
    else:  # the graph backend keeps its rate in float32
        opt = torch.optim.Adam(params, lr=float(f32(lr)), betas=(0.9, 0.999), eps=1e-5)

    for step in range(2):
        batch = data(96, seed=step)
        stats = ac.ppo_step(*batch, clip_eps=clip_eps, vf_coef=vf_coef, ent_coef=ent_coef, clip_vloss=clip_vloss)
        loss, expected = torch_objective(actor, critic, batch, f32(clip_eps), f32(vf_coef), f32(ent_coef),
                                         clip_vloss)
        assert 0 < expected["clip_fraction"] < 1
        for key in ["policy_loss", "value_loss", "entropy", "approx_kl"]:
            assert stats[key] == pytest.approx(expected[key], rel=1e-5, abs=1e-6), key
        # A ratio within rounding of a clip bound may fall either side of it.
        assert abs(stats["clip_fraction"] - expected["clip_fraction"]) <= 1 / 96
        opt.zero_grad()
        loss.backward()
        opt.step()
        for ours, theirs in zip(pt.parameters(ac), params, strict=True):
            np.testing.assert_allclose(ours, theirs.detach().numpy(), rtol=1e-5, atol=lr * 1e-3)


def torch_nets():
    """A PyTorch actor and critic of the policy's shape, with PyTorch's own initial weights."""
    def mlp(out):
        return torch.nn.Sequential(torch.nn.Linear(OBS, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, HIDDEN),
                                   torch.nn.Tanh(), torch.nn.Linear(HIDDEN, out))
    return mlp(ACTIONS), mlp(1)


@pytest.mark.parametrize("backend", ["tensor", "graph"])
def test_flat_weights_are_torchs_parameter_vector(backend):
    torch.manual_seed(0)
    actor, critic = torch_nets()
    params = [*actor.parameters(), *critic.parameters()]
    obs = np.random.default_rng(6).uniform(-3, 3, 50 * OBS).astype(f32)
    x = torch.from_numpy(obs).reshape(50, OBS)

    def assert_same_networks(ac):
        actions, log_probs = ac.act(obs)
        with torch.no_grad():
            expected = torch.log_softmax(actor(x), 1).gather(1, torch.from_numpy(actions).long()[:, None])
            np.testing.assert_allclose(log_probs, expected.squeeze(1).numpy(), rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(ac.value(obs), critic(x).squeeze(1).numpy(), rtol=1e-5, atol=1e-6)

    # PyTorch's vector into a fresh policy.
    vector = torch.nn.utils.parameters_to_vector(params).detach().numpy()
    ac = vc.ActorCritic(backend, OBS, ACTIONS, hidden=HIDDEN)
    ac.set_weights(vector)
    assert ac.get_weights().tobytes() == vector.tobytes()
    assert_same_networks(ac)
    # And a policy's own vector into PyTorch's parameters.
    other = vc.ActorCritic(backend, OBS, ACTIONS, hidden=HIDDEN)
    torch.nn.utils.vector_to_parameters(torch.from_numpy(other.get_weights()), params)
    assert_same_networks(other)
