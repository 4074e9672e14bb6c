// ActorCritic's native record: the policy of the backend chosen at construction and the observation width.
#pragma once

#include <cstdint>
#include <variant>

#include "graph_policy/actor_critic.hpp"
#include "tensor_policy/actor_critic.hpp"

namespace vesk::py {

struct ActorCritic {
    std::variant<tensor_policy::TensorPolicy, graph_policy::GraphPolicy> policy;
    std::uint64_t obs_dim;  // at least 1: flat observation arrays are cut into rows of this width
};

}  // namespace vesk::py
