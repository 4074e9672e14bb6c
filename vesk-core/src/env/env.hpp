// Env, the interface of a single environment, with its step result and a non-allocating step beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/core_error.hpp"
#include "env/action.hpp"
#include "env/env_state.hpp"
#include "env/observation.hpp"
#include "env/spaces.hpp"

namespace vesk::env {

inline constexpr const char* kDoneMessage = "Environment is done. Call reset() before stepping.";

struct StepResult {
    Observation obs;
    double reward = 0.0;
    // Extra per-step values; absent unless the environment fills them.
    std::optional<std::unordered_map<std::string, double>> info;
    bool terminated = false;  // the episode reached a terminal state
    bool truncated = false;   // the episode was cut off by its step limit
};

// What a non-allocating step returns beside the observation it wrote.
struct StepScalars {
    double reward = 0.0;
    bool terminated = false;
    bool truncated = false;
};

// One environment, used by one thread at a time, movable between threads. A failing step changes nothing.
class Env {
public:
    virtual ~Env() = default;

    virtual Result<StepResult> step(const Action& action) = 0;
    // With a seed, the generator restarts from it; without one, it continues.
    virtual Result<Observation> reset(std::optional<std::uint64_t> seed) = 0;
    virtual const ActionSpace& action_space() const = 0;
    virtual const ObsSpace& observation_space() const = 0;
    virtual std::optional<std::string> render() const = 0;

    // For batches. The checks `step` would make on this action, in its order, with its errors; a step
    // whose check passes does not fail. The default checks nothing (then errors come from `step`).
    virtual Status check_step(ActionRef action) const;
    // `step`, writing the flattened observation into `obs`, which holds exactly flat_dim(observation_space())
    // values; on failure `obs` is left as it was. The default goes through `step` and panics when the
    // flattened observation has another length.
    virtual Result<StepScalars> step_into(ActionRef action, std::span<float> obs);
    // `reset`, writing the flattened observation into `obs` as step_into does.
    virtual Status reset_into(std::optional<std::uint64_t> seed, std::span<float> obs);

    // The whole state, for environments that can give it (the native ones); nothing for the others.
    virtual std::optional<EnvState> export_state() const;
    // The checks import_state makes, without writing: an Argument error.
    virtual Status check_state(const EnvState& state) const;
    // Replaces the whole state after check_state passed it; a refused state changes nothing.
    virtual Status import_state(const EnvState& state);
};

}  // namespace vesk::env
