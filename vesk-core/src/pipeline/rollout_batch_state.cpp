// The saved state of a rollout record: its four sizes and its eight vectors.
#include <string>

#include "pipeline/rollout_batch.hpp"

namespace vesk::pipeline {
namespace {

// Reads the vector at whatever length is stored under the key, asking for a one-dimensional shape;
// the length is not checked against the four sizes.
template <class T>
UninitVector<T> read_any_length(state::Reader& r, const char* key) {
    return r.vector<T>(key, r.shape<T>(key, 1));
}

// A vector whose length the sizes fix.
template <class T>
UninitVector<T> read_exact(state::Reader& r, const char* key, std::size_t length, const char* formula) {
    // The first dimension of the stored shape is compared before reading, so that a wrong length
    // is reported with its formula. For example, a stored 4000 where the sizes give 4096 yields
    // "has 4000 values, not n_steps*n_envs*obs_dim = 4096".
    const std::uint64_t held = r.shape<T>(key, 1)[0];
    if (held != length)
        r.invalid(key, "has " + std::to_string(held) + " values, not " + formula + " = " + std::to_string(length));
    return r.vector<T>(key, {length});
}

}  // namespace

// The four sizes are written as uint64 scalars under the same keys that load_state reads first.
void RolloutBatch::save_config(state::Writer& w) const {
    w.scalar<std::uint64_t>("obs_dim", obs_dim);
    w.scalar<std::uint64_t>("act_dim", act_dim);
    w.scalar<std::uint64_t>("n_steps", n_steps);
    w.scalar<std::uint64_t>("n_envs", n_envs);
}

// Observations and actions are float and the other six vectors are double; load_state reads each
// one with the same element type.
void RolloutBatch::save_state(state::Writer& w) const {
    w.values<float>("observations", observations);
    w.values<float>("actions", actions);
    w.values<double>("rewards", rewards);
    w.values<double>("dones", dones);
    w.values<double>("log_probs", log_probs);
    w.values<double>("values", values);
    w.values<double>("advantages", advantages);
    w.values<double>("returns", returns);
}

// The sizes are read before any vector because they fix the lengths that three of the vectors must
// have.
RolloutBatch RolloutBatch::load_state(state::Reader& r) {
    RolloutBatch b;
    b.obs_dim = r.scalar<std::uint64_t>("obs_dim");
    b.act_dim = r.scalar<std::uint64_t>("act_dim");
    b.n_steps = r.scalar<std::uint64_t>("n_steps");
    b.n_envs = r.scalar<std::uint64_t>("n_envs");
    Result<RolloutLengths> lengths = rollout_lengths(b.obs_dim, b.act_dim, b.n_steps, b.n_envs);
    // The refusal of the whole set of sizes is reported under the key "n_steps" only.
    if (!lengths) r.invalid("n_steps", "and the other sizes are refused: " + lengths.error().display());
    b.observations = read_exact<float>(r, "observations", lengths.value().observations, "n_steps*n_envs*obs_dim");
    b.actions = read_exact<float>(r, "actions", lengths.value().actions, "n_steps*n_envs*act_dim");
    // Rewards take the per-step length, with one value per step and environment.
    b.rewards = read_exact<double>(r, "rewards", lengths.value().per_step, "n_steps*n_envs");
    // The remaining five vectors are read at their stored lengths, so the sizes place no limit on
    // them.
    b.dones = read_any_length<double>(r, "dones");
    b.log_probs = read_any_length<double>(r, "log_probs");
    b.values = read_any_length<double>(r, "values");
    b.advantages = read_any_length<double>(r, "advantages");
    b.returns = read_any_length<double>(r, "returns");
    return b;
}

}  // namespace vesk::pipeline
