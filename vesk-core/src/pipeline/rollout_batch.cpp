// Deep copies of a RolloutBatch, and its element counts with overflow-checked products.
#include "pipeline/rollout_batch.hpp"

#include <span>
#include <string>

#include "common/checked.hpp"
#include "common/parallel_copy.hpp"

namespace vesk::pipeline {

RolloutBatch copy_rollout_batch(const RolloutBatch& batch) {
    auto copy = [](const auto& v) { return parallel_copy_to_vector(std::span(v)); };
    return RolloutBatch{
        .observations = copy(batch.observations),
        .actions = copy(batch.actions),
        .rewards = copy(batch.rewards),
        .dones = copy(batch.dones),
        .log_probs = copy(batch.log_probs),
        .values = copy(batch.values),
        .advantages = copy(batch.advantages),
        .returns = copy(batch.returns),
        .obs_dim = batch.obs_dim,
        .act_dim = batch.act_dim,
        .n_steps = batch.n_steps,
        .n_envs = batch.n_envs,
    };
}

Result<RolloutLengths> rollout_lengths(std::uint64_t obs_dim, std::uint64_t act_dim, std::uint64_t n_steps,
                                       std::uint64_t n_envs) {
    // e.g. "n_steps*n_envs*obs_dim overflows 64 bits (n_steps=2, n_envs=9223372036854775808, obs_dim=3)"
    const auto overflow = [&](const char* dim_name, std::uint64_t dim) {
        std::string text = std::string("n_steps*n_envs") + (dim_name ? std::string("*") + dim_name : "") +
                           " overflows 64 bits (n_steps=" + std::to_string(n_steps) +
                           ", n_envs=" + std::to_string(n_envs);
        if (dim_name) text += std::string(", ") + dim_name + "=" + std::to_string(dim);
        return CoreError::buffer(text + ")");
    };
    const auto per_step = checked_mul(n_steps, n_envs);
    if (!per_step) return overflow(nullptr, 0);
    const auto observations = checked_mul(*per_step, obs_dim);
    if (!observations) return overflow("obs_dim", obs_dim);
    const auto actions = checked_mul(*per_step, act_dim);
    if (!actions) return overflow("act_dim", act_dim);
    return RolloutLengths{*observations, *actions, *per_step};
}

}  // namespace vesk::pipeline
