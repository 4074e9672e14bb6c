// CartPole physics: constants, the Euler step, the termination rule and the initial-state draws.
#include "env/cartpole.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "common/float_text.hpp"

namespace vesk::env {
namespace {

constexpr double kGravity = 9.8;
constexpr double kMassPole = 0.1;
constexpr double kTotalMass = 1.1;  // cart 1.0 plus pole
constexpr double kHalfLength = 0.5;
constexpr double kPoleMassLength = 0.05;  // pole mass times half-length
constexpr double kForceMag = 10.0;
constexpr double kTau = 0.02;  // seconds per step
constexpr double kFourThirds = 1.3333333333333333;
constexpr double kXThreshold = 2.4;
constexpr double kThetaThreshold = 0.20943951023931953;  // 12 degrees
// Each of the four state variables starts uniformly within plus or minus this bound.
constexpr double kResetBound = 0.05;

}  // namespace

// Explicit instantiation matching the extern template in the header, so NativeEnv's shared step
// code for CartPole is compiled in this file only.
template class NativeEnv<CartPole>;

CartPole::CartPole(std::optional<std::uint64_t> seed) : NativeEnv(seed.value_or(0)) {
    // The base already seeded rng_. restart reseeds with the same value, draws the first state and
    // writes an observation that is then dropped.
    std::array<float, kObsDim> discarded;
    restart(seed.value_or(0), discarded);
}

const ActionSpace& CartPole::action_space() const {
    static const ActionSpace space = DiscreteSpace{2};
    return space;
}

const ObsSpace& CartPole::observation_space() const {
    // The bounds are twice the termination limits; the velocities are unbounded within float32.
    constexpr float kMax = std::numeric_limits<float>::max();
    // With the thresholds above, these are 4.8 and about 0.419 radians.
    constexpr auto kX = static_cast<float>(2 * kXThreshold);
    constexpr auto kTheta = static_cast<float>(2 * kThetaThreshold);
    static const ObsSpace space = BoxSpace{{-kX, -kMax, -kTheta, -kMax}, {kX, kMax, kTheta, kMax}, {kObsDim}};
    return space;
}

std::optional<std::string> CartPole::render() const {
    return "CartPole | step=" + std::to_string(steps()) + " | x=" + fixed_text(state_.x, 4) +
           " theta=" + fixed_text(state_.theta, 4);
}

CoreError CartPole::invalid_action(ActionRef action) {
    if (!action.is_discrete()) return CoreError::invalid_action("CartPole expects a Discrete action");
    // Reached only when check_action refused a discrete action, so its index is 2 or more.
    return CoreError::invalid_action("Action " + std::to_string(action.index()) + " is out of range for Discrete(2)");
}

CartPole::Transition CartPole::advance(ActionRef action) {
    const auto [x, x_dot, theta, theta_dot] = state_;
    // Index 1 pushes right; the only other valid index, 0, pushes left.
    const double force = action.index() == 1 ? kForceMag : -kForceMag;
    double sin_theta, cos_theta;
    ::sincos(theta, &sin_theta, &cos_theta);

    // Worked from rest upright with action 1: temp is 10 / 1.1, about 9.091; theta_acc comes to
    // about -14.63 and x_acc to about 9.756.
    const double temp = (sin_theta * (theta_dot * (theta_dot * kPoleMassLength)) + force) / kTotalMass;
    const double theta_acc = (sin_theta * kGravity - cos_theta * temp) /
                             ((((cos_theta * (cos_theta * -kMassPole)) / kTotalMass) + kFourThirds) * kHalfLength);
    const double x_acc = temp - (cos_theta * (theta_acc * kPoleMassLength)) / kTotalMass;

    // Explicit Euler: positions advance with the velocities from before the step, taken from the
    // copy above, and velocities advance with the new accelerations.
    state_.x = x + x_dot * kTau;
    state_.x_dot = x_dot + x_acc * kTau;
    state_.theta = theta + theta_dot * kTau;
    state_.theta_dot = theta_dot + theta_acc * kTau;

    // Strict comparisons: a NaN state never terminates.
    const bool terminated =
        std::abs(state_.x) > kXThreshold || state_.theta < -kThetaThreshold || state_.theta > kThetaThreshold;
    // Every step, the terminating one included, earns 1.0; truncation at kMaxSteps is decided by
    // NativeEnv.
    return {1.0, terminated};
}

void CartPole::draw_state() {
    // The draw order fixes which generator value lands in which variable, so reordering changes
    // every seeded episode.
    state_.x = rng_.uniform_f64(-kResetBound, kResetBound);
    state_.x_dot = rng_.uniform_f64(-kResetBound, kResetBound);
    state_.theta = rng_.uniform_f64(-kResetBound, kResetBound);
    state_.theta_dot = rng_.uniform_f64(-kResetBound, kResetBound);
}

}  // namespace vesk::env
