// RolloutBatch: the record of one collection cycle, time-major, and the element counts its sizes imply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/core_error.hpp"
#include "common/state.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::pipeline {

// n_steps consecutive steps of n_envs environments. Time-major: the per-step value of step t and environment
// e is element t*n_envs + e; component k of its observation is element (t*n_envs + e)*obs_dim + k, and of
// its action (t*n_envs + e)*act_dim + k. A record filled by the collector has every length that implies;
// one built from caller arrays is only known to match for observations, actions and rewards, so readers use
// each vector's own length. The record is moved through the pipeline; a copy is a deep copy of every vector.
// The vectors draw on the process-wide block cache: a batch freed on one thread (a consumer dropping the
// arrays it was handed) gives its warm pages to the next batch built on another (a producer's copy), where
// plain allocations would fault in fresh pages every cycle.
struct RolloutBatch {
    UninitVector<float> observations;
    UninitVector<float> actions;
    UninitVector<double> rewards;
    UninitVector<double> dones;  // 1.0 where the step ended the environment's episode, else 0.0
    UninitVector<double> log_probs;
    UninitVector<double> values;
    UninitVector<double> advantages;
    UninitVector<double> returns;
    std::uint64_t obs_dim = 0;
    std::uint64_t act_dim = 0;
    std::uint64_t n_steps = 0;
    std::uint64_t n_envs = 0;

    // Saved state (common/state.hpp): "obs_dim", "act_dim", "n_steps" and "n_envs" as configuration, then
    // every vector under its name, 1-D. The load checks what the constructor checks: observations, actions
    // and rewards of the lengths the sizes give; the other vectors keep the lengths they have.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static RolloutBatch load_state(state::Reader& r);
};

// A deep copy of every vector (to exactly its length) and the four sizes, each vector copied as one block:
// the vectors' own copy constructor copies element by element, several times slower on a batch of a
// megabyte. From a few hundred KiB in all, the vectors are copied side by side on the pool.
RolloutBatch copy_rollout_batch(const RolloutBatch& batch);

// Element counts of a complete record: n_steps*n_envs*obs_dim observation values, n_steps*n_envs*act_dim
// action values and n_steps*n_envs values of each per-step field.
struct RolloutLengths {
    std::size_t observations;
    std::size_t actions;
    std::size_t per_step;
};

// The counts for these sizes. A product beyond 64 bits is refused with a Buffer error naming it, since no
// vector can be that long; the counts are never wrapped.
Result<RolloutLengths> rollout_lengths(std::uint64_t obs_dim, std::uint64_t act_dim, std::uint64_t n_steps,
                                       std::uint64_t n_envs);

}  // namespace vesk::pipeline
