// TensorPolicy::ppo_step: AdamW over the objective's gradients against a float64 reference, the checks
// and their texts in order, and that a failing step changes nothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "common/rng.hpp"
#include "tensor_policy/actor_critic.hpp"
#include "tensor_policy/convert.hpp"

namespace {

using namespace vesk::tensor_policy;
using vesk::nn::PpoConfig;
using vesk::nn::TensorView;
// As an action it must select index 0; as an old value or max_grad_norm it must leave a step
// unchanged.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One PPO batch: every per-row vector holds `rows` entries and `obs` holds rows × obs_dim values.
// `shape` is stored apart from `obs` so a test can make the two disagree.
struct Batch {
    std::size_t rows, obs_dim;
    std::vector<float> obs, actions, old_log_probs, advantages, returns, old_values;
    std::array<std::uint64_t, 2> shape;

    // The same seed gives the same batch. Actions are drawn below n_actions as whole numbers, so
    // they convert to valid indices.
    Batch(std::size_t rows_, std::size_t obs_dim_, std::size_t n_actions, std::uint64_t seed)
        : rows(rows_), obs_dim(obs_dim_), shape{rows_, obs_dim_} {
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
    // Built from `obs` and `shape` on each call, so a batch spoiled after construction reaches
    // ppo_step as it is.
    TensorView view() const { return TensorView(obs, shape); }
    auto step(TensorPolicy& p, const PpoConfig& c = {}) const {
        return p.ppo_step(view(), actions, old_log_probs, advantages, returns, old_values, c);
    }
};

// value() unwraps creation, so a failed create ends the test at that point.
TensorPolicy make(std::size_t obs_dim = 4, std::size_t n_actions = 2, std::size_t hidden = 8, double lr = 2.5e-4) {
    return std::move(TensorPolicy::create(obs_dim, n_actions, hidden, 1, lr)).value();
}

// Engine-layout parameters of both networks, per layer weight then bias.
std::vector<float> engine_params(const TensorPolicy& p) {
    // The order is actor then critic, each layer's weight then its bias. The test below compares
    // index by index against g.actor followed by g.critic, so both must list parameters in this
    // order.
    std::vector<float> out;
    for (const vesk::nn::Mlp* m : {&p.actor(), &p.critic()})
        for (std::size_t l = 0; l < m->num_layers(); ++l) {
            out.insert(out.end(), m->layer(l).weight().begin(), m->layer(l).weight().end());
            out.insert(out.end(), m->layer(l).bias().begin(), m->layer(l).bias().end());
        }
    return out;
}

// The reference uses AdamW with beta1 0.9, beta2 0.999, eps 1e-8 and decoupled weight decay 0.01,
// all kept in float64.
TEST(TensorPpoStep, ThreeStepsFollowAdamWOverTheObjectiveGradients) {
    const double lr = 3e-3;
    TensorPolicy p = make(4, 3, 8, lr);
    Batch b(50, 4, 3, 2);
    std::vector<double> theta, m, v;
    for (float x : engine_params(p)) theta.push_back(x);
    m.assign(theta.size(), 0.0);
    v.assign(theta.size(), 0.0);
    for (int t = 1; t <= 3; ++t) {
        // The gradients and statistics of the objective under the parameters before this step.
        std::vector<std::size_t> index;
        // A plain cast works here because Batch draws whole actions below n_actions.
        for (float a : b.actions) index.push_back(static_cast<std::size_t>(a));
        vesk::nn::PpoBatch pb{b.obs, b.rows, index, b.old_log_probs, b.advantages, b.returns, b.old_values};
        vesk::nn::PpoGradients g;
        // Evaluated before b.step, so gradients and statistics belong to the parameters this step
        // starts from.
        auto want_stats = vesk::nn::ppo_objective(p.actor(), p.critic(), pb, {}, vesk::nn::ClampOrder::LowerFirst, g);
        std::vector<float> grad = g.actor;
        grad.insert(grad.end(), g.critic.begin(), g.critic.end());

        auto stats = b.step(p);
        ASSERT_TRUE(stats);
        // Statistics must match exactly, not merely within a tolerance.
        EXPECT_EQ(stats.value(), want_stats);
        std::vector<float> now = engine_params(p);
        for (std::size_t i = 0; i < theta.size(); ++i) {
            m[i] = 0.9 * m[i] + 0.1 * grad[i];
            v[i] = 0.999 * v[i] + 0.001 * grad[i] * grad[i];
            // At t = 1, m = 0.1g and v = 0.001g². The bias corrections give m̂ = g and v̂ = g², so
            // the step is g/(|g|+1e-8), about ±1, and each parameter first moves by about lr =
            // 3e-3.
            double step = (m[i] / (1 - std::pow(0.9, t))) / (std::sqrt(v[i] / (1 - std::pow(0.999, t))) + 1e-8);
            theta[i] = theta[i] * (1 - lr * 0.01) - lr * step;
            ASSERT_NEAR(now[i], theta[i], 1e-6) << "step " << t << " parameter " << i;
        }
        EXPECT_EQ(p.optimizer().steps(), static_cast<std::uint64_t>(t));
    }
    // The store's (out, in) view follows the updated weights.
    std::vector<float> flat = p.flatten();
    // Flat index 1 is output 0, input 1 in (out, in) order. Engine index 1*8+0 is row 1, column 0
    // of an (in, out) layout with hidden 8: the same weight.
    EXPECT_EQ(flat[1], p.actor().layer(0).weight()[1 * 8 + 0]);
}

TEST(TensorPpoStep, ActionIndexConversion) {
    // Truncates toward zero. Negatives and NaN give 0, and values past the 32-bit range saturate
    // at 4294967295.
    EXPECT_EQ(action_index(1.9f), 1u);
    EXPECT_EQ(action_index(0.99f), 0u);
    EXPECT_EQ(action_index(-0.5f), 0u);
    EXPECT_EQ(action_index(-3.0f), 0u);
    EXPECT_EQ(action_index(kNaN), 0u);
    EXPECT_EQ(action_index(0.0f), 0u);
    EXPECT_EQ(action_index(2.7f), 2u);
    EXPECT_EQ(action_index(5e9f), 4294967295u);
    // 4294967040 is exactly representable as a float, so it converts unchanged.
    EXPECT_EQ(action_index(4294967040.0f), 4294967040u);

    // 1.9, -3.0 and NaN select 1, 0 and 0: the same step as with those indices.
    TensorPolicy p = make(), q = make();
    ASSERT_TRUE(q.load(p.flatten()));
    Batch b(3, 4, 2, 3);
    b.actions = {1.9f, -3.0f, kNaN};
    Batch c = b;
    c.actions = {1.0f, 0.0f, 0.0f};
    EXPECT_EQ(b.step(p).value(), c.step(q).value());
    EXPECT_EQ(p.flatten(), q.flatten());
}

// Each case spoils a fresh copy of `good`. Most cases also break a field checked later, such as
// clearing old_log_probs or returns, so the message shows which check comes first.
TEST(TensorPpoStep, FailuresReportInOrderAndChangeNothing) {
    TensorPolicy p = make();
    const std::vector<float> before = p.flatten();
    Batch good(3, 4, 2, 4);
    struct Case {
        const char* what;
        void (*spoil)(Batch&);
        const char* message;
    };
    const Case cases[] = {
        {"obs of 10 values for obs_dim 3",
         [](Batch& b) {
             b.obs.resize(10);
             b.shape = {3, 3};
         },
         "Backend error: Shape mismatch, got buffer of size 10 which is compatible with shape [3, 3]"},
        {"obs width",
         [](Batch& b) {
             // The buffer now fits its shape, so the mismatch first appears in the matmul against
             // the 4 × 8 first layer.
             b.obs.resize(15);
             b.shape = {3, 5};
         },
         "Backend error: shape mismatch in matmul, lhs: [3, 5], rhs: [4, 8]"},
        {"actions",
         [](Batch& b) {
             b.actions.pop_back();
             b.old_log_probs.clear();
         },
         "Backend error: shape mismatch in gather, lhs: [3, 2], rhs: [2, 1]"},
        {"action index",
         [](Batch& b) {
             // Index 2 is out of range for 2 actions.
             b.actions[1] = 2.0f;
             b.old_log_probs.clear();
         },
         "Backend error: gather invalid index 2 with dim size 2"},
        {"old_log_probs",
         [](Batch& b) {
             b.old_log_probs.pop_back();
             b.advantages.clear();
         },
         "Backend error: shape mismatch in sub, lhs: [3], rhs: [2]"},
        {"advantages",
         [](Batch& b) {
             b.advantages.push_back(0.0f);
             b.returns.clear();
         },
         "Backend error: shape mismatch in mul, lhs: [4], rhs: [3]"},
        {"old_values",
         [](Batch& b) {
             b.old_values.clear();
             b.returns.clear();
         },
         "Backend error: shape mismatch in sub, lhs: [3], rhs: [0]"},
        {"returns", [](Batch& b) { b.returns.pop_back(); }, "Backend error: shape mismatch in sub, lhs: [3], rhs: [2]"},
        {"empty batch", [](Batch& b) { b = Batch(0, 4, 2, 1); },
         "Backend error: empty batch: a PPO step needs at least one observation row"},
    };
    for (const Case& c : cases) {
        Batch b = good;
        c.spoil(b);
        auto r = b.step(p);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.message) << c.what;
        // A refused step leaves both the weights and the optimizer's step count untouched.
        EXPECT_EQ(p.flatten(), before) << c.what;
        EXPECT_EQ(p.optimizer().steps(), 0u) << c.what;
    }
    // Without clip_vloss old_values plays no part: any length and values.
    TensorPolicy q = make();
    ASSERT_TRUE(q.load(before));
    PpoConfig no_clip;
    no_clip.clip_vloss = false;
    Batch odd = good;
    // A single NaN value, of a length and content that would fail with clipping on.
    odd.old_values = {kNaN};
    auto a = good.step(p, no_clip), b = odd.step(q, no_clip);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a.value(), b.value());
    EXPECT_EQ(p.flatten(), q.flatten());
}

TEST(TensorPpoStep, SecondCallSeesTheFirstUpdateAndMaxGradNormIsIgnored) {
    TensorPolicy p = make(), q = make();
    ASSERT_TRUE(q.load(p.flatten()));
    Batch b(20, 4, 2, 6);
    PpoConfig nan_norm;
    // If max_grad_norm took part, a NaN norm would alter the step. Equal results show it has no
    // effect.
    nan_norm.max_grad_norm = kNaN;
    auto first = b.step(p).value();
    EXPECT_EQ(b.step(q, nan_norm).value(), first);
    // This reuses p after its first update, so the first statistic must differ from the first
    // call's.
    auto second = b.step(p).value();
    EXPECT_NE(second[0].second, first[0].second);
    ASSERT_TRUE(b.step(q));
    // q takes the same two steps, one with the NaN norm and one without, so its weights match p's.
    EXPECT_EQ(p.flatten(), q.flatten());
}

}  // namespace
