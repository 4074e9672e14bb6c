// GraphPolicy::ppo_step: Adam over the objective's gradients (upper-bound-first clamps) against a float64
// reference, the signed action index, and checks that change nothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "common/rng.hpp"
#include "graph_policy/actor_critic.hpp"
#include "graph_policy/convert.hpp"

namespace {

using namespace vesk::graph_policy;
using vesk::nn::PpoConfig;
using vesk::nn::TensorView;
// The NaN and infinity constants feed action_index and the failure cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A random PPO batch. obs holds rows × obs_dim values; every other vector holds one value per row.
// Actions are integer indices below n_actions, stored as floats.
struct Batch {
    std::size_t rows;
    std::vector<float> obs, actions, old_log_probs, advantages, returns, old_values;
    std::array<std::uint64_t, 2> shape;

    Batch(std::size_t rows_, std::size_t obs_dim, std::size_t n_actions, std::uint64_t seed)
        : rows(rows_), shape{rows_, obs_dim} {
        vesk::Rng rng(seed);
        for (std::size_t i = 0; i < rows * obs_dim; ++i) obs.push_back(static_cast<float>(rng.uniform_f64(-2, 2)));
        for (std::size_t i = 0; i < rows; ++i) {
            actions.push_back(static_cast<float>(rng.below(n_actions)));
            old_log_probs.push_back(static_cast<float>(rng.uniform_f64(-1.5, -0.2)));
            advantages.push_back(static_cast<float>(rng.uniform_f64(-1, 1)));
            returns.push_back(static_cast<float>(rng.uniform_f64(-1, 1)));
            old_values.push_back(static_cast<float>(rng.uniform_f64(-1, 1)));
        }
    }
    // Runs ppo_step on this batch, with default PpoConfig settings unless a config is given.
    auto step(GraphPolicy& p, const PpoConfig& c = {}) const {
        return p.ppo_step(TensorView(obs, shape), actions, old_log_probs, advantages, returns, old_values, c);
    }
};

// Observation width 4, hidden 8 and sampling seed 1; only the learning rate and action count vary.
GraphPolicy make(double lr = 2.5e-4, std::size_t n_actions = 2) {
    return std::move(GraphPolicy::create(4, n_actions, 8, lr, 1)).value();
}

// Per layer the weight then the bias, actor then critic. The Adam reference below concatenates
// g.actor and g.critic in this same order.
std::vector<float> params(const GraphPolicy& p) {
    std::vector<float> out;
    for (const GraphMlp* m : {&p.actor(), &p.critic()})
        for (std::size_t l = 0; l < m->net().num_layers(); ++l) {
            const auto& d = m->net().layer(l);
            out.insert(out.end(), d.weight().begin(), d.weight().end());
            out.insert(out.end(), d.bias().begin(), d.bias().end());
        }
    return out;
}

// Reference Adam uses beta1 0.9, beta2 0.999 and epsilon 1e-5 added after the square root, with
// bias correction. At t = 1 the step is g/(|g| + 1e-5), roughly the sign of g, so each parameter
// moves by about lr = 0.003.
TEST(GraphPpoStep, ThreeStepsFollowAdamOverTheObjectiveGradients) {
    const float lr = 3e-3f;
    GraphPolicy p = make(lr, 3);
    Batch b(50, 4, 3, 2);
    // Before any step, Adam holds no state for a parameter id.
    EXPECT_EQ(p.optimizer().state(p.actor().parameter_id(0)), nullptr);
    std::vector<double> theta, m, v;
    for (int t = 1; t <= 3; ++t) {
        std::vector<std::size_t> index;
        for (float a : b.actions) index.push_back(static_cast<std::size_t>(a));
        if (t == 1) {
            // The step materialises the parameters; read them through a value call first.
            std::array<std::uint64_t, 2> s{1, 4};
            (void)p.value(TensorView(std::span<const float>(b.obs).first(4), s));
            // theta is the materialised starting point that the reference updates in step with the
            // policy.
            for (float x : params(p)) theta.push_back(x);
            m.assign(theta.size(), 0.0);
            v.assign(theta.size(), 0.0);
        }
        vesk::nn::PpoBatch pb{b.obs, b.rows, index, b.old_log_probs, b.advantages, b.returns, b.old_values};
        vesk::nn::PpoGradients g;
        // The expected stats and gradients come from the networks as they stand before this step,
        // with upper-bound-first clamps.
        auto want =
            vesk::nn::ppo_objective(p.actor().net(), p.critic().net(), pb, {}, vesk::nn::ClampOrder::UpperFirst, g);
        std::vector<float> grad = g.actor;
        grad.insert(grad.end(), g.critic.begin(), g.critic.end());
        auto stats = b.step(p);
        ASSERT_TRUE(stats);
        // The statistics must match exactly, not just closely.
        EXPECT_EQ(stats.value(), want);
        std::vector<float> now = params(p);
        for (std::size_t i = 0; i < theta.size(); ++i) {
            m[i] = 0.9 * m[i] + 0.1 * grad[i];
            v[i] = 0.999 * v[i] + 0.001 * grad[i] * grad[i];
            double step = (m[i] / (1 - std::pow(0.9, t))) / (std::sqrt(v[i] / (1 - std::pow(0.999, t))) + 1e-5);
            theta[i] = theta[i] - static_cast<double>(lr) * step;
            ASSERT_NEAR(now[i], theta[i], 1e-6) << "step " << t << " parameter " << i;
        }
        // After step t, every parameter of both networks has Adam step count t.
        for (const GraphMlp* net : {&p.actor(), &p.critic()})
            for (std::size_t i = 0; i < net->parameter_count(); ++i)
                EXPECT_EQ(p.optimizer().state(net->parameter_id(i))->t, static_cast<std::uint64_t>(t));
    }
}

// Truncation goes toward zero, so -0.5 gives 0 but -1.0 stays -1, which ppo_step can then refuse
// as out of range.
TEST(GraphPpoStep, SignedActionIndex) {
    EXPECT_EQ(action_index(1.9f), 1);
    EXPECT_EQ(action_index(-0.5f), 0);
    EXPECT_EQ(action_index(kNaN), 0);
    EXPECT_EQ(action_index(-1.0f), -1);
    EXPECT_EQ(action_index(3e9f), 2147483647);
    EXPECT_EQ(action_index(-3e9f), -2147483648LL);
    EXPECT_EQ(action_index(kInf), 2147483647);
}

// Each case spoils a copy of a batch that succeeds. The failing step must leave every parameter
// and Adam's step count as they were.
TEST(GraphPpoStep, FailuresChangeNothing) {
    GraphPolicy p = make();
    Batch good(3, 4, 2, 4);
    ASSERT_TRUE(good.step(p));  // the optimiser state exists now
    const std::vector<float> before = params(p);
    const auto state_t = p.optimizer().state(p.actor().parameter_id(0))->t;
    struct Case {
        const char* what;
        void (*spoil)(Batch&);
        const char* message;
    };
    const Case cases[] = {
        {"obs count",
         [](Batch& b) {
             // Ten values cannot fill [3, 3], which needs 9; this count is checked before the row
             // width.
             b.obs.resize(10);
             b.shape = {3, 3};
         },
         "Shape mismatch: expected observations filling [3, 3], got 10 values"},
        {"obs width",
         [](Batch& b) {
             // Fifteen values do fill [3, 5], so this fails on the width of 5 against 4.
             b.obs.resize(15);
             b.shape = {3, 5};
         },
         "Shape mismatch: expected observation rows of 4 values, got rows of 5"},
        {"actions", [](Batch& b) { b.actions.pop_back(); }, "Shape mismatch: expected 3 values in actions, got 2"},
        {"old_log_probs", [](Batch& b) { b.old_log_probs.pop_back(); },
         "Shape mismatch: expected 3 values in old_log_probs, got 2"},
        {"advantages", [](Batch& b) { b.advantages.clear(); },
         "Shape mismatch: expected 3 values in advantages, got 0"},
        {"returns", [](Batch& b) { b.returns.push_back(1); }, "Shape mismatch: expected 3 values in returns, got 4"},
        {"old_values", [](Batch& b) { b.old_values.pop_back(); },
         "Shape mismatch: expected 3 values in old_values, got 2"},
        {"negative action", [](Batch& b) { b.actions[0] = -1.0f; },
         "Backend error: action index -1 out of range for 2 actions"},
        {"action n_actions", [](Batch& b) { b.actions[2] = 2.0f; },
         "Backend error: action index 2 out of range for 2 actions"},
        {"infinite action", [](Batch& b) { b.actions[1] = kInf; },
         "Backend error: action index 2147483647 out of range for 2 actions"},
        {"empty batch", [](Batch& b) { b = Batch(0, 4, 2, 1); },
         "Backend error: empty batch: a PPO step needs at least one observation row"},
    };
    // b starts as a copy of good, so each case differs from a valid batch in one way only.
    for (const Case& c : cases) {
        Batch b = good;
        c.spoil(b);
        auto r = b.step(p);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.message) << c.what;
        EXPECT_EQ(params(p), before) << c.what;
        EXPECT_EQ(p.optimizer().state(p.actor().parameter_id(0))->t, state_t) << c.what;
    }
    // 1.9, -0.5 and NaN select 1, 0, 0; without clip_vloss old_values is never read.
    Batch odd = good;
    odd.actions = {1.9f, -0.5f, kNaN};
    // A one-value old_values passes with three rows, so with clip_vloss off its length is not
    // checked either.
    odd.old_values = {kNaN};
    PpoConfig no_clip;
    no_clip.clip_vloss = false;
    EXPECT_TRUE(odd.step(p, no_clip));
}

// At learning rate 0 Adam's update is zero, so parameters stay put. The rate is read at each step,
// so set_learning_rate changes the very next step.
TEST(GraphPpoStep, FirstStepMaterialisesAndTheLearningRateIsRead) {
    GraphPolicy p = make(0.0);
    Batch b(8, 4, 2, 5);
    ASSERT_TRUE(b.step(p));
    for (const GraphMlp* m : {&p.actor(), &p.critic()})
        for (std::size_t i = 0; i < m->parameter_count(); ++i) EXPECT_TRUE(m->materialised(i));
    std::vector<float> before = params(p);
    ASSERT_TRUE(b.step(p));
    EXPECT_EQ(params(p), before);  // lr 0: no change
    p.set_learning_rate(0.01f);
    ASSERT_TRUE(b.step(p));
    EXPECT_NE(params(p), before);
}

}  // namespace
