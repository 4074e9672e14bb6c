// CartPole: a pole hinged on a cart that is pushed left or right, integrated with explicit Euler steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "env/native_env.hpp"

namespace vesk::env {

struct CartPoleState {
    double x = 0.0;          // cart position
    double x_dot = 0.0;      // cart velocity
    double theta = 0.0;      // pole angle in radians, 0 upright
    double theta_dot = 0.0;  // pole angular velocity
};

class CartPole final : public NativeEnv<CartPole> {
public:
    static constexpr std::size_t kObsDim = 4;
    static constexpr std::uint32_t kMaxSteps = 500;
    static constexpr std::size_t kPhysicsDim = 4;

    explicit CartPole(std::optional<std::uint64_t> seed = std::nullopt);

    const ActionSpace& action_space() const override;
    const ObsSpace& observation_space() const override;
    // "CartPole | step={steps} | x={x:.4} theta={theta:.4}"
    std::optional<std::string> render() const override;

    const CartPoleState& state() const { return state_; }

private:
    friend NativeEnv<CartPole>;
    // Inline, as are the checks around it: a batch checks and steps thousands per call.
    static Status check_action(ActionRef action) {
        if (!action.is_discrete() || action.index() >= 2) return invalid_action(action);
        return {};
    }
    Transition advance(ActionRef action);
    void draw_state();
    void write_obs(float* out) const {
        out[0] = static_cast<float>(state_.x);
        out[1] = static_cast<float>(state_.x_dot);
        out[2] = static_cast<float>(state_.theta);
        out[3] = static_cast<float>(state_.theta_dot);
    }
    void read_physics(double* out) const {
        out[0] = state_.x;
        out[1] = state_.x_dot;
        out[2] = state_.theta;
        out[3] = state_.theta_dot;
    }
    void write_physics(const double* in) { state_ = {in[0], in[1], in[2], in[3]}; }
    // Out of line, so the check of a valid action stays a few instructions.
    [[gnu::cold, gnu::noinline]] static CoreError invalid_action(ActionRef action);

    CartPoleState state_;
};

extern template class NativeEnv<CartPole>;

}  // namespace vesk::env
