// Pendulum physics: constants, the step with its cost on the state before it, and the initial-state draws.
#include "env/pendulum.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/float_text.hpp"

namespace vesk::env {
namespace {

constexpr double kMaxTorque = 2.0;
constexpr double kMaxSpeed = 8.0;
constexpr double kDt = 0.05;
constexpr double kGravityTorque = 15.0;  // gravity's torque per unit sine of the angle
constexpr double kTorqueGain = 3.0;      // angular acceleration per unit of applied torque
constexpr double kSpeedCost = 0.1;
constexpr double kTorqueCost = 0.001;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kResetSpeed = 1.0;

// The angle brought into [-pi, pi): the remainder takes the dividend's sign, so a negative one is lifted.
double normalized_angle(double theta) {
    double r = std::fmod(theta + kPi, kTwoPi);
    if (r < 0.0) r = r + kTwoPi;
    return r - kPi;
}

}  // namespace

template class NativeEnv<Pendulum>;

Pendulum::Pendulum(std::optional<std::uint64_t> seed) : NativeEnv(seed.value_or(0)) {
    std::array<float, kObsDim> discarded;
    restart(seed.value_or(0), discarded);
}

const ActionSpace& Pendulum::action_space() const {
    static const ActionSpace space = BoxSpace{{static_cast<float>(-kMaxTorque)}, {static_cast<float>(kMaxTorque)}, {1}};
    return space;
}

const ObsSpace& Pendulum::observation_space() const {
    constexpr auto kSpeed = static_cast<float>(kMaxSpeed);
    static const ObsSpace space = BoxSpace{{-1.0f, -1.0f, -kSpeed}, {1.0f, 1.0f, kSpeed}, {kObsDim}};
    return space;
}

std::optional<std::string> Pendulum::render() const {
    return "Pendulum | step=" + std::to_string(steps()) + " | theta=" + fixed_text(state_.theta, 4) +
           " vel=" + fixed_text(state_.theta_dot, 4);
}

namespace {

// Out of line, so the check of a valid action stays a few instructions.
[[gnu::cold, gnu::noinline]] CoreError invalid_action() {
    return CoreError::invalid_action("Pendulum expects a Continuous action with 1 element");
}

}  // namespace

Status Pendulum::check_action(ActionRef action) {
    if (action.is_discrete() || action.values().size() != 1) return invalid_action();
    return {};
}

Pendulum::Transition Pendulum::advance(ActionRef action) {
    // std::clamp passes a NaN through.
    const double u = std::clamp(static_cast<double>(action.values()[0]), -kMaxTorque, kMaxTorque);
    const double th = state_.theta;
    const double w = state_.theta_dot;

    const double new_w = std::clamp((std::sin(th) * kGravityTorque + u * kTorqueGain) * kDt + w, -kMaxSpeed, kMaxSpeed);
    state_.theta_dot = new_w;
    state_.theta = new_w * kDt + th;

    const double n = normalized_angle(th);
    const double cost = (n * n + w * (w * kSpeedCost)) + u * (u * kTorqueCost);
    return {-cost, false};
}

void Pendulum::draw_state() {
    state_.theta = rng_.uniform_f64(-kPi, kPi);
    state_.theta_dot = rng_.uniform_f64(-kResetSpeed, kResetSpeed);
}

void Pendulum::write_obs(float* out) const {
    double sin_theta, cos_theta;
    ::sincos(state_.theta, &sin_theta, &cos_theta);
    out[0] = static_cast<float>(cos_theta);
    out[1] = static_cast<float>(sin_theta);
    out[2] = static_cast<float>(state_.theta_dot);
}

}  // namespace vesk::env
