// Pendulum: a torque-limited pendulum to swing up and hold upright; never terminates, cut off at 200 steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "env/native_env.hpp"

namespace vesk::env {

struct PendulumState {
    double theta = 0.0;      // angle in radians, 0 upright, never wrapped
    double theta_dot = 0.0;  // angular velocity, within [-8, 8]
};

class Pendulum final : public NativeEnv<Pendulum> {
public:
    static constexpr std::size_t kObsDim = 3;
    static constexpr std::uint32_t kMaxSteps = 200;
    static constexpr std::size_t kPhysicsDim = 2;

    explicit Pendulum(std::optional<std::uint64_t> seed = std::nullopt);

    const ActionSpace& action_space() const override;
    const ObsSpace& observation_space() const override;
    // "Pendulum | step={steps} | theta={theta:.4} vel={theta_dot:.4}"
    std::optional<std::string> render() const override;

    const PendulumState& state() const { return state_; }

private:
    friend NativeEnv<Pendulum>;
    static Status check_action(ActionRef action);
    Transition advance(ActionRef action);
    void draw_state();
    void write_obs(float* out) const;
    void read_physics(double* out) const {
        out[0] = state_.theta;
        out[1] = state_.theta_dot;
    }
    void write_physics(const double* in) { state_ = {in[0], in[1]}; }

    PendulumState state_;
};

extern template class NativeEnv<Pendulum>;

}  // namespace vesk::env
