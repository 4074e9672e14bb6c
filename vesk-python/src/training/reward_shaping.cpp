// shape_rewards_pbrs and compute_goal_distance_potentials.
#include "training/reward_shaping.hpp"

#include "common/parallel_copy.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace reward_shaping_binding {

constexpr Decl kShape{"shape_rewards_pbrs", "rewards, potentials_current, potentials_next, gamma, dones",
                      "Compute PBRS shaped rewards: r' = r + gamma * Phi(s') - Phi(s).\n"
                      "\n"
                      "At episode boundaries (dones[i] == 1.0), the potential difference\n"
                      "is zeroed out: r'_i = r_i (no shaping across episode boundaries)."};
Ref shape_rewards_pbrs(const Args<kShape>& a) {
    auto rewards_arg = a.array<double>(0);
    auto current_arg = a.array<double>(1);
    auto next_arg = a.array<double>(2);
    double gamma = a.f64(3);
    auto dones_arg = a.array<double>(4);
    // Each input is copied into an owned vector while the interpreter lock is still held. The
    // shaping call inside without_gil therefore touches no Python buffer while the lock is
    // released.
    auto rewards = parallel_copy_to_vector(rewards_arg.view());
    auto current = parallel_copy_to_vector(current_arg.view());
    auto next = parallel_copy_to_vector(next_arg.view());
    auto dones = parallel_copy_to_vector(dones_arg.view());
    auto result = without_gil([&] { return training::shape_rewards_pbrs(rewards, current, next, gamma, dones); });
    // unwrap runs only after without_gil has returned and the lock is held again. It turns a
    // failed status from the core into a Python exception; otherwise it passes the shaped vector
    // to to_array.
    return to_array(unwrap(std::move(result)));
}

constexpr Decl kGoal{"compute_goal_distance_potentials", "observations, goal, obs_dim, goal_start, goal_dim, scale",
                     "Compute goal-distance potentials: Phi(s) = -scale * ||s[goal_slice] - goal||_2."};
Ref compute_goal_distance_potentials(const Args<kGoal>& a) {
    auto observations_arg = a.array<double>(0);
    auto goal_arg = a.array<double>(1);
    // The three size arguments are read as unsigned 64-bit counts. goal_start and goal_dim select
    // the slice of each observation that is compared with goal.
    std::uint64_t obs_dim = a.usize(2), goal_start = a.usize(3), goal_dim = a.usize(4);
    double scale = a.f64(5);
    auto observations = parallel_copy_to_vector(observations_arg.view());
    auto goal = parallel_copy_to_vector(goal_arg.view());
    // Example with scale 2.0: a slice of [3, 4] against a goal of [0, 0] has distance 5, so the
    // potential is -2.0 * 5 = -10.0.
    auto result = without_gil(
        [&] { return training::goal_distance_potentials(observations, goal, obs_dim, goal_start, goal_dim, scale); });
    return to_array(unwrap(std::move(result)));
}

}  // namespace reward_shaping_binding
}  // namespace

VESK_REGISTER_FUNCTION(shape_rewards_pbrs);
VESK_REGISTER_FUNCTION(compute_goal_distance_potentials);

}  // namespace vesk::py
