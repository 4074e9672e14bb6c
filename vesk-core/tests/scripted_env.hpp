// ScriptedEnv: a test environment for the paths the native environments never take: dict observations,
// errors found only while stepping, failing resets and panics inside a step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/panic.hpp"
#include "env/env.hpp"

namespace vesk_test {

class ScriptedEnv : public vesk::env::Env {
public:
    struct Script {
        std::uint32_t episode_len = 3;  // every episode terminates on this step
        int fail_step = -1;             // the step (counted from 1 since the last reset) that fails
        int panic_step = -1;            // the step that panics
        bool fail_resets = false;       // every reset after construction fails
        bool wide = false;              // one observation value more than the space says
    };

    ScriptedEnv(std::uint32_t id, Script script) : id_(id), script_(script) {}

    // Any discrete action; reward id * 100 + index. The observation, flattened: id, steps, resets.
    vesk::Result<vesk::env::StepResult> step(const vesk::env::Action& action) override {
        const int next = static_cast<int>(steps_) + 1;
        if (next == script_.fail_step)
            return vesk::CoreError::environment("scripted failure of env " + std::to_string(id_));
        if (next == script_.panic_step) vesk::panic("scripted panic of env " + std::to_string(id_));
        ++steps_;
        const bool ended = steps_ % script_.episode_len == 0;
        return vesk::env::StepResult{observation(), id_ * 100.0 + action.index(), std::nullopt, ended, false};
    }

    vesk::Result<vesk::env::Observation> reset(std::optional<std::uint64_t>) override {
        if (script_.fail_resets) return vesk::CoreError::environment("scripted reset failure");
        steps_ = 0;
        ++resets_;
        return observation();
    }

    const vesk::env::ActionSpace& action_space() const override { return action_space_; }
    const vesk::env::ObsSpace& observation_space() const override { return obs_space_; }
    std::optional<std::string> render() const override { return std::nullopt; }

    std::uint32_t steps() const { return steps_; }
    std::uint32_t resets() const { return resets_; }

private:
    vesk::env::Observation observation() const {
        std::vector<float> progress{static_cast<float>(steps_), static_cast<float>(resets_)};
        if (script_.wide) progress.push_back(0.0f);
        return vesk::env::Observation::dict({{"id", {static_cast<float>(id_)}}, {"progress", progress}});
    }

    std::uint32_t id_;
    Script script_;
    std::uint32_t steps_ = 0;
    std::uint32_t resets_ = 0;
    vesk::env::ActionSpace action_space_ = vesk::env::DiscreteSpace{4};
    vesk::env::ObsSpace obs_space_ = vesk::env::DictSpace{{{"id", 1}, {"progress", 2}}};
};

}  // namespace vesk_test
