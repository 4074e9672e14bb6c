// GraphPolicy: lazy initial values and their distribution, parameter ids, act and value against a float64
// forward, the sampling stream, the broken-invariant panics of act and value, and the flat weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "common/rng.hpp"
#include "graph_policy/actor_critic.hpp"
#include "panic_message.hpp"

namespace {

using namespace vesk::graph_policy;
using vesk::nn::TensorView;

// No init_seed is passed, so every parameter stays undrawn until the first act, value, flatten or
// step. The seed only keys the sampling generator.
GraphPolicy make(std::size_t obs_dim, std::size_t n_actions, std::size_t hidden, std::uint64_t seed = 42) {
    return std::move(GraphPolicy::create(obs_dim, n_actions, hidden, 2.5e-4, seed)).value();
}

// The same seed repeats the same inputs. Each value is drawn as a double between -2 and 2 and
// narrowed to float.
std::vector<float> random_obs(std::size_t n, std::uint64_t seed) {
    vesk::Rng rng(seed);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(rng.uniform_f64(-2.0, 2.0));
    return v;
}

// A double-precision reference over the stored float parameters. The index k * out + n reads the
// input-major [in][out] weight layout. Every layer but the last gets tanh, the activation this
// reference assumes the policy networks use.
std::vector<double> forward64(const vesk::nn::Mlp& net, const float* x) {
    std::vector<double> in(x, x + net.input_width());
    for (std::size_t l = 0; l < net.num_layers(); ++l) {
        const auto& d = net.layer(l);
        std::vector<double> y(d.out());
        for (std::size_t n = 0; n < d.out(); ++n) {
            double acc = d.bias()[n];
            for (std::size_t k = 0; k < d.in(); ++k) acc += in[k] * d.weight()[k * d.out() + n];  // [in][out]
            y[n] = l + 1 < net.num_layers() ? std::tanh(acc) : acc;
        }
        in = y;
    }
    return in;
}

TEST(GraphPolicy, ZeroSizesAreRefusedAndTheLearningRateIsFloat32) {
    for (auto [o, a, h] : {std::array<std::size_t, 3>{0, 2, 64}, {4, 0, 64}, {4, 2, 0}}) {
        auto r = GraphPolicy::create(o, a, h, 1e-3, 1);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("must be at least 1"), std::string::npos);
    }
    GraphPolicy p = std::move(GraphPolicy::create(4, 2, 8, 0.1, 1)).value();
    EXPECT_EQ(p.learning_rate(), 0.1f);
    EXPECT_EQ(static_cast<double>(p.learning_rate()), 0.10000000149011612);
}

// Each tensor of a layer with d_in inputs is bounded by 1/sqrt(d_in): 0.5 for the 4-input first
// layer, 1/16 for the 256-input layers. A uniform draw on [-b, b) has standard deviation
// b/sqrt(3), about 0.289 for b = 0.5.
TEST(GraphPolicy, ParametersMaterialiseAtFirstReadWithinTheirBounds) {
    const std::size_t obs_dim = 4, hidden = 256;
    GraphPolicy p = make(obs_dim, 3, hidden);
    for (const GraphMlp* m : {&p.actor(), &p.critic()})
        for (std::size_t i = 0; i < m->parameter_count(); ++i) EXPECT_FALSE(m->materialised(i));
    std::vector<float> obs(obs_dim, 0.5f);
    std::array<std::uint64_t, 2> shape{1, obs_dim};
    (void)p.act(TensorView(obs, shape));
    for (const GraphMlp* m : {&p.actor(), &p.critic()}) {
        for (std::size_t i = 0; i < m->parameter_count(); ++i) {
            ASSERT_TRUE(m->materialised(i));  // the critic too, after an act call
            const auto& layer = m->net().layer(i / 2);
            std::span<const float> v = i % 2 == 0 ? layer.weight() : layer.bias();
            double bound = 1.0 / std::sqrt(static_cast<double>(layer.in()));
            double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size(), var = 0;
            for (float x : v) {
                ASSERT_LE(std::fabs(x), bound);
                var += (x - mean) * (x - mean);
            }
            // Only tensors of 256 or more values get the spread and mean checks. The mean may
            // stray up to six standard errors, want/sqrt(n), from zero.
            if (v.size() >= 256) {
                double sd = std::sqrt(var / v.size()), want = bound / std::sqrt(3.0);
                EXPECT_NEAR(sd, want, 0.25 * want) << i;
                EXPECT_NEAR(mean, 0.0, 6 * want / std::sqrt(v.size())) << i;
            }
        }
    }
    // 0.125 for the 64-input layers of a hidden-64 network.
    GraphPolicy q = make(obs_dim, 2, 64);
    (void)q.value(TensorView(obs, shape));
    // A hidden-64 layer has 64 inputs, so its bound is 1/sqrt(64) = 0.125.
    for (float w : q.actor().net().layer(1).weight()) EXPECT_LE(std::fabs(w), 0.125f);
}

// Both policies share sampling seed 7, yet their ids differ and their weights differ. Initial
// values come from the process-wide generator, not from that seed.
TEST(GraphPolicy, IdsAreUniqueAndWeightsUnseeded) {
    GraphPolicy a = make(4, 2, 8, 7), b = make(4, 2, 8, 7);
    std::set<std::uint64_t> ids;
    for (const GraphPolicy* p : {&a, &b})
        for (const GraphMlp* m : {&p->actor(), &p->critic()})
            for (std::size_t i = 0; i < m->parameter_count(); ++i) ids.insert(m->parameter_id(i));
    // 2 policies × 2 networks × 3 layers (hidden 8 gives widths [4, 8, 8, out]) × weight and bias
    // = 24 distinct ids.
    EXPECT_EQ(ids.size(), 24u);
    std::vector<float> obs = random_obs(4, 1);
    std::array<std::uint64_t, 2> shape{1, 4};
    (void)a.value(TensorView(obs, shape));
    (void)b.value(TensorView(obs, shape));
    auto wa = a.actor().net().layer(0).weight(), wb = b.actor().net().layer(0).weight();
    // std::equal being false means at least one weight of the first layer differs.
    EXPECT_FALSE(std::equal(wa.begin(), wa.end(), wb.begin()));
}

// Checks the log-probability against a stable log-softmax of the reference logits: z[a] - max -
// log(sum of exp(z - max)). 300 rows exercise many sampled actions.
TEST(GraphPolicy, ActAndValueMatchAFloat64Forward) {
    const std::size_t obs_dim = 5, n_actions = 3, rows = 300;
    GraphPolicy p = make(obs_dim, n_actions, 16);
    std::vector<float> obs = random_obs(rows * obs_dim, 3);
    std::array<std::uint64_t, 2> shape{rows, obs_dim};
    vesk::nn::ActOutput acted = p.act(TensorView(obs, shape));
    std::vector<float> values = p.value(TensorView(obs, shape));
    ASSERT_EQ(values.size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<double> z = forward64(p.actor().net(), obs.data() + i * obs_dim);
        EXPECT_NEAR(values[i], forward64(p.critic().net(), obs.data() + i * obs_dim)[0], 1e-5);
        double m = *std::max_element(z.begin(), z.end()), s = 0;
        for (double v : z) s += std::exp(v - m);
        // The action comes back as a float holding the index. The ASSERT_LT keeps z[a] in range.
        auto a = static_cast<std::size_t>(acted.actions[i]);
        ASSERT_LT(a, n_actions);
        EXPECT_NEAR(acted.log_probs[i], z[a] - m - std::log(s), 1e-5);
    }
}

// With every parameter zero, the logits are equal, so each action has probability 1/2 and
// log-probability -log 2, and one generator word decides each row. Two zero-row calls on b consume
// nothing. Splitting b's five rows into 3 + 2 must then reproduce a's single five-row call.
TEST(GraphPolicy, SamplingStreamIsSeededAndOneWordPerRow) {
    const std::size_t obs_dim = 4;
    GraphPolicy a = make(obs_dim, 2, 8, 9), b = make(obs_dim, 2, 8, 9);
    std::vector<float> obs = random_obs(5 * obs_dim, 2);
    std::array<std::uint64_t, 2> s5{5, obs_dim}, s0{0, obs_dim};
    // Zero every parameter of both after materialising: each row uniform, action = (u >= 0.5).
    for (GraphPolicy* p : {&a, &b}) {
        (void)p->value(TensorView(obs, s5));
        for (GraphMlp* m : {&p->actor(), &p->critic()})
            for (std::size_t l = 0; l < m->net().num_layers(); ++l) {
                auto& d = m->net().layer(l);
                std::fill(d.weight_mut().begin(), d.weight_mut().end(), 0.0f);
                std::fill(d.bias_mut().begin(), d.bias_mut().end(), 0.0f);
                // Called after each direct write to a layer's weights and bias, before that
                // network runs again.
                d.sync_transposed();
            }
    }
    vesk::nn::ActOutput none = b.act(TensorView(std::span<const float>(), s0));
    EXPECT_TRUE(none.actions.empty());
    EXPECT_TRUE(none.log_probs.empty());
    EXPECT_TRUE(b.value(TensorView(std::span<const float>(), s0)).empty());
    vesk::nn::ActOutput whole = a.act(TensorView(obs, s5));
    std::array<std::uint64_t, 2> s3{3, obs_dim}, s2{2, obs_dim};
    // first(12) is three rows of 4 observations; the rest, subspan(12), is the remaining two rows.
    auto first = b.act(TensorView(std::span<const float>(obs).first(12), s3));
    auto second = b.act(TensorView(std::span<const float>(obs).subspan(12), s2));
    first.actions.insert(first.actions.end(), second.actions.begin(), second.actions.end());
    EXPECT_EQ(first.actions, whole.actions);
    vesk::Rng stream(9);
    for (std::size_t i = 0; i < 5; ++i) {
        // The top 24 bits of each word, scaled by 2^-24, give a float u in [0, 1). Action 1 is
        // chosen when u >= 0.5, and the generator is keyed with the same seed 9.
        float u = static_cast<float>(stream.next_u32() >> 8) * 0x1p-24f;
        EXPECT_EQ(whole.actions[i], u < 0.5f ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(whole.log_probs[i], -std::log(2.0f));
    }
}

// Each case hits one check of check_obs_record: rank 1, 10 values for the 9 that [3, 3] needs, and
// rows 6 wide against obs_dim 4.
TEST(GraphPolicy, MalformedRecordsPanic) {
    GraphPolicy p = make(4, 2, 8);
    std::vector<float> twelve(12), ten(10);
    std::array<std::uint64_t, 1> flat{12};
    std::array<std::uint64_t, 2> s33{3, 3}, s26{2, 6};
    auto text = [&](TensorView v) { return vesk::panic_message([&] { (void)p.value(v); }); };
    EXPECT_EQ(text(TensorView(twelve, flat)), "expected 2D shape, got [12]");
    EXPECT_EQ(text(TensorView(ten, s33)), "Shape [3, 3] is invalid for input of size 10");
    EXPECT_EQ(text(TensorView(twelve, s26)), "The inner dimension of matmul should be the same, but got 6 and 4.");
}

// True only when every parameter flag of both networks equals expected; an empty network would
// pass.
bool all_materialised(const GraphPolicy& p, bool expected) {
    for (const GraphMlp* m : {&p.actor(), &p.critic()})
        for (std::size_t i = 0; i < m->parameter_count(); ++i)
            if (m->materialised(i) != expected) return false;
    return true;
}

// For obs_dim 4, 2 actions and hidden 8: the actor has 4·8+8 + 8·8+8 + 8·2+2 = 130 values and the
// critic 40 + 72 + 8·1+1 = 121, together 251.
TEST(GraphPolicy, FlatWeightsDrawOnReadAndCountAsDrawnOnceLoaded) {
    const std::size_t obs_dim = 4;
    std::vector<float> obs = random_obs(3 * obs_dim, 5);
    std::array<std::uint64_t, 2> shape{3, obs_dim};

    // A read draws first, so the values read are the ones the networks go on to use.
    GraphPolicy drawn = make(obs_dim, 2, 8);
    const std::vector<float> flat = drawn.flatten();
    ASSERT_EQ(flat.size(), 251u);
    EXPECT_TRUE(all_materialised(drawn, true));
    EXPECT_EQ(drawn.flatten(), flat);

    // A refused load leaves a fresh policy undrawn; a load is not replaced by a later first draw.
    GraphPolicy fresh = make(obs_dim, 2, 8);
    // A 250-value vector is refused before anything is written, so no parameter counts as drawn.
    EXPECT_FALSE(fresh.load(std::vector<float>(250)));
    EXPECT_TRUE(all_materialised(fresh, false));
    ASSERT_TRUE(fresh.load(flat));
    EXPECT_TRUE(all_materialised(fresh, true));
    // The loaded values match drawn's exactly, and no first draw later overwrites them.
    EXPECT_EQ(fresh.value(TensorView(obs, shape)), drawn.value(TensorView(obs, shape)));
    EXPECT_EQ(fresh.flatten(), flat);

    // The critic's last bias is the vector's last value.
    std::vector<float> zero(flat.size(), 0.0f);
    // All weights and hidden biases are zero, so every hidden output is 0 and each row's value is
    // that last bias, 123.
    zero.back() = 123.0f;
    ASSERT_TRUE(fresh.load(zero));
    EXPECT_EQ(fresh.value(TensorView(obs, shape)), std::vector<float>(3, 123.0f));
}

}  // namespace
