// Batch stepping against a sequential loop over the same environments: automatic reset with terminal
// observations, the flat layout, actions checked before anything steps, error precedence, panics,
// reset_all seeding and derive_env_seed; large batches run on the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/rng.hpp"
#include "env/cartpole.hpp"
#include "env/mujoco.hpp"
#include "env/parallel.hpp"
#include "env/pendulum.hpp"
#include "panic_message.hpp"
#include "scripted_env.hpp"

namespace {

using namespace vesk::env;
using vesk_test::ScriptedEnv;

// Seeds environment i with derive_env_seed(base, i), so two builds with the same n and base give
// identical environments. This is what lets a batch be compared with a separately built loop or
// twin.
template <class E>
std::vector<std::unique_ptr<Env>> build(std::size_t n, std::uint64_t base) {
    std::vector<std::unique_ptr<Env>> envs;
    for (std::size_t i = 0; i < n; ++i) envs.push_back(std::make_unique<E>(derive_env_seed(base, i)));
    return envs;
}

VecEnv batch_of(std::vector<std::unique_ptr<Env>> envs) {
    // Any creation error is thrown, which turns it into a test failure and lets the tests hold a
    // VecEnv by value.
    auto r = VecEnv::create(std::move(envs));
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(r).value();
}

std::vector<float> flat(Observation obs) { return std::move(obs).flatten(); }

// What a batch step should produce, from a plain loop: step, and on an episode's end keep the
// observation and reset without a seed.
struct Expected {
    // All n rows back to back, each one observation wide. An ended environment contributes its
    // observation after the reset.
    std::vector<float> obs;
    std::vector<double> rewards;
    std::vector<std::uint8_t> terminated, truncated;
    // Indices of the environments whose episode ended, in ascending order; terminal_values holds
    // their pre-reset observations concatenated in the same order.
    std::vector<std::size_t> ended;
    std::vector<float> terminal_values;
};

Expected loop_step(std::vector<std::unique_ptr<Env>>& envs, ActionBatch actions) {
    Expected e;
    for (std::size_t i = 0; i < envs.size(); ++i) {
        auto r = envs[i]->step(actions[i].to_action());
        if (!r) throw std::runtime_error(r.error().display());
        std::vector<float> obs = flat(std::move(r.value().obs));
        // Either flag ends the episode, and the terminal observation is recorded before the reset
        // overwrites obs.
        if (r.value().terminated || r.value().truncated) {
            e.ended.push_back(i);
            e.terminal_values.insert(e.terminal_values.end(), obs.begin(), obs.end());
            // An unseeded reset continues the environment's own generator, so the batch's
            // automatic reset must do the same for the next observations to match.
            auto reset = envs[i]->reset(std::nullopt);
            if (!reset) throw std::runtime_error(reset.error().display());
            obs = flat(std::move(reset).value());
        }
        e.obs.insert(e.obs.end(), obs.begin(), obs.end());
        // The reward and flags are those of the step itself, not of the reset.
        e.rewards.push_back(r.value().reward);
        e.terminated.push_back(r.value().terminated);
        e.truncated.push_back(r.value().truncated);
    }
    return e;
}

// Copies any range taken from a result into a vector so it can be compared with EXPECT_EQ.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

// Compares one batch step, from step_all_flat or step_all, with the loop's.
void expect_matches(const BatchStepResult& got, const Expected& want, std::size_t d, bool flat_form) {
    const std::size_t n = want.rewards.size();
    // The flat form fills obs_flat and obs_dim and leaves obs empty. The per-environment form
    // fills obs with one vector per environment and reports obs_dim 0.
    if (flat_form) {
        EXPECT_EQ(got.obs_dim, d);
        EXPECT_TRUE(got.obs.empty());
        ASSERT_EQ(vec(got.obs_flat), want.obs);
    } else {
        EXPECT_EQ(got.obs_dim, 0u);
        EXPECT_TRUE(got.obs_flat.empty());
        ASSERT_EQ(got.obs.size(), n);
        // Row i is want.obs[i*d, (i+1)*d); with d of 4, environment 2's row is elements 8 to 11.
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(got.obs[i], std::vector<float>(want.obs.begin() + i * d, want.obs.begin() + (i + 1) * d));
    }
    EXPECT_EQ(vec(got.rewards), want.rewards);
    EXPECT_EQ(vec(got.terminated), want.terminated);
    EXPECT_EQ(vec(got.truncated), want.truncated);
    const TerminalObs& t = got.terminal_obs;
    ASSERT_EQ(t.envs, want.ended);
    // Each ended environment's values start at j*d, so the third ended one starts at 2*d wherever
    // its environment index lies. find by environment index returns the same storage as indexing
    // by j.
    ASSERT_EQ(t.offsets.size(), t.size());
    EXPECT_EQ(vec(t.values), want.terminal_values);
    for (std::size_t j = 0; j < t.size(); ++j) {
        EXPECT_EQ(t.offsets[j], j * d);
        EXPECT_EQ(t[j].size(), d);
        ASSERT_TRUE(t.find(t.envs[j]).has_value());
        EXPECT_EQ(t.find(t.envs[j])->data(), t[j].data());
    }
}

// The result depends only on (t, i), so the batch and the loop get the same actions. The right
// shift by 63 keeps only the top bit, so the result is 0 or 1, both valid for CartPole's
// Discrete(2).
std::uint32_t mixed_bit(std::size_t t, std::size_t i) {
    std::uint64_t h = (t * 0x9E3779B97F4A7C15ULL) ^ (i * 0xC2B2AE3D27D4EB4FULL);
    h ^= h >> 29;
    return static_cast<std::uint32_t>((h * 0xBF58476D1CE4E5B9ULL) >> 63);
}

TEST(DeriveEnvSeed, KnownAnswersAndShift) {
    // The first 64-bit draw of a generator seeded with 0 (the seeded-generator known answers).
    EXPECT_EQ(derive_env_seed(0, 0), 13080132717333068652ULL);
    EXPECT_EQ(derive_env_seed(0, 0), vesk::Rng(0).next_u64());
    const std::uint64_t max = 0xFFFFFFFFFFFFFFFFULL;
    const struct {
        std::uint64_t base, index;
    } cases[] = {{0, 1}, {5, 3}, {1000, 999}, {max, 1}, {max, max}, {1ULL << 63, 1ULL << 63}};
    // Each pair checks that only base + index matters, wrapping modulo 2^64: {max, 1} and {2^63,
    // 2^63} both sum to 0. A second identical call gives the same value, so results do not depend
    // on earlier calls.
    for (const auto& c : cases) {
        EXPECT_EQ(derive_env_seed(c.base, c.index), derive_env_seed(c.base + c.index, 0));
        EXPECT_EQ(derive_env_seed(c.base, c.index), derive_env_seed(c.base, c.index));
    }
    EXPECT_EQ(derive_env_seed(max, 1), derive_env_seed(0, 0));
    // For base 7 and index 0, the generator is seeded with 7 times this constant, taken modulo
    // 2^64 by unsigned arithmetic.
    EXPECT_EQ(derive_env_seed(7, 0), vesk::Rng(7 * 0x9E3779B97F4A7C15ULL).next_u64());
    // Neighbouring indices must give different seeds, so environments in one batch do not share a
    // random stream.
    EXPECT_NE(derive_env_seed(0, 1), derive_env_seed(0, 2));
}

TEST(VecEnv, ConstructionTakesEnvironmentZerosSpaces) {
    // An empty list is refused with an error value, not an exception.
    auto empty = VecEnv::create({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Environment error: VecEnv requires at least one environment");

    VecEnv pendulums = batch_of(build<Pendulum>(2, 0));
    EXPECT_EQ(pendulums.num_envs(), 2u);
    // The batch reports spaces matching its environments: Pendulum's torque bound of 2 and
    // observation width of 3, and CartPole's two discrete actions.
    EXPECT_EQ(std::get<BoxSpace>(pendulums.action_space()).high, std::vector<float>{2.0f});
    EXPECT_EQ(flat_dim(pendulums.observation_space()), 3u);
    // env(i) hands out a reference to the stored environment at the same address on every call,
    // which the tests later cast to the concrete type.
    EXPECT_EQ(&pendulums.env(1), &pendulums.env(1));
    VecEnv carts = batch_of(build<CartPole>(1, 0));
    EXPECT_EQ(std::get<DiscreteSpace>(carts.action_space()).n, 2u);
}

// Cart-poles with mixed actions end episodes often: both stepping forms against the loop, on a batch
// small enough to step on the caller.
TEST(VecEnv, AutoResetKeepsTerminalObservation) {
    const std::size_t n = 6;
    VecEnv by_flat = batch_of(build<CartPole>(n, 3));
    VecEnv by_obs = batch_of(build<CartPole>(n, 3));
    // The loop holds its own identically seeded cart-poles and is stepped by loop_step as the
    // reference.
    auto loop = build<CartPole>(n, 3);
    std::size_t ended = 0;
    for (std::size_t t = 0; t < 300; ++t) {
        std::vector<std::uint32_t> indices(n);
        std::vector<Action> actions;
        for (std::size_t i = 0; i < n; ++i) {
            // Environments 0 and 3 always push with action 1, the rest take mixed_bit, and all
            // three runs receive the same indices.
            indices[i] = i % 3 == 0 ? 1 : mixed_bit(t, i);
            actions.push_back(Action::discrete(indices[i]));
        }
        const Expected want = loop_step(loop, ActionBatch::discrete(indices));
        // The same step in both forms on twin batches: step_all takes one Action per environment,
        // step_all_flat a packed ActionBatch.
        auto a = by_flat.step_all_flat(ActionBatch::discrete(indices));
        auto b = by_obs.step_all(actions);
        ASSERT_TRUE(a && b);
        // 4 is the CartPole observation width, as FlatLayout shows with 12 values for 3
        // environments.
        expect_matches(a.value(), want, 4, true);
        expect_matches(b.value(), want, 4, false);
        ended += want.ended.size();
        // No environment is left ended after a successful step.
        for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(static_cast<const CartPole&>(by_flat.env(i)).done());
    }
    // More than 20 ended episodes over 300 steps make sure the automatic-reset path was actually
    // compared.
    EXPECT_GT(ended, 20u);
}

TEST(VecEnv, FlatLayout) {
    VecEnv batch = batch_of(build<CartPole>(3, 0));
    const std::vector<std::uint32_t> actions{0, 1, 0};
    auto r = batch.step_all_flat(ActionBatch::discrete(actions));
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value().obs_flat.size(), 12u);
    EXPECT_EQ(r.value().obs_dim, 4u);
    // state() is read after the step, so the comparison checks that row 1 is environment 1's
    // current state, converted field by field to float.
    const CartPoleState& s = static_cast<const CartPole&>(batch.env(1)).state();
    const std::vector<float> env1{static_cast<float>(s.x), static_cast<float>(s.x_dot), static_cast<float>(s.theta),
                                  static_cast<float>(s.theta_dot)};
    EXPECT_EQ(std::vector<float>(r.value().obs_flat.begin() + 4, r.value().obs_flat.begin() + 8), env1);
    // One step from a fresh reset ends no episode here, so the terminal list is empty and find(1)
    // has no value.
    EXPECT_EQ(r.value().terminal_obs.size(), 0u);
    EXPECT_FALSE(r.value().terminal_obs.find(1).has_value());
}

// A failing call leaves every environment as it was: a twin batch that never saw it steps identically.
void expect_untouched(VecEnv& batch, VecEnv& twin, const std::vector<std::uint32_t>& valid) {
    // Both batches were built with the same seed. If the failed call had stepped or reset any
    // environment, its observations or rewards would now differ from the twin's.
    auto a = batch.step_all_flat(ActionBatch::discrete(valid));
    auto b = twin.step_all_flat(ActionBatch::discrete(valid));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vec(a.value().obs_flat), vec(b.value().obs_flat));
    EXPECT_EQ(vec(a.value().rewards), vec(b.value().rewards));
    EXPECT_EQ(a.value().terminal_obs.envs, b.value().terminal_obs.envs);
}

TEST(VecEnv, CountMismatchStepsNothing) {
    VecEnv batch = batch_of(build<CartPole>(3, 0));
    VecEnv twin = batch_of(build<CartPole>(3, 0));
    const std::vector<std::uint32_t> two{0, 1};
    auto r = batch.step_all_flat(ActionBatch::discrete(two));
    ASSERT_FALSE(r);
    // The message gives the number of environments first, then the number of actions passed.
    EXPECT_EQ(r.error().display(), "Shape mismatch: expected 3, got 2");
    const std::vector<Action> four(4, Action::discrete(0));
    auto s = batch.step_all(four);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "Shape mismatch: expected 3, got 4");
    expect_untouched(batch, twin, {1, 1, 0});
}

// Every action is checked before any environment steps: the lowest failing index wins and nothing moves,
// neither below nor above it.
TEST(VecEnv, InvalidActionsStepNothingAndLowestIndexWins) {
    for (std::size_t n : {5u, 1000u}) {
        SCOPED_TRACE(n);
        VecEnv batch = batch_of(build<CartPole>(n, 9));
        VecEnv twin = batch_of(build<CartPole>(n, 9));
        // Bad actions sit at indices 1 (5), 3 (7) and n-2 (2). With n of 5, n-2 is 3, so its 2 is
        // overwritten by 7. Either way index 1 is the lowest, and its 5 is reported.
        std::vector<std::uint32_t> actions(n, 1);
        actions[n - 2] = 2;
        actions[3] = 7;
        actions[1] = 5;
        auto r = batch.step_all_flat(ActionBatch::discrete(actions));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Invalid action: Action 5 is out of range for Discrete(2)");
        std::vector<Action> mixed(n, Action::discrete(0));
        // In this form index 2 has the wrong kind and index n-1 is out of range. The kind error at
        // index 2 wins because it has the lower index.
        mixed[n - 1] = Action::discrete(3);
        mixed[2] = Action::continuous({0.5f});
        auto s = batch.step_all(mixed);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().display(), "Invalid action: CartPole expects a Discrete action");
        // steps() of 0 on every cart-pole shows neither failed call stepped anything, including
        // environments below the bad index.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<const CartPole&>(batch.env(i)).steps(), 0u);
        expect_untouched(batch, twin, std::vector<std::uint32_t>(n, 0));
    }
}

TEST(VecEnv, ContinuousActionsOfTheWrongKindOrSize) {
    VecEnv pendulums = batch_of(build<Pendulum>(3, 0));
    const std::vector<std::uint32_t> indices{0, 0, 0};
    auto r = pendulums.step_all_flat(ActionBatch::discrete(indices));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid action: Pendulum expects a Continuous action with 1 element");
    const std::vector<float> rows2(6, 0.5f);
    // ActionBatch::continuous takes the values, the row count and the row width. 3 rows of 2 are
    // refused with the same message as the discrete actions.
    r = pendulums.step_all_flat(ActionBatch::continuous(rows2, 3, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid action: Pendulum expects a Continuous action with 1 element");

    VecEnv cheetahs = batch_of(build<SimplifiedHalfCheetah>(2, 0));
    const std::vector<float> rows5(10, 0.5f);
    // Two rows of 5 for a cheetah that needs 6; the message reports the width expected.
    r = cheetahs.step_all_flat(ActionBatch::continuous(rows5, 2, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid action: HalfCheetah expects a Continuous action with 6 elements");
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(static_cast<const SimplifiedHalfCheetah&>(cheetahs.env(i)).steps(), 0u);
}

// An ended environment can only come from stepping a core environment directly; its step error is
// reported like an invalid action, before anything steps.
TEST(VecEnv, EndedEnvironmentFailsTheCallBeforeAnythingSteps) {
    auto envs = build<CartPole>(5, 4);
    // Environments 2 and 4 are pushed with action 1 until their episodes terminate, before the
    // batch takes them, so the batch starts with two ended environments.
    for (std::size_t i : {2u, 4u}) {
        for (bool ended = false; !ended;) {
            auto r = envs[i]->step(Action::discrete(1));
            ASSERT_TRUE(r);
            ended = r.value().terminated;
        }
    }
    VecEnv batch = batch_of(std::move(envs));
    // Index 3 also carries the invalid action 9, but environment 2's done error has the lower
    // index and is the one returned. Environments 0 and 3 stay unstepped.
    const std::vector<std::uint32_t> actions{0, 1, 0, 9, 1};
    auto r = batch.step_all_flat(ActionBatch::discrete(actions));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Environment error: Environment is done. Call reset() before stepping.");
    EXPECT_EQ(static_cast<const CartPole&>(batch.env(0)).steps(), 0u);
    EXPECT_EQ(static_cast<const CartPole&>(batch.env(3)).steps(), 0u);
}

// Errors that only appear while stepping travel as values: the lowest index wins, the other environments
// have stepped, and the call returns nothing.
TEST(VecEnv, ErrorsWhileSteppingLowestIndexWins) {
    for (std::size_t n : {5u, 700u}) {
        SCOPED_TRACE(n);
        std::vector<std::unique_ptr<Env>> envs;
        std::vector<ScriptedEnv*> view;
        for (std::size_t i = 0; i < n; ++i) {
            ScriptedEnv::Script script{.episode_len = 50};
            // Environments 1, 3 and n-1 fail on their first step; environment 1 has the lowest
            // index of the three.
            if (i == 1 || i == 3 || i == n - 1) script.fail_step = 1;
            auto env = std::make_unique<ScriptedEnv>(static_cast<std::uint32_t>(i), script);
            view.push_back(env.get());
            envs.push_back(std::move(env));
        }
        VecEnv batch = batch_of(std::move(envs));
        const std::vector<std::uint32_t> actions(n, 0);
        auto r = batch.step_all_flat(ActionBatch::discrete(actions));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Environment error: scripted failure of env 1");
        // Unlike the pre-step checks, these failures leave the others stepped: every environment
        // without a scripted failure shows one step, while the failing ones show 0.
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(view[i]->steps(), (i == 1 || i == 3 || i == n - 1) ? 0u : 1u) << i;
        std::vector<Action> owned(n, Action::discrete(0));
        auto s = batch.step_all(owned);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().display(), "Environment error: scripted failure of env 1");
        // The second call fails the same way, yet environment 0 has now stepped twice, so a failed
        // call is not undone.
        EXPECT_EQ(view[0]->steps(), 2u);
    }
}

TEST(VecEnv, FailingAutomaticResetIsTheEnvironmentsError) {
    std::vector<std::unique_ptr<Env>> envs;
    envs.push_back(std::make_unique<ScriptedEnv>(0, ScriptedEnv::Script{.episode_len = 5}));
    // Environment 1 ends its episode after one step and cannot reset. The reset's error becomes
    // the call's error, in both forms.
    envs.push_back(std::make_unique<ScriptedEnv>(1, ScriptedEnv::Script{.episode_len = 1, .fail_resets = true}));
    VecEnv batch = batch_of(std::move(envs));
    const std::vector<std::uint32_t> actions{0, 0};
    auto r = batch.step_all_flat(ActionBatch::discrete(actions));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Environment error: scripted reset failure");
    auto s = batch.step_all(std::vector<Action>(2, Action::discrete(0)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "Environment error: scripted reset failure");
}

// A panic inside one environment's step does not stop the others; it reaches the caller once every
// chunk has run, ahead of any error value.
TEST(VecEnv, PanicIsCarriedBackAfterTheMap) {
    const std::size_t n = 900;
    std::vector<std::unique_ptr<Env>> envs;
    std::vector<ScriptedEnv*> view;
    for (std::size_t i = 0; i < n; ++i) {
        ScriptedEnv::Script script{.episode_len = 50};
        // Environment 10 returns an error value and environment 600 panics on the same step. The
        // panic is what reaches the caller, even though its index is higher.
        if (i == 10) script.fail_step = 1;
        if (i == 600) script.panic_step = 1;
        auto env = std::make_unique<ScriptedEnv>(static_cast<std::uint32_t>(i), script);
        view.push_back(env.get());
        envs.push_back(std::move(env));
    }
    VecEnv batch = batch_of(std::move(envs));
    const std::vector<std::uint32_t> actions(n, 0);
    EXPECT_EQ(vesk::panic_message([&] { (void)batch.step_all_flat(ActionBatch::discrete(actions)); }),
              "scripted panic of env 600");
    // Only the two scripted environments show no step; every other environment, on both sides of
    // them, stepped once.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(view[i]->steps(), (i == 10 || i == 600) ? 0u : 1u) << i;
}

TEST(VecEnv, DictObservationsAreFlattened) {
    std::vector<std::unique_ptr<Env>> envs;
    for (std::uint32_t i = 0; i < 3; ++i)
        envs.push_back(std::make_unique<ScriptedEnv>(i, ScriptedEnv::Script{.episode_len = 2}));
    VecEnv batch = batch_of(std::move(envs));
    const std::vector<std::uint32_t> actions{1, 2, 3};
    // The second step ends all three episodes of length 2, so each is reset and its terminal row
    // is kept.
    ASSERT_TRUE(batch.step_all_flat(ActionBatch::discrete(actions)));
    auto r = batch.step_all_flat(ActionBatch::discrete(actions));
    ASSERT_TRUE(r);
    // Each environment yields a row of 3 values after flattening, and the three rows are
    // concatenated in index order.
    EXPECT_EQ(vec(r.value().obs_flat), (std::vector<float>{0, 0, 1, 1, 0, 1, 2, 0, 1}));
    EXPECT_EQ(vec(r.value().rewards), (std::vector<double>{1, 102, 203}));
    EXPECT_EQ(r.value().terminal_obs.envs, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(vec(r.value().terminal_obs.values), (std::vector<float>{0, 2, 0, 1, 2, 0, 2, 2, 0}));

    std::vector<std::unique_ptr<Env>> wide;
    // A scripted environment whose observation is wider than the batch's row. The mismatch is a
    // panic naming both sizes, not an error value.
    wide.push_back(std::make_unique<ScriptedEnv>(0, ScriptedEnv::Script{.wide = true}));
    VecEnv bad = batch_of(std::move(wide));
    const std::vector<std::uint32_t> one{0};
    EXPECT_EQ(vesk::panic_message([&] { (void)bad.step_all_flat(ActionBatch::discrete(one)); }),
              "observation of 4 values does not fit a row of 3");
}

TEST(VecEnv, ResetAllSeeding) {
    const std::uint64_t base = 77;
    VecEnv batch = batch_of(build<Pendulum>(4, base));
    auto fresh = build<Pendulum>(4, base);
    std::vector<std::vector<float>> initial;
    // The first unseeded reset of freshly built pendulums, kept to compare with the batch's
    // unseeded reset later.
    for (auto& env : fresh) initial.push_back(flat(env->reset(std::nullopt).value()));

    // The batch seed restores the state right after construction.
    std::vector<float> torque{1.0f, -1.0f, 0.5f, 2.0f};
    ASSERT_TRUE(batch.step_all_flat(ActionBatch::continuous(torque, 4, 1)));
    // After one step, reset_all(base) reseeds environment i with derive_env_seed(base, i). A fresh
    // pendulum reset with that seed must give the same observation and theta.
    auto seeded = batch.reset_all(base);
    ASSERT_TRUE(seeded);
    ASSERT_EQ(seeded.value().size(), 4u);
    auto fresh_again = build<Pendulum>(4, base);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(vec(seeded.value()[i].as_slice()),
                  vec(fresh_again[i]->reset(derive_env_seed(base, i)).value().as_slice()));
        EXPECT_EQ(static_cast<const Pendulum&>(batch.env(i)).state().theta,
                  static_cast<const Pendulum&>(*fresh_again[i]).state().theta);
    }
    // The same seed twice gives the same observations; no seed continues every generator.
    auto again = batch.reset_all(base);
    ASSERT_TRUE(again);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(vec(again.value()[i].as_slice()), vec(seeded.value()[i].as_slice()));
    // Since reseeding with the construction seed restarts each generator, an unseeded reset now
    // matches a fresh pendulum's first unseeded reset and differs from the seeded one.
    auto unseeded = batch.reset_all(std::nullopt);
    ASSERT_TRUE(unseeded);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(vec(unseeded.value()[i].as_slice()), initial[i]);
        EXPECT_NE(vec(unseeded.value()[i].as_slice()), vec(seeded.value()[i].as_slice()));
    }
}

TEST(VecEnv, ResetAllStopsAtTheFirstFailure) {
    std::vector<std::unique_ptr<Env>> envs;
    std::vector<ScriptedEnv*> view;
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto env = std::make_unique<ScriptedEnv>(i, ScriptedEnv::Script{.fail_resets = i == 2});
        view.push_back(env.get());
        envs.push_back(std::move(env));
    }
    VecEnv batch = batch_of(std::move(envs));
    // Resets run in index order and stop at the scripted failure of environment 2: environments 0
    // and 1 reset once, environment 3 never.
    auto r = batch.reset_all(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Environment error: scripted reset failure");
    EXPECT_EQ(view[0]->resets(), 1u);
    EXPECT_EQ(view[1]->resets(), 1u);
    EXPECT_EQ(view[3]->resets(), 0u);
}

// Large batches run in chunks on the pool; every environment must still match the sequential loop bit
// for bit, terminal observations included.
// One step of `batch` and of `loop` with the same discrete actions, the batch's checked against the loop's;
// returns the number of episodes that ended.
std::size_t expect_step_matches_loop(VecEnv& batch, std::vector<std::unique_ptr<Env>>& loop,
                                     const std::vector<std::uint32_t>& actions) {
    // The loop is stepped first. It holds separate environments, so the order of the two steps
    // does not affect either result.
    const Expected want = loop_step(loop, ActionBatch::discrete(actions));
    auto got = batch.step_all_flat(ActionBatch::discrete(actions));
    if (!got) {
        // ADD_FAILURE records the error without aborting, and returning 0 lets the caller's rounds
        // continue.
        ADD_FAILURE() << got.error().display();
        return 0;
    }
    expect_matches(got.value(), want, 4, true);
    return want.ended.size();
}

// `rounds` such steps with mixed actions; returns the number of episodes that ended.
std::size_t expect_rounds_match_loop(VecEnv& batch, std::vector<std::unique_ptr<Env>>& loop, std::size_t rounds) {
    const std::size_t n = loop.size();
    std::size_t ended = 0;
    for (std::size_t t = 0; t < rounds; ++t) {
        SCOPED_TRACE(t);
        std::vector<std::uint32_t> actions(n);
        // Actions depend only on the round and the index, so the batch and the loop receive
        // identical inputs each round.
        for (std::size_t i = 0; i < n; ++i) actions[i] = mixed_bit(t, i);
        ended += expect_step_matches_loop(batch, loop, actions);
    }
    return ended;
}

TEST(VecEnvThreaded, CartPolesOnThePoolMatchTheLoop) {
    const std::size_t n = 3000;
    VecEnv batch = batch_of(build<CartPole>(n, 11));
    auto loop = build<CartPole>(n, 11);
    // 3000 cart-poles over 150 rounds must end more than 3000 episodes, so terminal observations
    // are compared many times over.
    EXPECT_GT(expect_rounds_match_loop(batch, loop, 150), n);
}

// A cart-pole of another type: a batch that holds one among CartPoles must step it through the interface.
class WrappedCartPole final : public Env {
public:
    explicit WrappedCartPole(std::uint64_t seed) : inner_(seed) {}
    // Every call is forwarded to a CartPole, so this environment behaves exactly like one while
    // its dynamic type differs.
    vesk::Result<StepResult> step(const Action& action) override { return inner_.step(action); }
    vesk::Result<Observation> reset(std::optional<std::uint64_t> seed) override { return inner_.reset(seed); }
    const ActionSpace& action_space() const override { return inner_.action_space(); }
    const ObsSpace& observation_space() const override { return inner_.observation_space(); }
    // render is not forwarded and always returns nothing.
    std::optional<std::string> render() const override { return std::nullopt; }

private:
    CartPole inner_;
};

TEST(VecEnvThreaded, ABatchOfMixedTypesMatchesTheLoop) {
    const std::size_t n = 1000;
    // The odd environment sits first in one run and last in the other.
    for (std::size_t odd : {std::size_t{0}, n - 1}) {
        auto mixed = [&] {
            auto envs = build<CartPole>(n, 3);
            // It takes the same seed as the cart-pole it replaces, so the mixed list steps exactly
            // like an all-CartPole one.
            envs[odd] = std::make_unique<WrappedCartPole>(derive_env_seed(3, odd));
            return envs;
        };
        // mixed is called twice, so the batch and the loop own separate, identical environments.
        VecEnv batch = batch_of(mixed());
        auto loop = mixed();
        expect_rounds_match_loop(batch, loop, 60);
    }
}

TEST(VecEnvThreaded, ContinuousBatchesOnThePoolMatchTheLoop) {
    const std::size_t n = 700;
    VecEnv pendulums = batch_of(build<Pendulum>(n, 5));
    VecEnv pendulums_by_action = batch_of(build<Pendulum>(n, 5));
    auto pendulum_loop = build<Pendulum>(n, 5);
    for (std::size_t t = 0; t < 201; ++t) {
        std::vector<float> torques(n);
        // Torques vary by step and by environment and reach up to 2.5 in magnitude, past the
        // action space's bound of 2.
        for (std::size_t i = 0; i < n; ++i) torques[i] = static_cast<float>(std::sin(0.1 * t + i) * 2.5);
        std::vector<Action> actions;
        for (float u : torques) actions.push_back(Action::continuous({u}));
        const Expected want = loop_step(pendulum_loop, ActionBatch::continuous(torques, n, 1));
        auto got = pendulums.step_all_flat(ActionBatch::continuous(torques, n, 1));
        // pendulums_by_action receives the same torques as one Action per environment and is
        // checked against the same loop.
        auto by_action = pendulums_by_action.step_all(actions);
        ASSERT_TRUE(got && by_action);
        expect_matches(got.value(), want, 3, true);
        expect_matches(by_action.value(), want, 3, false);
        // Every pendulum is cut off on the same step.
        EXPECT_EQ(want.ended.size(), t == 199 ? n : 0u);
    }

    const std::size_t m = 300;
    VecEnv cheetahs = batch_of(build<SimplifiedHalfCheetah>(m, 6));
    auto cheetah_loop = build<SimplifiedHalfCheetah>(m, 6);
    // The cheetah takes rows of 6 action values and gives observations of 17.
    for (std::size_t t = 0; t < 1001; ++t) {
        std::vector<float> rows(m * 6);
        for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<float>(std::cos(0.01 * t + k) * 1.2);
        const Expected want = loop_step(cheetah_loop, ActionBatch::continuous(rows, m, 6));
        auto got = cheetahs.step_all_flat(ActionBatch::continuous(rows, m, 6));
        ASSERT_TRUE(got);
        expect_matches(got.value(), want, 17, true);
    }
}

// The hand-over form gives the plain form's results, and the ended environments of each chunk to the
// caller in index order, on the calling thread, while the batch is in the middle of its step.
TEST(VecEnvThreaded, EndedRowsAreHandedOverInOrderOnTheCallingThread) {
    const std::size_t n = 3000;
    VecEnv batch = batch_of(build<CartPole>(n, 21));
    auto loop = build<CartPole>(n, 21);
    const std::thread::id caller = std::this_thread::get_id();
    std::size_t ended_total = 0;
    for (std::size_t t = 0; t < 60; ++t) {
        std::vector<std::uint32_t> actions(n);
        for (std::size_t i = 0; i < n; ++i) actions[i] = mixed_bit(t, i);
        const Expected want = loop_step(loop, ActionBatch::discrete(actions));
        std::vector<std::size_t> envs;
        std::vector<float> rows;
        bool other_thread = false;
        // The handler receives the ended environments with their terminal rows, 4 values each for
        // a cart-pole.
        auto got = batch.step_all_flat(ActionBatch::discrete(actions), [&](EndedRows ended) {
            // |= runs over every call, so any single call from another thread sets the flag.
            other_thread |= std::this_thread::get_id() != caller;
            ASSERT_EQ(ended.rows.size(), ended.envs.size() * 4);
            envs.insert(envs.end(), ended.envs.begin(), ended.envs.end());
            rows.insert(rows.end(), ended.rows.begin(), ended.rows.end());
        });
        ASSERT_TRUE(got);
        EXPECT_FALSE(other_thread);
        // In this form terminal observations go only to the handler, and the result's list stays
        // empty.
        EXPECT_TRUE(got.value().terminal_obs.envs.empty());
        EXPECT_EQ(vec(got.value().obs_flat), want.obs);
        EXPECT_EQ(vec(got.value().rewards), want.rewards);
        // Concatenating what the handler received must reproduce the loop's ended indices and
        // terminal values in index order.
        EXPECT_EQ(envs, want.ended);
        EXPECT_EQ(rows, want.terminal_values);
        // last_ended reports how many environments ended during the last step, even though their
        // rows went to the handler.
        EXPECT_EQ(batch.last_ended(), want.ended.size());
        ended_total += want.ended.size();
    }
    // More than n/10, that is 300, episodes over 60 rounds make sure the handler had plenty of
    // rows to pass.
    EXPECT_GT(ended_total, n / 10);
}

// Across chunks on the pool: an invalid action in the last chunk stops every chunk, nothing is handed over,
// and the next call behaves as if the failed one had not happened.
TEST(VecEnvThreaded, AnInvalidActionInAnyChunkStepsNoChunk) {
    const std::size_t n = 2000;
    VecEnv batch = batch_of(build<CartPole>(n, 8));
    auto loop = build<CartPole>(n, 8);
    std::vector<std::uint32_t> actions(n, 1);
    // Both bad actions sit in the last indices. 7 at n-3 comes before 5 at n-1, so 7 is reported.
    actions[n - 3] = 7;
    actions[n - 1] = 5;
    std::size_t handed = 0;
    auto r = batch.step_all_flat(ActionBatch::discrete(actions), [&](EndedRows) { ++handed; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid action: Action 7 is out of range for Discrete(2)");
    EXPECT_EQ(handed, 0u);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<const CartPole&>(batch.env(i)).steps(), 0u) << i;
    actions[n - 3] = 0;
    actions[n - 1] = 0;
    // The loop was never stepped, so matching it now shows the failed call changed nothing.
    expect_step_matches_loop(batch, loop, actions);
}

// Once a flat step has succeeded, no episode is left ended and the next step checks the actions alone:
// its refusals must be those of the full check, lowest index first, with nothing stepped.
TEST(VecEnvThreaded, AfterEpisodesEndedAndResetAnInvalidActionStillStepsNoChunk) {
    const std::size_t n = 2000;
    VecEnv batch = batch_of(build<CartPole>(n, 5));
    auto loop = build<CartPole>(n, 5);
    // 40 rounds run first so that some episodes have ended and been reset before the invalid step.
    ASSERT_GT(expect_rounds_match_loop(batch, loop, 40), 0u);
    std::vector<std::uint32_t> steps(n);
    for (std::size_t i = 0; i < n; ++i) steps[i] = static_cast<const CartPole&>(batch.env(i)).steps();
    std::vector<std::uint32_t> actions(n, 1);
    actions[n - 3] = 7;
    // Bad actions sit at 1500, n-3 and n-1. 1500 is the lowest index, so its 9 is reported.
    actions[1500] = 9;
    actions[n - 1] = 5;
    // The failing call is made twice to show that a refused step leaves the batch ready to refuse
    // again the same way.
    for (int round = 0; round < 2; ++round) {
        std::size_t handed = 0;
        auto r = batch.step_all_flat(ActionBatch::discrete(actions), [&](EndedRows) { ++handed; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Invalid action: Action 9 is out of range for Discrete(2)");
        EXPECT_EQ(handed, 0u);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(static_cast<const CartPole&>(batch.env(i)).steps(), steps[i]) << i;
    }
    std::vector<float> wrong_kind(n, 0.5f);
    // n values of width 1 for a discrete environment are refused for their kind.
    auto c = batch.step_all_flat(ActionBatch::continuous(wrong_kind, n, 1));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "Invalid action: CartPole expects a Discrete action");
    for (std::size_t i = 0; i < n; ++i) actions[i] = mixed_bit(99, i);
    // The loop was stepped through the same 40 rounds, so a match here shows none of the refused
    // calls moved anything.
    expect_step_matches_loop(batch, loop, actions);
}

// An exception from the hand-over reaches the caller once every chunk has stepped.
TEST(VecEnvThreaded, AnExceptionFromTheHandOverComesAfterEveryChunkStepped) {
    const std::size_t n = 2000;
    VecEnv batch = batch_of(build<CartPole>(n, 9));
    std::vector<std::uint32_t> actions(n, 0);
    std::size_t calls = 0;
    // The handler throws on its first call, and the exception still reaches the caller.
    EXPECT_THROW((void)batch.step_all_flat(ActionBatch::discrete(actions),
                                           [&](EndedRows) {
                                               ++calls;
                                               throw std::runtime_error("hand-over failed");
                                           }),
                 std::runtime_error);
    // The handler ran exactly once, yet every cart-pole shows one step, so the throw did not stop
    // the chunks from stepping.
    EXPECT_EQ(calls, 1u);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<const CartPole&>(batch.env(i)).steps(), 1u) << i;
}

}  // namespace
