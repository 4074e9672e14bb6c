// CartPole against a float64 reference of its equations: reset draws, Euler steps, the done rule, the
// refusal of invalid actions and of steps after an episode's end, and render.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "env/cartpole.hpp"
#include "env_reference.hpp"

namespace {

using vesk::env::Action;
using vesk::env::CartPole;
using vesk::env::CartPoleState;
using vesk_test::ReferenceUniform;

// Per-step result in the order reward, terminated, truncated; the steps test also packs both
// CartPole results into it so one loop checks them alike.
struct Outcome {
    double reward;
    bool terminated;
    bool truncated;
};

// The cart-pole written from its equations with separate sine and cosine calls.
struct ReferenceCartPole {
    // Draws the initial state at construction, so ref.s already equals the state of a freshly
    // built CartPole with the same seed.
    explicit ReferenceCartPole(std::uint64_t seed) : draws(seed) { reset(); }

    // Draws four values from [-0.05, 0.05) in the order x, x_dot, theta, theta_dot; the draw order
    // is part of what is tested, since a swapped order would still pass the range check but fail
    // the field-by-field comparison.
    void reset() {
        s.x = draws.draw(-0.05, 0.05);
        s.x_dot = draws.draw(-0.05, 0.05);
        s.theta = draws.draw(-0.05, 0.05);
        s.theta_dot = draws.draw(-0.05, 0.05);
        steps = 0;
    }

    // Action 1 pushes with +10 and any other value with -10; the tests only pass 0 or 1. The
    // angular acceleration is computed first because the cart's acceleration depends on it.
    Outcome step(std::uint32_t action) {
        const double force = action == 1 ? 10.0 : -10.0;
        const double sn = std::sin(s.theta);
        const double cs = std::cos(s.theta);
        const double temp = (sn * (s.theta_dot * (s.theta_dot * 0.05)) + force) / 1.1;
        const double a_theta = (sn * 9.8 - cs * temp) / ((((cs * (cs * -0.1)) / 1.1) + 1.3333333333333333) * 0.5);
        const double a_x = temp - (cs * (a_theta * 0.05)) / 1.1;
        // Every update reads the copy taken before the step (explicit Euler): x moves by the old
        // x_dot, and theta by the old theta_dot. Updating in place would make position changes use
        // the new velocities.
        const CartPoleState old = s;
        s.x = old.x + old.x_dot * 0.02;
        s.x_dot = old.x_dot + a_x * 0.02;
        s.theta = old.theta + old.theta_dot * 0.02;
        s.theta_dot = old.theta_dot + a_theta * 0.02;
        ++steps;
        // Comparisons are strict, so a state exactly on a bound does not end the episode.
        const bool terminated = std::fabs(s.x) > 2.4 || s.theta < -0.20943951023931953 || s.theta > 0.20943951023931953;
        // Reward is 1.0 on every step. Truncation needs the step limit and no termination, so a
        // fall on step 500 reports terminated only.
        return {1.0, terminated, !terminated && steps >= 500};
    }

    // Narrows the float64 state to float, so comparing it with CartPole observations with exact
    // equality checks the float32 rounding too.
    std::vector<float> obs() const { return vesk_test::as_f32({s.x, s.x_dot, s.theta, s.theta_dot}); }

    ReferenceUniform draws;
    CartPoleState s;
    // Steps since the last reset; the truncation rule reads it.
    std::uint32_t steps = 0;
};

// Exact equality, not a tolerance: CartPole must reproduce the float64 reference exactly.
void expect_state_eq(const CartPoleState& got, const CartPoleState& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.x_dot, want.x_dot);
    EXPECT_EQ(got.theta, want.theta);
    EXPECT_EQ(got.theta_dot, want.theta_dot);
}

// Copies the observation view into a vector so it can be compared with ref.obs().
std::vector<float> obs_of(const vesk::env::Observation& obs) {
    auto view = obs.as_slice();
    return {view.begin(), view.end()};
}

// Leans against the pole's fall: survives to the step limit from the usual initial states.
std::uint32_t balancing(const CartPoleState& s) { return s.theta + 0.5 * s.theta_dot > 0.0 ? 1 : 0; }

TEST(CartPole, ResetDrawsFourUniformsInStateOrder) {
    // Includes the largest 64-bit seed as an edge case.
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        SCOPED_TRACE(seed);
        CartPole env(seed);
        ReferenceCartPole ref(seed);
        expect_state_eq(env.state(), ref.s);
        EXPECT_EQ(env.steps(), 0u);
        EXPECT_FALSE(env.done());
        // The lower bound is inclusive and the upper bound exclusive, matching the half-open range
        // of the reference draws.
        for (double v : {env.state().x, env.state().x_dot, env.state().theta, env.state().theta_dot}) {
            EXPECT_GE(v, -0.05);
            EXPECT_LT(v, 0.05);
        }
        // A seeded reset rebuilds the generator: the construction's state again.
        auto again = env.reset(seed);
        ASSERT_TRUE(again);
        EXPECT_EQ(obs_of(again.value()), ref.obs());
        // An unseeded reset continues the stream.
        auto next = env.reset(std::nullopt);
        ASSERT_TRUE(next);
        // Once reseeded, the reference's first reset repeats the construction draw. Its second
        // reset gives the next four draws, which is where the env's unseeded reset continues after
        // its seeded one.
        ref.draws.reseed(seed);
        ref.reset();
        ref.reset();
        EXPECT_EQ(obs_of(next.value()), ref.obs());
        expect_state_eq(env.state(), ref.s);
    }
    // A default-built CartPole starts like one seeded with 0.
    CartPole unseeded;
    expect_state_eq(unseeded.state(), CartPole(0).state());
}

// Both the interface step and the non-allocating one, over episodes that terminate and episodes that
// reach the step limit, reset without a seed after every end.
TEST(CartPole, StepsMatchFloat64Reference) {
    // Same seed for both; one uses step and the other step_into, so both paths are checked against
    // one reference.
    CartPole by_step(7);
    CartPole by_row(7);
    ReferenceCartPole ref(7);
    int terminated = 0;
    int truncated = 0;
    int episode = 0;
    // 4000 steps cover several episodes: a balanced episode lasts 500 steps, and a pushed one far
    // fewer.
    for (int t = 0; t < 4000; ++t) {
        // Even episodes balance, odd ones push right until the pole falls.
        const std::uint32_t action = episode % 2 == 0 ? balancing(ref.s) : 1;
        const Outcome want = ref.step(action);

        auto r = by_step.step(Action::discrete(action));
        ASSERT_TRUE(r) << r.error().display();
        // Filled with -1 so that a row step_into failed to write would not match.
        std::vector<float> row(4, -1.0f);
        auto rr = by_row.step_into(vesk::env::ActionRef::discrete(action), row);
        ASSERT_TRUE(rr);

        expect_state_eq(by_step.state(), ref.s);
        expect_state_eq(by_row.state(), ref.s);
        EXPECT_EQ(obs_of(r.value().obs), ref.obs());
        EXPECT_EQ(row, ref.obs());
        EXPECT_FALSE(r.value().info.has_value());
        // Checks the same fields from both step paths.
        for (const auto& [reward, term, trunc] :
             {Outcome{r.value().reward, r.value().terminated, r.value().truncated},
              Outcome{rr.value().reward, rr.value().terminated, rr.value().truncated}}) {
            EXPECT_EQ(reward, 1.0);
            EXPECT_EQ(term, want.terminated);
            EXPECT_EQ(trunc, want.truncated);
        }
        EXPECT_EQ(by_step.steps(), ref.steps);
        EXPECT_EQ(by_step.done(), want.terminated || want.truncated);
        // All three reset without a seed after an end, so their random streams stay aligned for
        // the next episode.
        if (want.terminated || want.truncated) {
            terminated += want.terminated;
            truncated += want.truncated;
            ++episode;
            ASSERT_TRUE(by_step.reset(std::nullopt));
            ASSERT_TRUE(by_row.reset_into(std::nullopt, row));
            ref.reset();
            EXPECT_EQ(row, ref.obs());
        }
    }
    // At least two episodes of each kind ensure both end paths were exercised.
    EXPECT_GE(terminated, 2);
    EXPECT_GE(truncated, 2);
}

// Balancing until step k and then pushing right: some k makes the pole fall exactly on the 500th step,
// where termination takes precedence over truncation.
TEST(CartPole, TerminationOnTheLastStepIsNotTruncation) {
    bool found = false;
    // Stops at the first k whose push-right phase makes the pole fall exactly on step 500.
    for (std::uint32_t k = 470; k < 500 && !found; ++k) {
        CartPole env(7);
        // t counts from 1, so t == 500 is the step after which steps() reaches the limit.
        for (std::uint32_t t = 1; t <= 500; ++t) {
            auto r = env.step(Action::discrete(t <= k ? balancing(env.state()) : 1));
            ASSERT_TRUE(r);
            // Any earlier end breaks out of the inner loop without setting found, and the next k
            // is tried.
            if (!r.value().terminated && !r.value().truncated) continue;
            if (t == 500) {
                found = r.value().terminated;
                // On the last step exactly one of terminated and truncated holds.
                EXPECT_TRUE(r.value().terminated ? !r.value().truncated : r.value().truncated);
            }
            break;
        }
    }
    EXPECT_TRUE(found);
}

TEST(CartPole, EndedEpisodeRefusesEveryStepUntilReset) {
    CartPole env(11);
    bool ended = false;
    // Always pushing with action 0 from seed 11 makes the pole fall before the limit; the loop
    // stops at the first termination.
    for (int t = 0; t < 500 && !ended; ++t) {
        auto r = env.step(Action::discrete(0));
        ASSERT_TRUE(r);
        ended = r.value().terminated;
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(env.done());
    const CartPoleState at_end = env.state();
    const std::uint32_t steps = env.steps();
    // Includes out-of-range and continuous actions: the done refusal comes before action
    // validation, so every action gets the same message.
    for (const Action& a :
         {Action::discrete(0), Action::discrete(1), Action::discrete(9), Action::continuous({0.5f})}) {
        auto r = env.step(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Environment error: Environment is done. Call reset() before stepping.");
        EXPECT_FALSE(env.check_step(a));
    }
    // Refused steps changed neither the state nor the step count.
    expect_state_eq(env.state(), at_end);
    EXPECT_EQ(env.steps(), steps);
    // An unseeded reset clears done and stepping works again.
    ASSERT_TRUE(env.reset(std::nullopt));
    EXPECT_TRUE(env.step(Action::discrete(0)));
}

TEST(CartPole, InvalidActionsChangeNothing) {
    const struct {
        Action action;
        const char* message;
    } cases[] = {
        {Action::discrete(2), "Invalid action: Action 2 is out of range for Discrete(2)"},
        {Action::discrete(5), "Invalid action: Action 5 is out of range for Discrete(2)"},
        {Action::discrete(4294967295u), "Invalid action: Action 4294967295 is out of range for Discrete(2)"},
        {Action::continuous({1.0f}), "Invalid action: CartPole expects a Discrete action"},
        {Action::continuous({}), "Invalid action: CartPole expects a Discrete action"},
    };
    // The twin gets only the valid steps, as a baseline for the state env should have.
    CartPole env(5);
    CartPole twin(5);
    ASSERT_TRUE(env.step(Action::discrete(1)));
    ASSERT_TRUE(twin.step(Action::discrete(1)));
    for (const auto& c : cases) {
        auto checked = env.check_step(c.action);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), c.message);
        // Filled with 7 so that any partial write by a refused step_into would show.
        std::vector<float> row(4, 7.0f);
        auto into = env.step_into(c.action, row);
        ASSERT_FALSE(into);
        EXPECT_EQ(row, std::vector<float>(4, 7.0f));
        auto r = env.step(c.action);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
    }
    // Same state, step count and generator as the twin that never saw the invalid actions.
    auto a = env.step(Action::discrete(0));
    auto b = twin.step(Action::discrete(0));
    ASSERT_TRUE(a && b);
    expect_state_eq(env.state(), twin.state());
    // Two: only the two valid steps were counted.
    EXPECT_EQ(env.steps(), 2u);
    // Equal states after unseeded resets show that no invalid action consumed a random draw.
    ASSERT_TRUE(env.reset(std::nullopt));
    ASSERT_TRUE(twin.reset(std::nullopt));
    expect_state_eq(env.state(), twin.state());
}

TEST(CartPole, Spaces) {
    CartPole env;
    const auto& action = std::get<vesk::env::DiscreteSpace>(env.action_space());
    EXPECT_EQ(action.n, 2u);
    const auto& box = std::get<vesk::env::BoxSpace>(env.observation_space());
    const float max = std::numeric_limits<float>::max();
    // The x and theta bounds are twice the termination thresholds of 2.4 and 0.2094 used in the
    // reference step. The velocities are unbounded, shown as the float extremes.
    EXPECT_EQ(box.low, (std::vector<float>{-4.8f, -max, -0.41887903f, -max}));
    EXPECT_EQ(box.high, (std::vector<float>{4.8f, max, 0.41887903f, max}));
    // The float bound is the float rounding of the double value.
    EXPECT_EQ(box.high[2], static_cast<float>(0.41887902047863906));
    EXPECT_EQ(box.shape, (std::vector<std::uint64_t>{4}));
}

TEST(CartPole, RenderShowsStepsAndFourDecimals) {
    CartPole env(21);
    // Builds the expected text from the current step count and the four-decimal rendering of x and
    // theta.
    auto text = [&] {
        return "CartPole | step=" + std::to_string(env.steps()) + " | x=" + vesk_test::four_decimals(env.state().x) +
               " theta=" + vesk_test::four_decimals(env.state().theta);
    };
    EXPECT_EQ(env.render(), text());
    // The first 18 characters include the space after the step count, so a count with extra digits
    // or padding would not match.
    EXPECT_EQ(env.render()->substr(0, 18), "CartPole | step=0 ");
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(env.step(Action::discrete(1)));
    EXPECT_EQ(env.render(), text());
    EXPECT_EQ(env.render()->substr(0, 18), "CartPole | step=3 ");
}

}  // namespace
