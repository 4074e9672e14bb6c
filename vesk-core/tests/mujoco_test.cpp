// SimplifiedHalfCheetah against a float64 reference of its equations: reset draws, clamped velocity kicks,
// position drift, reward and info, truncation at 1000 steps, invalid actions and render.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "env/mujoco.hpp"
#include "env_reference.hpp"

namespace {

using vesk::env::Action;
using vesk::env::SimplifiedHalfCheetah;

// Mirror of the environment's update in double precision. The tests compare against it with exact
// equality, so each step here must do the same operations in the same order. Of the 17 entries,
// s[8..13] take the action kicks and s[0..7] drift by s[8..15]; in this reference s[16] is only
// drawn at reset.
struct ReferenceCheetah {
    explicit ReferenceCheetah(std::uint64_t seed) : draws(seed) { reset(); }

    void reset() {
        // Seventeen draws in index order from the stream seeded in the constructor, so a second
        // reset continues that stream, as the environment's own reset must.
        for (double& v : s) v = draws.draw(-0.1, 0.1);
    }

    // Returns (reward, control cost).
    std::pair<double, double> step(const std::vector<float>& a) {
        for (int j = 0; j < 6; ++j) {
            double kick = a[j];
            // A clamped copy: an action of 3.0 kicks by 1.0 * 0.05 = 0.05, while the cost below
            // still squares the raw 3.0.
            kick = kick < -1.0 ? -1.0 : (kick > 1.0 ? 1.0 : kick);
            s[8 + j] = kick * 0.05 + s[8 + j];
        }
        // Runs after the kicks, so positions move by the new velocities; for j = 6 and 7 it uses
        // s[14] and s[15], which no action changes.
        for (int j = 0; j < 8; ++j) s[j] = s[j] + s[8 + j] * 0.05;
        double squares = 0.0;
        for (int j = 0; j < 6; ++j) squares += static_cast<double>(a[j]) * static_cast<double>(a[j]);
        const double cost = 0.1 * squares;
        // The reward is the updated s[8] less the cost, so a kick raises this step's reward at
        // once.
        return {s[8] - cost, cost};
    }

    vesk_test::ReferenceUniform draws;
    std::array<double, 17> s{};
};

// Narrows each entry to float, as an observation holds them.
std::vector<float> f32(const std::array<double, 17>& s) { return {s.begin(), s.end()}; }

std::vector<float> obs_of(const vesk::env::Observation& obs) {
    auto view = obs.as_slice();
    return {view.begin(), view.end()};
}

TEST(HalfCheetah, ResetDrawsSeventeenUniforms) {
    SimplifiedHalfCheetah env(12);
    ReferenceCheetah ref(12);
    EXPECT_EQ(env.state(), ref.s);
    for (double v : env.state()) {
        EXPECT_GE(v, -0.1);
        EXPECT_LT(v, 0.1);
    }
    // The constructor has already reset once, so this reset draws the next seventeen values of the
    // stream.
    auto obs = env.reset(std::nullopt);
    ASSERT_TRUE(obs);
    ref.reset();
    EXPECT_EQ(obs_of(obs.value()), f32(ref.s));
}

// Actions inside and beyond [-1, 1] over two whole episodes of exactly 1000 steps.
TEST(HalfCheetah, StepsMatchFloat64Reference) {
    SimplifiedHalfCheetah env(30);
    ReferenceCheetah ref(30);
    int episodes = 0;
    for (int t = 0; t < 2000; ++t) {
        std::vector<float> a(6);
        // An amplitude of 1.6 pushes some components past [-1, 1], so both clamped and unclamped
        // kicks occur.
        for (int j = 0; j < 6; ++j) a[j] = static_cast<float>(std::sin(0.37 * t + j) * 1.6);
        const auto [want_reward, want_cost] = ref.step(a);
        auto r = env.step(Action::continuous(a));
        ASSERT_TRUE(r);
        const auto& step = r.value();
        EXPECT_EQ(env.state(), ref.s);
        EXPECT_EQ(obs_of(step.obs), f32(ref.s));
        EXPECT_EQ(step.reward, want_reward);
        ASSERT_TRUE(step.info.has_value());
        EXPECT_EQ(step.info->size(), 3u);
        EXPECT_EQ(step.info->at("x_velocity"), ref.s[8]);
        EXPECT_EQ(step.info->at("reward_forward"), ref.s[8]);
        EXPECT_EQ(step.info->at("reward_ctrl"), -want_cost);
        EXPECT_FALSE(step.terminated);
        // Truncation falls on t = 999 and t = 1999, the 1000th step of each episode; termination
        // never happens.
        EXPECT_EQ(step.truncated, (t + 1) % 1000 == 0);
        if (step.truncated) {
            ++episodes;
            // A truncated episode refuses further steps until it is reset.
            ASSERT_FALSE(env.step(Action::continuous(a)));
            ASSERT_TRUE(env.reset(std::nullopt));
            ref.reset();
        }
    }
    EXPECT_EQ(episodes, 2);
}

TEST(HalfCheetah, ClampedKickButUnclampedCost) {
    SimplifiedHalfCheetah env(1);
    const auto before = env.state();
    auto r = env.step(Action::continuous({3.0f, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(r);
    // The 3.0 is clamped to 1.0 for the kick.
    EXPECT_EQ(env.state()[8], 1.0 * 0.05 + before[8]);
    // The cost uses the raw action: 0.1 * 3.0² = 0.9.
    EXPECT_EQ(r.value().info->at("reward_ctrl"), -(0.1 * 9.0));
    // s[14], s[15] and s[16] are never driven.
    for (int i : {14, 15, 16}) EXPECT_EQ(env.state()[i], before[i]);
}

TEST(HalfCheetah, ZeroActionDriftsAtConstantSpeed) {
    SimplifiedHalfCheetah env(2);
    const auto before = env.state();
    auto r = env.step(Action::continuous(std::vector<float>(6, 0.0f)));
    ASSERT_TRUE(r);
    for (int j = 8; j < 17; ++j) EXPECT_EQ(env.state()[j], before[j]);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(env.state()[j], before[j] + before[8 + j] * 0.05);
    // With a zero action the speed is unchanged and the cost is zero, so the reward equals the old
    // s[8].
    EXPECT_EQ(r.value().reward, before[8]);
    const double ctrl = r.value().info->at("reward_ctrl");
    EXPECT_EQ(ctrl, 0.0);
    // reward_ctrl is the negated cost, so a zero cost appears as -0.0.
    EXPECT_TRUE(std::signbit(ctrl));
}

TEST(HalfCheetah, InvalidActionsChangeNothing) {
    SimplifiedHalfCheetah env(3);
    const auto before = env.state();
    // A wrong kind of action and both wrong lengths are all refused with the same message.
    for (const Action& a : {Action::discrete(1), Action::continuous(std::vector<float>(5, 0.1f)),
                            Action::continuous(std::vector<float>(7, 0.1f))}) {
        auto r = env.step(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Invalid action: HalfCheetah expects a Continuous action with 6 elements");
    }
    EXPECT_EQ(env.state(), before);
    EXPECT_EQ(env.steps(), 0u);
}

TEST(HalfCheetah, SpacesAndRender) {
    SimplifiedHalfCheetah env(4);
    const auto& action = std::get<vesk::env::BoxSpace>(env.action_space());
    EXPECT_EQ(action.low, std::vector<float>(6, -1.0f));
    EXPECT_EQ(action.high, std::vector<float>(6, 1.0f));
    EXPECT_EQ(action.shape, std::vector<std::uint64_t>{6});
    const auto& obs = std::get<vesk::env::BoxSpace>(env.observation_space());
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(obs.low, std::vector<float>(17, -inf));
    EXPECT_EQ(obs.high, std::vector<float>(17, inf));
    EXPECT_EQ(obs.shape, std::vector<std::uint64_t>{17});
    // Render shows the step count and s[8] to four decimals; after one step the count reads 1.
    EXPECT_EQ(env.render(), "SimplifiedHalfCheetah | step=0 | x_vel=" + vesk_test::four_decimals(env.state()[8]));
    ASSERT_TRUE(env.step(Action::continuous(std::vector<float>(6, 1.0f))));
    EXPECT_EQ(env.render(), "SimplifiedHalfCheetah | step=1 | x_vel=" + vesk_test::four_decimals(env.state()[8]));
}

}  // namespace
