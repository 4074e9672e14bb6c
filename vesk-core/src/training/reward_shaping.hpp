// Potential-based reward shaping and the goal-distance potential.
#pragma once

#include <cstdint>
#include <span>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::training {

// r + gamma*phi_next - phi per step, in float64; a step whose done flag is exactly 1.0 keeps its reward.
// Fails with a shape mismatch unless the four slices have the same length.
Result<UninitVector<double>> shape_rewards_pbrs(std::span<const double> rewards, std::span<const double> phi_current,
                                                std::span<const double> phi_next, double gamma,
                                                std::span<const double> dones);

// -scale * ||o[row][goal_start, goal_start+goal_dim) - goal||_2 for each row of obs_dim values.
// Fails with a shape mismatch (the first failing check only) when the goal length, obs_dim, the row
// split or the goal slice do not fit.
Result<UninitVector<double>> goal_distance_potentials(std::span<const double> observations,
                                                      std::span<const double> goal, std::uint64_t obs_dim,
                                                      std::uint64_t goal_start, std::uint64_t goal_dim, double scale);

}  // namespace vesk::training
