// Pendulum against a float64 reference of its equations: reset draws, torque clamping, the speed limit,
// the cost on the state before the step, truncation at 200 steps, invalid actions and render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "env/pendulum.hpp"
#include "env_reference.hpp"

namespace {

using vesk::env::Action;
using vesk::env::Pendulum;
using vesk_test::ReferenceUniform;

// The reference's own π, used for the reset range and to centre the angle in the cost.
constexpr double kPi = 3.141592653589793;

// Replays the pendulum's equations in double precision. Its ReferenceUniform is seeded like the
// Pendulum under test, so both take the same draws. The constructor resets at once, matching a
// freshly built Pendulum.
struct ReferencePendulum {
    explicit ReferencePendulum(std::uint64_t seed) : draws(seed) { reset(); }

    void reset() {
        // The angle must be drawn before the speed: both come from one stream, so swapping them
        // would pair each value with the other field.
        theta = draws.draw(-kPi, kPi);
        const double u = draws.draw(0.0, 1.0);
        // Maps u in [0, 1) to [-1, 1). For example, u = 0.25 gives -0.5.
        theta_dot = (u + u) - 1.0;
        steps = 0;
    }

    // Returns the reward; the reference clamp lets a NaN through.
    double step(float action) {
        // NaN fails both comparisons, so the lambda returns it unchanged.
        auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); };
        const double u = clamp(static_cast<double>(action), -2.0, 2.0);
        const double th = theta;
        const double w = theta_dot;
        // The new speed comes from the old angle and old speed over a 0.05 step, held to ±8. For
        // example, th = 0, w = 0, u = 2 gives 0.3.
        theta_dot = clamp((std::sin(th) * 15.0 + u * 3.0) * 0.05 + w, -8.0, 8.0);
        // The angle moves with the new speed, so in that example theta becomes 0.015.
        theta = theta_dot * 0.05 + th;
        ++steps;
        // fmod keeps the sign of a negative input, so 2π is added back. For th = -4: -0.858
        // becomes 5.425, and then n = 2.283.
        double r = std::fmod(th + kPi, 6.283185307179586);
        if (r < 0) r += 6.283185307179586;
        const double n = r - kPi;
        // The cost uses the angle and speed before the step and the clamped torque. For n = 1, w =
        // 2, u = 2: 1 + 0.4 + 0.004, so the reward is -1.404.
        return -((n * n + w * (w * 0.1)) + u * (u * 0.001));
    }

    // The values are computed in double and only then rounded to float, which is how observations
    // are compared.
    std::vector<float> obs() const { return vesk_test::as_f32({std::cos(theta), std::sin(theta), theta_dot}); }

    ReferenceUniform draws;
    double theta = 0.0;
    double theta_dot = 0.0;
    // Counts steps since the last reset; truncation is expected when it reaches 200.
    std::uint32_t steps = 0;
};

// Copies the observation's slice into a vector so that whole observations can be compared with
// EXPECT_EQ.
std::vector<float> obs_of(const vesk::env::Observation& obs) {
    auto view = obs.as_slice();
    return {view.begin(), view.end()};
}

TEST(Pendulum, ResetDrawsAngleThenSpeed) {
    for (std::uint64_t seed : {0ULL, 3ULL, 99ULL}) {
        Pendulum env(seed);
        ReferencePendulum ref(seed);
        EXPECT_EQ(env.state().theta, ref.theta);
        EXPECT_EQ(env.state().theta_dot, ref.theta_dot);
        EXPECT_GE(env.state().theta, -kPi);
        EXPECT_LT(env.state().theta, kPi);
        EXPECT_GE(env.state().theta_dot, -1.0);
        EXPECT_LT(env.state().theta_dot, 1.0);
        // Resetting with the construction seed reproduces the first draws, so the observation
        // matches the reference's initial state.
        auto obs = env.reset(seed);
        ASSERT_TRUE(obs);
        EXPECT_EQ(obs_of(obs.value()), ref.obs());
    }
}

// Torques inside and beyond the limit over several episodes, each cut off at exactly 200 steps.
TEST(Pendulum, StepsMatchFloat64Reference) {
    Pendulum env(17);
    ReferencePendulum ref(17);
    const float torques[] = {0.0f, 1.5f, -2.0f, 5.0f, -5.0f, 0.25f, 2.0f, -0.75f, 3.0f};
    double max_speed = 0.0;
    int episodes = 0;
    for (int t = 0; t < 1000; ++t) {
        // The torque changes every 7 steps and cycles through 9 values, some beyond ±2.
        const float torque = torques[(t / 7) % 9];
        const double want_reward = ref.step(torque);
        auto r = env.step(Action::continuous({torque}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().reward, want_reward);
        EXPECT_EQ(env.state().theta, ref.theta);
        EXPECT_EQ(env.state().theta_dot, ref.theta_dot);
        EXPECT_EQ(obs_of(r.value().obs), ref.obs());
        EXPECT_FALSE(r.value().terminated);
        EXPECT_EQ(r.value().truncated, ref.steps == 200);
        max_speed = std::max(max_speed, std::fabs(ref.theta_dot));
        // A step after truncation must be refused until reset.
        if (r.value().truncated) {
            ++episodes;
            auto refused = env.step(Action::continuous({0.0f}));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().display(),
                      "Environment error: Environment is done. Call reset() before stepping.");
            // Resetting with no seed continues the stream, which ref.reset() mirrors by drawing
            // its next values.
            ASSERT_TRUE(env.reset(std::nullopt));
            ref.reset();
        }
    }
    // 1000 steps at 200 per episode: the last step truncates the fifth episode.
    EXPECT_EQ(episodes, 5);
    EXPECT_EQ(max_speed, 8.0);  // the speed limit was reached and held
}

TEST(Pendulum, TorqueBeyondTheLimitActsAsTheLimit) {
    // Infinity is clamped to the limit like any finite excess.
    for (float over : {5.0f, -5.0f, std::numeric_limits<float>::infinity()}) {
        Pendulum a(4), b(4);
        const float limit = over > 0 ? 2.0f : -2.0f;
        auto ra = a.step(Action::continuous({over}));
        auto rb = b.step(Action::continuous({limit}));
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra.value().reward, rb.value().reward);
        EXPECT_EQ(obs_of(ra.value().obs), obs_of(rb.value().obs));
    }
}

// A NaN torque is accepted and counted as a step. It carries through the speed and reward, and
// render prints it as NaN.
TEST(Pendulum, NanTorqueStaysNan) {
    Pendulum env(8);
    auto r = env.step(Action::continuous({std::numeric_limits<float>::quiet_NaN()}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::isnan(r.value().reward));
    EXPECT_TRUE(std::isnan(env.state().theta_dot));
    EXPECT_EQ(env.render(), "Pendulum | step=1 | theta=NaN vel=NaN");
}

// Each malformed action is rejected with the same message, and none of them advances the state or
// the step count. The twin shows this after one valid step.
TEST(Pendulum, InvalidActionsChangeNothing) {
    Pendulum env(2), twin(2);
    for (const Action& a : {Action::discrete(0), Action::continuous({}), Action::continuous({1.0f, 1.0f})}) {
        auto r = env.step(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Invalid action: Pendulum expects a Continuous action with 1 element");
    }
    auto a = env.step(Action::continuous({0.5f}));
    auto b = twin.step(Action::continuous({0.5f}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.value().reward, b.value().reward);
    EXPECT_EQ(env.state().theta, twin.state().theta);
    EXPECT_EQ(env.steps(), 1u);
}

TEST(Pendulum, SpacesAndRender) {
    Pendulum env(6);
    const auto& action = std::get<vesk::env::BoxSpace>(env.action_space());
    EXPECT_EQ(action.low, std::vector<float>{-2.0f});
    EXPECT_EQ(action.high, std::vector<float>{2.0f});
    EXPECT_EQ(action.shape, std::vector<std::uint64_t>{1});
    const auto& obs = std::get<vesk::env::BoxSpace>(env.observation_space());
    // Cosine and sine lie within ±1, and the speed within its ±8 limit.
    EXPECT_EQ(obs.low, (std::vector<float>{-1.0f, -1.0f, -8.0f}));
    EXPECT_EQ(obs.high, (std::vector<float>{1.0f, 1.0f, 8.0f}));
    EXPECT_EQ(obs.shape, std::vector<std::uint64_t>{3});
    // Render shows the step count and the state to four decimals.
    EXPECT_EQ(env.render(), "Pendulum | step=0 | theta=" + vesk_test::four_decimals(env.state().theta) +
                                " vel=" + vesk_test::four_decimals(env.state().theta_dot));
}

}  // namespace
