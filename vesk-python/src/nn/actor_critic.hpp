// ActorCritic's native record: the policy of the backend chosen at construction and the observation width.
#pragma once

#include <cstdint>
#include <variant>

#include "common/state.hpp"

#include "graph_policy/actor_critic.hpp"
#include "tensor_policy/actor_critic.hpp"

namespace vesk::py {

struct ActorCritic {
    std::variant<tensor_policy::TensorPolicy, graph_policy::GraphPolicy> policy;
    std::uint64_t obs_dim;  // at least 1: flat observation arrays are cut into rows of this width

    // Saved state (actor_critic_state.cpp): "backend", "obs_dim", "n_actions" and "hidden" as configuration;
    // "lr", "rng.key" and "rng.position" (the sampling generator), "weights" in the layout of get_weights(),
    // and "optimizer.step", "optimizer.first_moment" and "optimizer.second_moment" (that layout too).
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static ActorCritic load_state(state::Reader& r);
};

}  // namespace vesk::py
