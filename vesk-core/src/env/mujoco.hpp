// SimplifiedHalfCheetah: a planar runner as plain arithmetic, rewarded for forward speed minus effort.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "env/native_env.hpp"

namespace vesk::env {

// s[0..7] positions, s[8..15] their velocities (s[8] the forward velocity), s[16] drawn at reset and
// otherwise left alone.
using HalfCheetahState = std::array<double, 17>;

class SimplifiedHalfCheetah final : public NativeEnv<SimplifiedHalfCheetah> {
public:
    static constexpr std::size_t kObsDim = 17;
    static constexpr std::size_t kActionDim = 6;
    static constexpr std::uint32_t kMaxSteps = 1000;
    static constexpr std::size_t kPhysicsDim = 17;

    explicit SimplifiedHalfCheetah(std::optional<std::uint64_t> seed = std::nullopt);

    // The step with its info: "x_velocity" and "reward_forward" (the forward velocity) and "reward_ctrl"
    // (minus the control cost).
    Result<StepResult> step(const Action& action) override;
    const ActionSpace& action_space() const override;
    const ObsSpace& observation_space() const override;
    // "SimplifiedHalfCheetah | step={steps} | x_vel={s[8]:.4}"
    std::optional<std::string> render() const override;

    const HalfCheetahState& state() const { return state_; }

private:
    friend NativeEnv<SimplifiedHalfCheetah>;
    static Status check_action(ActionRef action);
    Transition advance(ActionRef action);
    void draw_state();
    void write_obs(float* out) const;
    void read_physics(double* out) const { std::copy(state_.begin(), state_.end(), out); }
    void write_physics(const double* in) { std::copy(in, in + kPhysicsDim, state_.begin()); }

    HalfCheetahState state_{};
};

extern template class NativeEnv<SimplifiedHalfCheetah>;

}  // namespace vesk::env
