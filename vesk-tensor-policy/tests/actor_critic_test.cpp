// TensorPolicy: the parameter store, initial distributions, act and value against a float64 forward of
// the flat weights, the sampling stream, and the errors of act and value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/rng.hpp"
#include "policy_testing.hpp"
#include "tensor_policy/actor_critic.hpp"

namespace {

using namespace vesk::tensor_policy;
using vesk::nn::TensorView;

// Builds a policy with learning rate 2.5e-4. A failed create throws with the error text, so the
// test fails showing why.
TensorPolicy make(std::size_t obs_dim, std::size_t n_actions, std::size_t hidden, std::uint64_t seed = 42) {
    auto r = TensorPolicy::create(obs_dim, n_actions, hidden, seed, 2.5e-4);
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(r).value();
}

// Draws uniform values in [-2, 2) from a seeded Rng, so the same seed always gives the same
// observations.
std::vector<float> random_obs(std::size_t n, std::uint64_t seed) {
    vesk::Rng rng(seed);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(rng.uniform_f64(-2.0, 2.0));
    return v;
}

TEST(TensorPolicy, StoreNamesShapesAndFlatSize) {
    TensorPolicy p = make(4, 2, 64);
    const char* names[] = {"actor.layer_0.weight",  "actor.layer_0.bias",    "actor.layer_1.weight",
                           "actor.layer_1.bias",    "actor.layer_2.weight",  "actor.layer_2.bias",
                           "critic.layer_0.weight", "critic.layer_0.bias",   "critic.layer_1.weight",
                           "critic.layer_1.bias",   "critic.layer_2.weight", "critic.layer_2.bias"};
    // Weight shapes are (out, in): the actor ends with 2 actions, the critic with 1 value.
    const std::vector<std::vector<std::uint64_t>> shapes = {{64, 4}, {64}, {64, 64}, {64}, {2, 64}, {2},
                                                            {64, 4}, {64}, {64, 64}, {64}, {1, 64}, {1}};
    ASSERT_EQ(p.parameters().size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(p.parameters()[i].name, names[i]);
        EXPECT_EQ(p.parameters()[i].shape, shapes[i]);
    }
    // With obs 4, actions 2 and hidden 8: the actor has 8·4+8 + 8·8+8 + 2·8+2 = 130 values, and
    // the critic 40 + 72 + 8+1 = 121, for 251 in total.
    EXPECT_EQ(make(4, 2, 8).flat_size(), 251u);
    EXPECT_EQ(p.optimizer().steps(), 0u);
    EXPECT_EQ(p.learning_rate(), 2.5e-4);
}

TEST(TensorPolicy, ZeroSizesAreRefused) {
    for (auto [o, a, h] : {std::array<std::size_t, 3>{0, 2, 64}, {4, 0, 64}, {4, 2, 0}}) {
        auto r = TensorPolicy::create(o, a, h, 1, 1e-3);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), vesk::nn::NetError::Kind::Backend);
        EXPECT_NE(r.error().display().find("must be at least 1"), std::string::npos);
    }
    // A hidden width of 2^33 must also be refused; which error it gives is not checked.
    EXPECT_FALSE(TensorPolicy::create(4, 2, std::size_t{1} << 33, 1, 1e-3));
}

TEST(TensorPolicy, InitialValuesFollowTheFanInRules) {
    // Weights normal(0, sqrt(2)/sqrt(fan_in)), biases uniform within +-1/sqrt(fan_in); loose bounds.
    const std::size_t obs_dim = 4, hidden = 256;
    TensorPolicy p = make(obs_dim, 3, hidden);
    std::vector<float> flat = p.flatten();
    std::size_t at = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        const ParamInfo& info = p.parameters()[i];
        std::vector<double> v(flat.begin() + at, flat.begin() + at + info.size);
        at += info.size;
        // Indices 0, 1 and 6, 7 are the first layer of each network, whose fan-in is obs_dim.
        // Every later layer takes hidden inputs.
        double fan_in = static_cast<double>(i % 6 < 2 ? obs_dim : hidden);
        double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
        double var = 0;
        for (double x : v) var += (x - mean) * (x - mean);
        double sd = std::sqrt(var / v.size());
        SCOPED_TRACE(info.name);
        if (i % 2 == 0) {
            double want = std::sqrt(2.0 / fan_in);
            // Only tensors of at least 256 values get the statistical checks. With hidden 256 this
            // skips the 3 output biases of the actor and the single bias of the critic, whose
            // sample statistics would be too noisy.
            if (v.size() >= 256) {
                EXPECT_NEAR(sd, want, 0.2 * want);
                // The mean may stray up to six standard errors, sd/sqrt(n), from 0.
                EXPECT_NEAR(mean, 0.0, 6 * want / std::sqrt(v.size()));
            }
            double worst = 0;
            for (double x : v) worst = std::max(worst, std::fabs(x));
            EXPECT_LT(worst, 7 * want);
        } else {
            double bound = 1.0 / std::sqrt(fan_in);
            for (double x : v) EXPECT_LE(std::fabs(x), bound);
            if (v.size() >= 256) {
                // A uniform value on [-b, b) has standard deviation b/sqrt(3). For fan_in 256, b
                // is 1/16, so about 0.036.
                EXPECT_NEAR(sd, bound / std::sqrt(3.0), 0.25 * bound / std::sqrt(3.0));
                EXPECT_NEAR(mean, 0.0, 6 * bound / std::sqrt(3.0 * v.size()));
            }
        }
    }
    // Unseeded: the same arguments give other values.
    EXPECT_NE(make(obs_dim, 3, hidden).flatten(), flat);
}

TEST(TensorPolicy, ActAndValueMatchAFloat64ForwardOfTheFlatWeights) {
    const std::size_t obs_dim = 5, n_actions = 3, hidden = 16, rows = 300;
    TensorPolicy p = make(obs_dim, n_actions, hidden);
    std::vector<float> flat = p.flatten();
    std::vector<float> obs = random_obs(rows * obs_dim, 3);
    std::array<std::uint64_t, 2> shape{rows, obs_dim};
    auto acted = p.act(TensorView(obs, shape));
    auto valued = p.value(TensorView(obs, shape));
    ASSERT_TRUE(acted);
    ASSERT_TRUE(valued);
    // The sampling stream is replayed from the same seed, 42, that make gave the policy.
    vesk::Rng stream(42);
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t at = 0;
        std::vector<double> logits =
            test_support::flat_forward(flat, at, obs.data() + i * obs_dim, obs_dim, hidden, n_actions);
        std::vector<double> value = test_support::flat_forward(flat, at, obs.data() + i * obs_dim, obs_dim, hidden, 1);
        EXPECT_NEAR(valued.value()[i], value[0], 1e-5);
        // The log-softmax subtracts the largest logit m before exponentiating, so large logits
        // cannot overflow.
        double m = *std::max_element(logits.begin(), logits.end()), s = 0;
        for (double z : logits) s += std::exp(z - m);
        auto a = static_cast<std::size_t>(acted.value().actions[i]);
        ASSERT_LT(a, n_actions);
        EXPECT_EQ(acted.value().actions[i], static_cast<float>(a));
        EXPECT_NEAR(acted.value().log_probs[i], logits[a] - m - std::log(s), 1e-5);
        // The draw is the categorical inverse CDF at u = (w >> 8) 2^-24 of the next word.
        double u = static_cast<double>(stream.next_u32() >> 8) * 0x1p-24, c = 0;
        // The default is the last action, which covers a u that rounding leaves at or above the
        // final cumulative sum.
        std::size_t want = n_actions - 1;
        for (std::size_t j = 0; j < n_actions; ++j) {
            c += std::exp(logits[j] - m) / s;
            if (u < c - 1e-5) {
                want = j;
                break;
            }
            // When u lies within 1e-5 of a cumulative boundary, float32 and float64 may disagree,
            // so the policy's own choice is accepted.
            if (u < c + 1e-5) {
                want = a;
                break;
            }  // too close to call in float64
        }
        EXPECT_EQ(a, want) << i;
    }
}

TEST(TensorPolicy, SamplingStreamIsSeededAndOneWordPerRow) {
    const std::size_t obs_dim = 4;
    TensorPolicy a = make(obs_dim, 2, 8, 7), b = make(obs_dim, 2, 8, 7), c = make(obs_dim, 2, 8, 7);
    // Equal seeds do not give equal initial weights, so b and c load a's weights. That leaves only
    // the sampling stream to compare.
    ASSERT_TRUE(b.load(a.flatten()));
    ASSERT_TRUE(c.load(a.flatten()));
    std::vector<float> obs = random_obs(5 * obs_dim, 9);
    std::array<std::uint64_t, 2> s5{5, obs_dim}, s3{3, obs_dim}, s2{2, obs_dim}, s0{0, obs_dim};
    auto whole = a.act(TensorView(obs, s5)).value();
    // An empty batch draws nothing; 3 rows then 2 rows draw what 5 rows draw.
    EXPECT_TRUE(b.act(TensorView(std::span<const float>(), s0)).value().actions.empty());
    auto first = b.act(TensorView(std::span<const float>(obs).first(3 * obs_dim), s3)).value();
    auto second = b.act(TensorView(std::span<const float>(obs).subspan(3 * obs_dim), s2)).value();
    first.actions.insert(first.actions.end(), second.actions.begin(), second.actions.end());
    first.log_probs.insert(first.log_probs.end(), second.log_probs.begin(), second.log_probs.end());
    EXPECT_EQ(first.actions, whole.actions);
    EXPECT_EQ(first.log_probs, whole.log_probs);
    // value never draws.
    ASSERT_TRUE(c.value(TensorView(obs, s5)));
    EXPECT_EQ(c.act(TensorView(obs, s5)).value().actions, whole.actions);

    // All-zero weights: every row uniform, action = (u >= 0.5), log-probability -ln 2.
    TensorPolicy z = make(obs_dim, 2, 8, 99);
    ASSERT_TRUE(z.load(std::vector<float>(z.flat_size(), 0.0f)));
    std::vector<float> many = random_obs(200 * obs_dim, 1);
    std::array<std::uint64_t, 2> s200{200, obs_dim};
    auto out = z.act(TensorView(many, s200)).value();
    vesk::Rng stream(99);
    for (std::size_t i = 0; i < 200; ++i) {
        float u = static_cast<float>(stream.next_u32() >> 8) * 0x1p-24f;
        EXPECT_EQ(out.actions[i], u < 0.5f ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(out.log_probs[i], -std::log(2.0f));
    }
}

TEST(TensorPolicy, LargeBatchesOnThePoolGiveTheBitsOfSmallOnes) {
    // 77 rows in one call run in chunks on the pool; in calls of 7 rows they stay on this thread.
    const std::size_t obs_dim = 4, rows = 77, step = 7;
    TensorPolicy a = make(obs_dim, 3, 16, 5), b = make(obs_dim, 3, 16, 5);
    ASSERT_TRUE(b.load(a.flatten()));
    std::vector<float> obs = random_obs(rows * obs_dim, 11);
    std::array<std::uint64_t, 2> whole_shape{rows, obs_dim}, part_shape{step, obs_dim};
    auto acted = a.act(TensorView(obs, whole_shape)).value();
    auto valued = a.value(TensorView(obs, whole_shape)).value();
    for (std::size_t r0 = 0; r0 < rows; r0 += step) {
        TensorView part(std::span<const float>(obs).subspan(r0 * obs_dim, step * obs_dim), part_shape);
        auto small = b.act(part).value();
        auto values = b.value(part).value();
        for (std::size_t i = 0; i < step; ++i) {
            EXPECT_EQ(small.actions[i], acted.actions[r0 + i]) << r0 + i;
            EXPECT_EQ(small.log_probs[i], acted.log_probs[r0 + i]) << r0 + i;
            EXPECT_EQ(values[i], valued[r0 + i]) << r0 + i;
        }
    }
}

TEST(TensorPolicy, ActAndValueInOnePassGivesValueThenAct) {
    // 5 rows stay on this thread, 77 run in chunks on the pool; either way value() then act() on a policy
    // with the same weights and seed gives the same bits and draws the same words.
    for (std::size_t rows : {5u, 77u}) {
        SCOPED_TRACE(rows);
        const std::size_t obs_dim = 4;
        TensorPolicy fused = make(obs_dim, 3, 16, 9), separate = make(obs_dim, 3, 16, 9);
        ASSERT_TRUE(separate.load(fused.flatten()));
        std::vector<float> obs = random_obs(rows * obs_dim, 12);
        std::array<std::uint64_t, 2> shape{rows, obs_dim};
        // Two calls check that the fused and separate streams stay in step across calls, not only
        // on the first.
        for (int call = 0; call < 2; ++call) {
            auto both = fused.act_and_value(TensorView(obs, shape)).value();
            auto values = separate.value(TensorView(obs, shape)).value();
            auto acted = separate.act(TensorView(obs, shape)).value();
            EXPECT_EQ(both.values, values);
            EXPECT_EQ(both.act.actions, acted.actions);
            EXPECT_EQ(both.act.log_probs, acted.log_probs);
        }
    }
    // A failing call draws nothing.
    TensorPolicy p = make(4, 2, 8, 5), fresh = make(4, 2, 8, 5);
    ASSERT_TRUE(fresh.load(p.flatten()));
    std::vector<float> twelve(12, 0.5f);
    std::array<std::uint64_t, 1> flat{12};
    std::array<std::uint64_t, 2> s34{3, 4};
    auto failed = p.act_and_value(TensorView(twelve, flat));
    ASSERT_FALSE(failed);
    // Rejecting a one-dimensional [12] must consume no word: p's next act matches fresh's first
    // act.
    EXPECT_EQ(failed.error().display(), "Shape mismatch: expected 2D [batch, obs_dim], got [12]");
    EXPECT_EQ(p.act_and_value(TensorView(twelve, s34)).value().act.actions,
              fresh.act(TensorView(twelve, s34)).value().actions);
}

TEST(TensorPolicy, ActAndValueErrorsDrawNothing) {
    TensorPolicy p = make(4, 2, 8, 5), fresh = make(4, 2, 8, 5);
    ASSERT_TRUE(fresh.load(p.flatten()));
    std::vector<float> twelve(12, 0.5f), ten(10, 0.5f), fifteen(15, 0.5f);
    std::array<std::uint64_t, 1> flat{12};
    std::array<std::uint64_t, 2> s33{3, 3}, s35{3, 5}, s34{3, 4};
    struct Case {
        TensorView obs;
        const char* message;
    };
    // Three failures are tested. A one-dimensional shape fails first. Next, 10 values for [3, 3]
    // fail check_filled. Finally, obs_dim 5 against a first layer built for 4 fails in matmul,
    // where the right-hand side is [4, 8].
    const Case cases[] = {
        {TensorView(twelve, flat), "Shape mismatch: expected 2D [batch, obs_dim], got [12]"},
        {TensorView(ten, s33),
         "Backend error: Shape mismatch, got buffer of size 10 which is compatible with shape [3, 3]"},
        {TensorView(fifteen, s35), "Backend error: shape mismatch in matmul, lhs: [3, 5], rhs: [4, 8]"},
    };
    for (const Case& c : cases) {
        auto a = p.act(c.obs);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().display(), c.message);
        auto v = p.value(c.obs);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().display(), c.message);
    }
    // After six failed calls, p's first successful act still matches fresh's, so no failure
    // consumed a word.
    EXPECT_EQ(p.act(TensorView(twelve, s34)).value().actions, fresh.act(TensorView(twelve, s34)).value().actions);
}

TEST(TensorPolicy, LearningRateSetting) {
    TensorPolicy p = make(4, 2, 8);
    // The float 0.1 widened to double is 0.10000000149011612. Both the policy and its optimizer
    // keep that double exactly, with no rounding back to 0.1.
    p.set_learning_rate(static_cast<double>(0.1f));
    EXPECT_EQ(p.learning_rate(), 0.10000000149011612);
    EXPECT_EQ(p.optimizer().lr(), 0.10000000149011612);
}

}  // namespace
