// SimplifiedHalfCheetah physics: clamped velocity kicks, position drift, and the control cost.
#include "env/mujoco.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/float_text.hpp"

namespace vesk::env {
namespace {

constexpr double kDt = 0.05;
constexpr double kActionBound = 1.0;
constexpr double kControlCostWeight = 0.1;
constexpr std::size_t kPositions = 8;  // s[0..7]; velocity j is s[kPositions + j]
constexpr std::size_t kForwardVelocity = kPositions;
constexpr double kResetBound = 0.1;

// On the unclamped action: 0.1 times the sum of the squares, added in order.
double control_cost(std::span<const float> a) {
    // Adds the squares in index order starting from a[0], so the rounding of the sum is the same
    // on every call; six actions of 1 give a cost of 0.6.
    double sum = static_cast<double>(a[0]) * static_cast<double>(a[0]);
    for (std::size_t j = 1; j < SimplifiedHalfCheetah::kActionDim; ++j)
        sum = sum + static_cast<double>(a[j]) * static_cast<double>(a[j]);
    return kControlCostWeight * sum;
}

}  // namespace

// Explicit instantiation matching the extern template in the header.
template class NativeEnv<SimplifiedHalfCheetah>;

SimplifiedHalfCheetah::SimplifiedHalfCheetah(std::optional<std::uint64_t> seed) : NativeEnv(seed.value_or(0)) {
    std::array<float, kObsDim> discarded;
    // The observation of the first state goes to scratch and is dropped; restart reseeds with the
    // value the base already used.
    restart(seed.value_or(0), discarded);
}

Result<StepResult> SimplifiedHalfCheetah::step(const Action& action) {
    auto result = NativeEnv::step(action);
    if (result) {
        // Read after the step succeeded, so it is the forward velocity that step produced. Batch
        // steps through step_checked bypass this override and carry no info.
        const double v = state_[kForwardVelocity];
        result.value().info = std::unordered_map<std::string, double>{
            {"x_velocity", v}, {"reward_forward", v}, {"reward_ctrl", -control_cost(action.values())}};
    }
    return result;
}

const ActionSpace& SimplifiedHalfCheetah::action_space() const {
    constexpr auto kBound = static_cast<float>(kActionBound);
    static const ActionSpace space =
        BoxSpace{std::vector<float>(kActionDim, -kBound), std::vector<float>(kActionDim, kBound), {kActionDim}};
    return space;
}

const ObsSpace& SimplifiedHalfCheetah::observation_space() const {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    static const ObsSpace space =
        BoxSpace{std::vector<float>(kObsDim, -kInf), std::vector<float>(kObsDim, kInf), {kObsDim}};
    return space;
}

std::optional<std::string> SimplifiedHalfCheetah::render() const {
    return "SimplifiedHalfCheetah | step=" + std::to_string(steps()) +
           " | x_vel=" + fixed_text(state_[kForwardVelocity], 4);
}

namespace {

// Out of line, so the check of a valid action stays a few instructions.
[[gnu::cold, gnu::noinline]] CoreError invalid_action() {
    // One message covers both a discrete action and a continuous one of the wrong length.
    return CoreError::invalid_action("HalfCheetah expects a Continuous action with " +
                                     std::to_string(SimplifiedHalfCheetah::kActionDim) + " elements");
}

}  // namespace

Status SimplifiedHalfCheetah::check_action(ActionRef action) {
    // Only kind and length are checked; values outside the bound pass and are clamped in advance.
    if (action.is_discrete() || action.values().size() != kActionDim) return invalid_action();
    return {};
}

SimplifiedHalfCheetah::Transition SimplifiedHalfCheetah::advance(ActionRef action) {
    const std::span<const float> a = action.values();
    // Only the first six velocities are driven; s[14] and s[15] keep their reset values.
    for (std::size_t j = 0; j < kActionDim; ++j) {
        // Example: a[j] = 3 clamps to 1, adding 0.05 to velocity j, while the control cost still
        // counts 9 for it.
        const double kick = std::clamp(static_cast<double>(a[j]), -kActionBound, kActionBound);
        state_[kPositions + j] = kick * kDt + state_[kPositions + j];
    }
    // Positions move with the velocities just updated, so a kick shows in the same step's
    // positions; s[6] and s[7] drift at their reset velocities.
    for (std::size_t j = 0; j < kPositions; ++j) state_[j] = state_[j] + state_[kPositions + j] * kDt;
    // Never terminates, so episodes end only by truncation at kMaxSteps. Example: from s[8] = 0
    // with all six actions at 1, the reward is 0.05 - 0.6 = -0.55.
    return {state_[kForwardVelocity] - control_cost(a), false};
}

void SimplifiedHalfCheetah::draw_state() {
    // All 17 values, s[16] included, are drawn in index order.
    for (double& s : state_) s = rng_.uniform_f64(-kResetBound, kResetBound);
}

void SimplifiedHalfCheetah::write_obs(float* out) const {
    for (std::size_t i = 0; i < kObsDim; ++i) out[i] = static_cast<float>(state_[i]);
}

}  // namespace vesk::env
