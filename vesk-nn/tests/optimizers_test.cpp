// AdamW and Adam against float64 references over three steps, bias correction included.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/optimizers.hpp"

namespace {

using namespace vesk::nn;

// Three steps of five gradients each, mixing large, tiny and zero entries. For a tiny entry,
// Adam's first step works out to about lr * g / (|g| + eps), so with g = 7e-6 and eps = 1e-5 the
// step is about 0.41 * lr rather than lr.
const std::vector<std::vector<float>> kGrads = {
    {0.5f, -1e-3f, 0.0f, 3.0f, -7e-6f},
    {-0.25f, 2e-3f, 1e-4f, -3.0f, 1e-6f},
    {0.125f, 4e-3f, -2e-4f, 0.5f, 0.0f},
};

// The float64 reference hard-codes betas 0.9 and 0.999, weight decay 0.01 and eps 1e-8, so it
// matches only while AdamWSettings keeps those as defaults and only lr is set.
TEST(Optimizers, AdamWMatchesFloat64Reference) {
    std::vector<float> theta{0.3f, -0.7f, 1.5f, 0.0f, 2.0f};
    std::vector<float> bias{0.1f};
    std::vector<double> ref(theta.begin(), theta.end()), m(5, 0.0), v(5, 0.0);
    const double lr = 0.01;
    // One size per variable, in the order the variables are later passed to step: 5 for theta,
    // then 1 for bias.
    std::vector<std::size_t> sizes{5, 1};
    AdamW opt(sizes, AdamWSettings{.lr = lr});
    for (int t = 1; t <= 3; ++t) {
        const std::vector<float>& g = kGrads[t - 1];
        std::vector<float> gb{0.0f};
        Variable vars[] = {{theta, g}, {bias, gb}};
        opt.step(vars);
        for (int i = 0; i < 5; ++i) {
            m[i] = 0.9 * m[i] + 0.1 * g[i];
            v[i] = 0.999 * v[i] + 0.001 * g[i] * g[i];
            double m_hat = m[i] / (1 - std::pow(0.9, t));
            double v_hat = v[i] / (1 - std::pow(0.999, t));
            // The decay multiplies the parameter by 1 - lr * 0.01 apart from the moment update. So
            // the zero-gradient bias only shrinks: 0.1 * (1 - 1e-4)^3 after three steps.
            ref[i] = ref[i] * (1 - lr * 0.01) - lr * m_hat / (std::sqrt(v_hat) + 1e-8);
            EXPECT_NEAR(theta[i], ref[i], 2e-7) << "step " << t << " element " << i;
            // first_moment(0) is the moment of the first variable; its tolerance is relative,
            // because m can be as large as 0.3 here.
            EXPECT_NEAR(opt.first_moment(0)[i], m[i], 1e-7 * (1 + std::fabs(m[i])));
        }
        // The step count advances once per step call, whatever the gradients are.
        EXPECT_EQ(opt.steps(), static_cast<std::uint64_t>(t));
    }
    // A zero gradient still decays the parameter.
    EXPECT_NEAR(bias[0], 0.1 * std::pow(1 - lr * 0.01, 3), 1e-8);
    // The learning rate is read at each step.
    opt.set_lr(0.0);
    // With lr 0 the decay factor is exactly 1 and the Adam term is exactly 0, so theta must come
    // back bit-for-bit unchanged.
    std::vector<float> before = theta;
    std::vector<float> gb{0.0f};
    Variable vars[] = {{theta, kGrads[0]}, {bias, gb}};
    opt.step(vars);
    EXPECT_EQ(theta, before);
}

// Adam keeps its state per integer key, uses eps 1e-5 and applies no decay.
TEST(Optimizers, AdamMatchesFloat64ReferenceWithPerParameterState) {
    std::vector<float> theta{0.3f, -0.7f, 1.5f, 0.0f, 2.0f};
    std::vector<double> ref(theta.begin(), theta.end()), m(5, 0.0), v(5, 0.0);
    const float lr = 0.01f;
    Adam opt;
    EXPECT_EQ(opt.state(7), nullptr);
    for (int t = 1; t <= 3; ++t) {
        const std::vector<float>& g = kGrads[t - 1];
        // The first update for key 7 creates its state; lr is a float and is widened in the
        // reference, so both sides use the same value.
        opt.update(7, theta, g, lr);
        for (int i = 0; i < 5; ++i) {
            m[i] = 0.9 * m[i] + 0.1 * g[i];
            v[i] = 0.999 * v[i] + 0.001 * g[i] * g[i];
            double m_hat = m[i] / (1 - std::pow(0.9, t));
            double v_hat = v[i] / (1 - std::pow(0.999, t));
            ref[i] = ref[i] - static_cast<double>(lr) * m_hat / (std::sqrt(v_hat) + 1e-5);
            EXPECT_NEAR(theta[i], ref[i], 2e-7) << "step " << t << " element " << i;
        }
        ASSERT_NE(opt.state(7), nullptr);
        EXPECT_EQ(opt.state(7)->t, static_cast<std::uint64_t>(t));
    }
    // First step of a fresh parameter: it moves against g by about lr * |g| / (|g| + 1e-5).
    std::vector<float> p{1.0f, 1.0f};
    // On a fresh key, m_hat = g and sqrt(v_hat) = |g|. So g = 2e-5 moves p by 0.01 * 2e-5 / 3e-5,
    // about 0.00667, and g = -1 moves p up by about 0.01.
    std::vector<float> g{2e-5f, -1.0f};
    opt.update(8, p, g, lr);
    EXPECT_NEAR(1.0f - p[0], lr * 2e-5 / (2e-5 + 1e-5), 1e-7);
    EXPECT_NEAR(p[1] - 1.0f, lr * 1.0 / (1.0 + 1e-5), 1e-7);
    EXPECT_EQ(opt.state(7)->t, 3u);  // state is per parameter
}

}  // namespace
