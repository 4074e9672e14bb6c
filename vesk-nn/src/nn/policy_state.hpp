// PolicyState: the whole state of an actor-critic policy of either backend, and the conversions between
// the optimisers' per-variable moments and the flat weight layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "nn/mlp.hpp"
#include "nn/net_error.hpp"

namespace vesk::nn {

// Weights and both moments in the flat layout of nn/flat_weights.hpp; one optimiser step count (both
// backends step every parameter at once); the learning rate as the policy holds it (the `graph` backend's
// float32 value is exact in float64); the sampling generator.
struct PolicyState {
    double lr = 0.0;
    Rng::State rng;
    std::vector<float> weights;
    std::uint64_t optimizer_steps = 0;
    std::vector<float> first_moment;
    std::vector<float> second_moment;
};

// The optimisers' variables: two per layer (the weight input-major [in][out], then the bias), the actor's
// layers first. moment(k) gives variable k's values.
std::vector<float> flatten_moment(const Mlp& actor, const Mlp& critic,
                                  const std::function<std::span<const float>(std::size_t)>& moment);
// The inverse: one vector per variable from a flat vector of flat_weight_count() values (checked first).
std::vector<std::vector<float>> unflatten_moment(const Mlp& actor, const Mlp& critic, std::span<const float> flat);

// A refused field of a PolicyState ("lr", "weights", "first_moment", "second_moment") and what is wrong.
struct PolicyStateFault {
    const char* field;
    std::string what;  // e.g. "is NaN"
};

// The checks of a load, before anything is written: the three vectors' lengths, a learning rate that is a
// number, second moments that are not negative (NaN, which a NaN gradient leaves, is kept).
std::optional<PolicyStateFault> check_policy_state(const Mlp& actor, const Mlp& critic, const PolicyState& state);
// The same as a Serialization error "{field} {what}".
NetStatus checked_policy_state(const Mlp& actor, const Mlp& critic, const PolicyState& state);

}  // namespace vesk::nn
