// ActorCritic: a discrete actor-critic policy of the `tensor` or `graph` backend, bound to its creating thread.
#include "src/nn/actor_critic.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"
#include "src/nn/net_result.hpp"

namespace vesk::py {

// Declared before use for the same reason as in the other bindings: saved_state<ActorCritic>() in
// the definition below instantiates code that reads Class<ActorCritic>::spec.name.
template <>
const ClassSpec Class<ActorCritic>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace actor_critic_binding {

using Self = ActorCritic;
using graph_policy::GraphPolicy;
using tensor_policy::TensorPolicy;

// One callable per backend for std::visit.
template <class... F>
struct Backends : F... {
    using F::operator()...;
};

// [rows, obs_dim] over a flat observation array. No method releases the interpreter lock or runs Python
// code while the policy reads the array, so the policy reads the caller's memory in place.
struct ObsRows {
    // The caller's float array, read in place.
    std::span<const float> data;
    // [rows, obs_dim].
    std::array<std::uint64_t, 2> shape;
    nn::TensorView view() const { return nn::TensorView(data, shape); }
};
// Rows of obs_dim values, the remainder dropped.
ObsRows rows_of(std::span<const float> data, std::uint64_t obs_dim) { return {data, {data.size() / obs_dim, obs_dim}}; }
// Rows of obs_dim values; a remainder is RuntimeError.
ObsRows whole_rows_of(std::span<const float> data, std::uint64_t obs_dim) {
    // For example, 10 floats with obs_dim 4 raise "obs length 10 not divisible by obs_dim 4",
    // where rows_of would give 2 rows and drop the last 2 floats.
    if (data.size() % obs_dim != 0)
        throw runtime_error("obs length " + std::to_string(data.size()) + " not divisible by obs_dim " +
                            std::to_string(obs_dim));
    return rows_of(data, obs_dim);
}

constexpr Decl kNew{"__new__", "backend, obs_dim, n_actions, hidden=64, lr=2.5e-4, seed=42, init_seed=None"};
Self construct(const Args<kNew>& a) {
    // Every argument is converted before the backend is chosen, so a bad argument raises before an
    // unknown backend does.
    const std::string backend = a.string(0);
    const std::uint64_t obs_dim = a.usize(1);
    const std::uint64_t n_actions = a.usize(2);
    const std::uint64_t hidden = a.usize(3);
    const double lr = a.f64(4);
    const std::uint64_t seed = a.usize(5);
    const std::optional<std::uint64_t> init_seed = a.opt_usize(6);
    // Both backends refuse widths of 0, so every later division by obs_dim is sound.
    if (backend == "tensor")
        return Self{unwrap(TensorPolicy::create(obs_dim, n_actions, hidden, seed, lr, init_seed)), obs_dim};
    if (backend == "graph")
        return Self{unwrap(GraphPolicy::create(obs_dim, n_actions, hidden, lr, seed, init_seed)), obs_dim};
    // Only the exact strings "tensor" and "graph" are accepted, so "Graph" is refused.
    throw runtime_error("Unknown backend '" + backend + "': use 'graph' or 'tensor'");
}

constexpr Decl kAct{"act", "obs",
                    "Sample actions from the policy (no gradient tracking).\n"
                    "\n"
                    "Args:\n"
                    "    obs: flat float32 array of length ``batch * obs_dim``\n"
                    "\n"
                    "Returns:\n"
                    "    ``(actions, log_probs)`` \u2014 two 1-D float32 arrays of length ``batch``."};
// act, value, get_weights and learning_rate hold Shared<Self>, while ppo_step, set_weights and
// set_learning_rate, which change the policy, hold Exclusive<Self>.
Ref act(const Args<kAct>& a) {
    Shared<Self> self(a.self());
    auto obs = a.array<float>(0);
    // Both backends get whole rows only. The tensor backend's act returns a Result that is
    // unwrapped; the graph backend's act returns its output directly.
    const ObsRows rows = whole_rows_of(obs.view(), self->obs_dim);
    nn::ActOutput out = std::visit(Backends{
                                       [&](TensorPolicy& p) { return unwrap(p.act(rows.view())); },
                                       [&](GraphPolicy& p) { return p.act(rows.view()); },
                                   },
                                   self->policy);
    Ref actions = to_array(std::move(out.actions));
    Ref log_probs = to_array(std::move(out.log_probs));
    // PyTuple_Pack takes its own references to both arrays, and the two Refs release theirs on
    // return.
    return Ref::steal(check_api(PyTuple_Pack(2, actions.get(), log_probs.get())));
}

constexpr Decl kValue{"value", "obs",
                      "Compute state values (no gradient tracking).\n"
                      "\n"
                      "Args:\n"
                      "    obs: flat float32 array of length ``batch * obs_dim``\n"
                      "\n"
                      "Returns:\n"
                      "    1-D float32 array of values, length ``batch``."};
Ref value(const Args<kValue>& a) {
    Shared<Self> self(a.self());
    auto obs = a.array<float>(0);
    const std::span<const float> data = obs.view();
    // The tensor backend reports a partial row itself, as a shape error of its own.
    std::vector<float> values =
        std::visit(Backends{
                       [&](TensorPolicy& p) { return unwrap(p.value(rows_of(data, self->obs_dim).view())); },
                       [&](GraphPolicy& p) { return p.value(whole_rows_of(data, self->obs_dim).view()); },
                   },
                   self->policy);
    return to_array(std::move(values));
}

constexpr Decl kPpoStep{"ppo_step",
                        "obs, actions, old_log_probs, advantages, returns, old_values, clip_eps=0.2, vf_coef=0.5, "
                        "ent_coef=0.01, max_grad_norm=0.5, clip_vloss=True",
                        "Perform one PPO gradient step.\n"
                        "\n"
                        "All array arguments are flat float32 of length ``batch``,\n"
                        "except ``obs`` which is ``batch * obs_dim``.\n"
                        "\n"
                        "Returns:\n"
                        "    dict with keys ``policy_loss``, ``value_loss``, ``entropy``,\n"
                        "    ``approx_kl``, ``clip_fraction``."};
Ref ppo_step(const Args<kPpoStep>& a) {
    Exclusive<Self> self(a.self());
    auto obs = a.array<float>(0);
    auto actions = a.array<float>(1);
    auto old_log_probs = a.array<float>(2);
    auto advantages = a.array<float>(3);
    auto returns = a.array<float>(4);
    auto old_values = a.array<float>(5);
    // The defaults come from kPpoStep's parameter string: clip_eps 0.2, vf_coef 0.5, ent_coef
    // 0.01, max_grad_norm 0.5 and clip_vloss True.
    nn::PpoConfig config;
    config.clip_eps = a.f32(6);
    config.vf_coef = a.f32(7);
    config.ent_coef = a.f32(8);
    config.max_grad_norm = a.f32(9);
    config.clip_vloss = a.boolean(10);

    // Unlike act, ppo_step splits obs with rows_of, which drops a partial last row instead of
    // refusing it: 10 floats with obs_dim 4 give 2 rows.
    const ObsRows rows = rows_of(obs.view(), self->obs_dim);
    const std::span<const float> action_values = actions.view();
    const std::span<const float> old_log_prob_values = old_log_probs.view();
    const std::span<const float> advantage_values = advantages.view();
    const std::span<const float> return_values = returns.view();
    const std::span<const float> old_value_values = old_values.view();
    // One generic lambda serves both backends because their ppo_step calls take the same arguments
    // here. Each returns a Result that unwrap turns into PpoStats or an exception.
    nn::PpoStats stats = unwrap(std::visit(
        [&](auto& p) {
            return p.ppo_step(rows.view(), action_values, old_log_prob_values, advantage_values, return_values,
                              old_value_values, config);
        },
        self->policy));

    Dict d;
    // Each statistic becomes a float entry, in the order PpoStats iterates.
    for (const auto& [key, v] : stats) d.set_f64(key, v);
    return d.finish();
}

constexpr Decl kGetWeights{"get_weights", "",
                           "Return the policy's weights as a new flat float32 numpy array.\n"
                           "\n"
                           "The actor, then the critic; per layer the weight ``(out, in)`` row-major,\n"
                           "then the bias. This is the order of ``torch.nn.utils.parameters_to_vector``\n"
                           "over a PyTorch ``Linear, Tanh, Linear, Tanh, Linear`` actor and critic, and\n"
                           "the layout of ``PolicyCollector.get_weights`` and ``sync_weights``."};
Ref get_weights(const Args<kGetWeights>& a) {
    Shared<Self> self(a.self());
    // flatten's result becomes a new array, so writing to the returned array does not touch the
    // policy.
    return to_array(std::visit([](auto& p) { return p.flatten(); }, self->policy));
}

constexpr Decl kSetWeights{"set_weights", "weights",
                           "Replace the policy's weights from a flat float32 numpy array.\n"
                           "\n"
                           "The layout is that of ``get_weights()``. An array of another length,\n"
                           "dtype or shape is refused before anything is written.\n"
                           "\n"
                           "The optimizer's state is kept: the moment estimates and step counts of\n"
                           "AdamW (``\"tensor\"``) or Adam (``\"graph\"``) carry over to the new\n"
                           "weights, as in PyTorch when ``model.load_state_dict`` replaces the\n"
                           "parameters and the optimizer's state is left as it was."};
Ref set_weights(const Args<kSetWeights>& a) {
    Exclusive<Self> self(a.self());
    auto weights = a.array<float>(0);
    const std::span<const float> values = weights.view();
    // Both backends' load return a Result, and unwrap turns a refusal into an exception.
    unwrap(std::visit([&](auto& p) { return p.load(values); }, self->policy));
    return none();
}

Ref learning_rate(PyObject* self) {
    Shared<Self> s(self);
    // Both backends report the rate as float32, so a rate set to 0.1 reads back as
    // 0.10000000149011612.
    const float lr = std::visit(Backends{
                                    [](const TensorPolicy& p) { return static_cast<float>(p.learning_rate()); },
                                    [](const GraphPolicy& p) { return p.learning_rate(); },
                                },
                                s->policy);
    return to_py(lr);
}

void set_learning_rate(PyObject* self, PyObject* value) {
    // The value is converted before Exclusive<Self> is acquired, so a value that cannot be
    // converted raises first.
    const double requested = convert_arg("lr", value, extract_f64);
    Exclusive<Self> s(self);
    // The rate is narrowed to float32 for both backends.
    const float lr = static_cast<float>(requested);
    std::visit(Backends{
                   [&](TensorPolicy& p) { p.set_learning_rate(lr); },
                   [&](GraphPolicy& p) { p.set_learning_rate(lr); },
               },
               s->policy);
}

PyMethodDef kMethods[] = {
    method<act>(), method<value>(), method<ppo_step>(), method<get_weights>(), method<set_weights>(), kEndMethods,
};

// learning_rate is a read-write property: the getter holds Shared access and the setter holds
// Exclusive access.
PyGetSetDef kGetSet[] = {
    property<learning_rate, set_learning_rate>("learning_rate", "Get the current learning rate."),
    kEndGetSet,
};

}  // namespace actor_critic_binding
}  // namespace

// saved_state<ActorCritic>() gives state_dict, load_state_dict, pickling and both copies, with a
// restorer for _restore. thread_bound is set.
template <>
const ClassSpec Class<ActorCritic>::spec{
    .name = "ActorCritic",
    .doc =
        "Discrete actor-critic policy backed by a native neural-network library.\n"
        "\n"
        "Args:\n"
        "    backend: ``\"graph\"`` or ``\"tensor\"``\n"
        "    obs_dim: observation dimension\n"
        "    n_actions: number of discrete actions\n"
        "    hidden: hidden layer width (default 64)\n"
        "    lr: learning rate (default 2.5e-4)\n"
        "    seed: RNG seed (default 42)\n"
        "    init_seed: RNG seed of the initial weights (default None: drawn from the\n"
        "        system's randomness, so that every policy starts from other weights)",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .getset = kGetSet,
    .thread_bound = true,
    .state = saved_state<ActorCritic>(),
};

// ActorCritic must also be listed in kRegistrationOrder in module.cpp.
VESK_REGISTER_CLASS(ActorCritic);

}  // namespace vesk::py
