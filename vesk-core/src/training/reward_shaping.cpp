// Shaped rewards and goal potentials, one pass each, in the fixed float64 order.
#include "training/reward_shaping.hpp"

#include <cmath>
#include <string>

#include "common/checked.hpp"

namespace vesk::training {

// Each step is computed as (rewards + gamma * phi_next) - phi_current with that grouping, so the
// rounding follows the written order. For example, r = 1, gamma = 0.9, phi_next = 2, phi_current =
// 0.5 gives (1 + 1.8) - 0.5 = 2.3, while done = 1.0 gives 1. A done of 0.5 or 2.0 still takes the
// shaped branch.
Result<UninitVector<double>> shape_rewards_pbrs(std::span<const double> rewards, std::span<const double> phi_current,
                                                std::span<const double> phi_next, double gamma,
                                                std::span<const double> dones) {
    const std::size_t n = rewards.size();
    // The expected length is taken from rewards, and the message reports the other three lengths.
    // Four empty slices pass this check and give an empty result.
    if (phi_current.size() != n || phi_next.size() != n || dones.size() != n) {
        return CoreError::shape_mismatch("all slices length " + std::to_string(n),
                                         "phi_current=" + std::to_string(phi_current.size()) +
                                             ", phi_next=" + std::to_string(phi_next.size()) +
                                             ", dones=" + std::to_string(dones.size()));
    }
    // The loop below writes every index from 0 to n-1, so all of out is set before it is returned.
    UninitVector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Only an exact 1.0 marks an episode boundary.
        out[i] = dones[i] == 1.0 ? rewards[i] : (rewards[i] + gamma * phi_next[i]) - phi_current[i];
    }
    return out;
}

// The checks run in a fixed order, and the first one that fails is returned. For example, with
// obs_dim = 4, goal_start = 1, goal_dim = 2, the row [0, 3, 4, 9], goal [0, 0] and scale 0.5, the
// sum is 9 + 16 = 25, its root is 5 and the result is -2.5.
Result<UninitVector<double>> goal_distance_potentials(std::span<const double> observations,
                                                      std::span<const double> goal, std::uint64_t obs_dim,
                                                      std::uint64_t goal_start, std::uint64_t goal_dim, double scale) {
    if (goal.size() != goal_dim) {
        return CoreError::shape_mismatch("goal.len() == goal_dim=" + std::to_string(goal_dim),
                                         "goal.len()=" + std::to_string(goal.size()));
    }
    // This check has to come before the modulo below, which would otherwise divide by zero.
    if (obs_dim == 0) return CoreError::shape_mismatch("obs_dim > 0", "obs_dim=0");
    if (observations.size() % obs_dim != 0) {
        return CoreError::shape_mismatch("observations.len() divisible by obs_dim=" + std::to_string(obs_dim),
                                         "observations.len()=" + std::to_string(observations.size()));
    }
    // The sum is checked so that a wrapped value cannot pass the bound. For example, goal_start =
    // 2^64 - 1 with goal_dim = 2 would wrap to 1. Once this check passes, every read at o[j] stays
    // inside its own row.
    const auto goal_end = checked_add(goal_start, goal_dim);
    if (!goal_end || *goal_end > obs_dim) {
        return CoreError::shape_mismatch(
            "goal_start + goal_dim <= obs_dim=" + std::to_string(obs_dim),
            "goal_start=" + std::to_string(goal_start) + ", goal_dim=" + std::to_string(goal_dim));
    }
    // Empty observations give zero rows and an empty result.
    const std::size_t rows = observations.size() / obs_dim;
    UninitVector<double> out(rows);
    const double neg_scale = -scale;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* o = observations.data() + i * obs_dim + goal_start;
        // Starting from -0.0 keeps an empty goal's distance at -0.0.
        double sum = -0.0;
        for (std::size_t j = 0; j < goal_dim; ++j) {
            const double d = o[j] - goal[j];
            // Squares are added in ascending j, starting from the seed value above.
            sum = sum + d * d;
        }
        out[i] = std::sqrt(sum) * neg_scale;
    }
    return out;
}

}  // namespace vesk::training
