// Deep copies of a RolloutBatch, and its element counts with overflow-checked products.
#include "pipeline/rollout_batch.hpp"

#include <array>
#include <cstring>
#include <string>

#include "common/checked.hpp"
#include "common/pool.hpp"

namespace vesk::pipeline {

namespace {
// From this many bytes in all, the vectors are copied on the pool, one vector per task, whatever the pacer
// would choose: the pool copies such a batch in a third to a half of one thread's time, and a round trip of
// a 2048x8 batch between two threads took four times as long with its copies left to the pacer.
constexpr std::size_t kParallelCopyBytes = std::size_t{256} << 10;
}  // namespace

RolloutBatch copy_rollout_batch(const RolloutBatch& batch) {
    RolloutBatch copy{
        .observations = UninitVector<float>(batch.observations.size()),
        .actions = UninitVector<float>(batch.actions.size()),
        .rewards = UninitVector<double>(batch.rewards.size()),
        .dones = UninitVector<double>(batch.dones.size()),
        .log_probs = UninitVector<double>(batch.log_probs.size()),
        .values = UninitVector<double>(batch.values.size()),
        .advantages = UninitVector<double>(batch.advantages.size()),
        .returns = UninitVector<double>(batch.returns.size()),
        .obs_dim = batch.obs_dim,
        .act_dim = batch.act_dim,
        .n_steps = batch.n_steps,
        .n_envs = batch.n_envs,
    };
    struct Field {
        void* dst;
        const void* src;
        std::size_t bytes;
    };
    auto field = [](auto& dst, const auto& src) { return Field{dst.data(), src.data(), src.size() * sizeof(src[0])}; };
    const std::array<Field, 8> fields{
        field(copy.observations, batch.observations), field(copy.actions, batch.actions),
        field(copy.rewards, batch.rewards),           field(copy.dones, batch.dones),
        field(copy.log_probs, batch.log_probs),       field(copy.values, batch.values),
        field(copy.advantages, batch.advantages),     field(copy.returns, batch.returns),
    };
    std::size_t total = 0;
    for (const Field& f : fields) total += f.bytes;
    auto run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (fields[i].bytes) std::memcpy(fields[i].dst, fields[i].src, fields[i].bytes);
        }
    };
    if (total >= kParallelCopyBytes) {
        pool::parallel_for_unpaced(fields.size(), 1, run);
    } else {
        run(0, fields.size());
    }
    return copy;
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
