// BatchEnv, the interface of a batch of environments stepped together with automatic reset, and its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"
#include "env/action.hpp"
#include "env/observation.hpp"
#include "env/spaces.hpp"

namespace vesk::env {

// The observations that ended episodes in one batch step, gathered into one block: the j-th belongs to
// environment envs[j] and occupies values[offsets[j], offsets[j + 1]) (the last one runs to the end).
struct TerminalObs {
    std::vector<std::size_t> envs;  // ascending
    std::vector<std::size_t> offsets;
    UninitVector<float> values;

    std::size_t size() const { return envs.size(); }
    std::span<const float> operator[](std::size_t j) const {
        const std::size_t end = j + 1 < offsets.size() ? offsets[j + 1] : values.size();
        return {values.data() + offsets[j], end - offsets[j]};
    }
    // The terminal observation of environment `env`, when its episode ended.
    std::optional<std::span<const float>> find(std::size_t env) const;
};

// Stepping one environment of a batch.
struct EnvStepOutcome {
    std::vector<float> obs;  // after the step, or after the automatic reset when the episode ended
    double reward = 0.0;
    bool terminated = false;
    bool truncated = false;
    std::optional<std::vector<float>> terminal_obs;  // the observation that ended the episode
};

// Stepping the whole batch; index i belongs to environment i. Flags are 0 or 1.
struct BatchStepResult {
    std::vector<std::vector<float>> obs;  // from step_all
    UninitVector<float> obs_flat;         // from step_all_flat: n rows of obs_dim values
    UninitVector<double> rewards;
    UninitVector<std::uint8_t> terminated;
    UninitVector<std::uint8_t> truncated;
    TerminalObs terminal_obs;
    std::uint64_t obs_dim = 0;  // from step_all_flat; 0 from step_all
};

class BatchEnv {
public:
    virtual ~BatchEnv() = default;

    // One action per environment. Every environment steps once; one whose episode ends is reset at once
    // (its generator continuing) and reports the observation after the reset, keeping the one that ended
    // the episode in terminal_obs. Fills `obs`.
    virtual Result<BatchStepResult> step_all(std::span<const Action> actions) = 0;
    // Environment i restarts from derive_env_seed(seed, i), or continues its generator without a seed.
    virtual Result<std::vector<Observation>> reset_all(std::optional<std::uint64_t> seed) = 0;
    virtual std::size_t num_envs() const = 0;
    virtual const ActionSpace& action_space() const = 0;
    virtual const ObsSpace& observation_space() const = 0;

    // step_all writing each observation once, into the rows of `obs_flat`. Fills `obs_flat` and `obs_dim`.
    virtual Result<BatchStepResult> step_all_flat(ActionBatch actions) = 0;
};

}  // namespace vesk::env
