// ActorCritic's saved state: its configuration, and the policy's weights, optimiser and generators.
#include <optional>
#include <string>
#include <utility>

#include "common/checked.hpp"
#include "src/frame/entries.hpp"
#include "src/nn/actor_critic.hpp"
#include "src/nn/net_result.hpp"

namespace vesk::py {
namespace {

using graph_policy::GraphPolicy;
using tensor_policy::TensorPolicy;

const char* backend_name(const ActorCritic& ac) {
    return std::holds_alternative<TensorPolicy>(ac.policy) ? "tensor" : "graph";
}

// The flat weight count of an actor and a critic of these widths (both backends' layout), or nothing past
// 64 bits.
std::optional<std::uint64_t> weight_count(std::uint64_t obs_dim, std::uint64_t n_actions, std::uint64_t hidden) {
    std::uint64_t total = 0;
    for (std::uint64_t out : {n_actions, std::uint64_t{1}}) {
        for (auto [in, width] : {std::pair{obs_dim, hidden}, std::pair{hidden, hidden}, std::pair{hidden, out}}) {
            const auto w = checked_mul(in, width);
            const auto layer = w ? checked_add(*w, width) : std::nullopt;
            const auto sum = layer ? checked_add(total, *layer) : std::nullopt;
            if (!sum) return std::nullopt;
            total = *sum;
        }
    }
    return total;
}

// The optimiser's keys under "optimizer.", by the policy state's field names.
std::string key_of(const char* field) {
    const std::string f = field;
    return f == "first_moment" || f == "second_moment" ? "optimizer." + f : f;
}

// The two networks of either backend.
const nn::Mlp& actor_net(const TensorPolicy& p) { return p.actor(); }
const nn::Mlp& actor_net(const GraphPolicy& p) { return p.actor().net(); }
const nn::Mlp& critic_net(const TensorPolicy& p) { return p.critic(); }
const nn::Mlp& critic_net(const GraphPolicy& p) { return p.critic().net(); }

}  // namespace

void ActorCritic::save_config(state::Writer& w) const {
    w.text("backend", backend_name(*this));
    w.scalar<std::uint64_t>("obs_dim", obs_dim);
    std::visit(
        [&](const auto& p) {
            w.scalar<std::uint64_t>("n_actions", p.n_actions());
            w.scalar<std::uint64_t>("hidden", actor_net(p).layer(0).out());
        },
        policy);
}

void ActorCritic::save_state(state::Writer& w) const {
    // Saving draws a `graph` policy's parameters not drawn yet, as any first read does: the copy must hold
    // the values the original will use. The record is bound to one thread, so nothing reads it meanwhile.
    const nn::PolicyState s =
        std::visit([](auto& p) { return p.save_state(); }, const_cast<ActorCritic&>(*this).policy);
    w.scalar<double>("lr", s.lr);
    w.values<std::uint32_t>("rng.key", s.rng.key);
    w.scalar<std::uint64_t>("rng.position", s.rng.position);
    w.values<float>("weights", s.weights);
    w.scalar<std::uint64_t>("optimizer.step", s.optimizer_steps);
    w.values<float>("optimizer.first_moment", s.first_moment);
    w.values<float>("optimizer.second_moment", s.second_moment);
}

ActorCritic ActorCritic::load_state(state::Reader& r) {
    const std::string backend = r.text("backend");
    if (backend != "tensor" && backend != "graph")
        r.invalid("backend", "is '" + backend + "', not 'tensor' or 'graph'");
    const auto obs_dim = r.scalar<std::uint64_t>("obs_dim");
    const auto n_actions = r.scalar<std::uint64_t>("n_actions");
    const auto hidden = r.scalar<std::uint64_t>("hidden");
    // The widths must give the weights the state holds before networks of their size are built.
    const std::uint64_t held = r.shape<float>("weights", 1)[0];
    const std::optional<std::uint64_t> count = weight_count(obs_dim, n_actions, hidden);
    if (obs_dim == 0 || n_actions == 0 || hidden == 0 || count != held)
        r.invalid("weights", "holds " + std::to_string(held) + " values, which obs_dim " + std::to_string(obs_dim) +
                                 ", n_actions " + std::to_string(n_actions) + " and hidden " + std::to_string(hidden) +
                                 " do not give");

    nn::PolicyState s;
    s.lr = r.scalar<double>("lr");
    r.read<std::uint32_t>("rng.key", std::span(s.rng.key), {8});
    s.rng.position = r.scalar<std::uint64_t>("rng.position");
    s.weights = r.std_vector<float>("weights", {held});
    s.optimizer_steps = r.scalar<std::uint64_t>("optimizer.step");
    s.first_moment = r.std_vector<float>("optimizer.first_moment", {held});
    s.second_moment = r.std_vector<float>("optimizer.second_moment", {held});

    // Built with fixed seeds: everything they key is replaced by the state.
    ActorCritic ac = backend == "tensor"
                         ? ActorCritic{unwrap(TensorPolicy::create(obs_dim, n_actions, hidden, 0, s.lr, 0)), obs_dim}
                         : ActorCritic{unwrap(GraphPolicy::create(obs_dim, n_actions, hidden, s.lr, 0, 0)), obs_dim};
    std::visit(
        [&](auto& p) {
            if (auto fault = nn::check_policy_state(actor_net(p), critic_net(p), s))
                r.invalid(key_of(fault->field), fault->what);
            unwrap(p.load_state(s));
        },
        ac.policy);
    return ac;
}

}  // namespace vesk::py
