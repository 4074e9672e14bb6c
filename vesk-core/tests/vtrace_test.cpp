// V-trace against hand-worked trajectories and a float64 textbook recursion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "training/vtrace.hpp"

namespace {

// The elements of any vector, as a std::vector for comparisons.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

using vesk::training::vtrace_targets;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Traj {
    std::vector<float> log_rhos, rewards, values, dones;
    float bootstrap, gamma, rho_bar = 1.0f, c_bar = 1.0f;
};

vesk::training::VtraceOutput run(const Traj& t) {
    auto r = vtrace_targets(t.log_rhos, t.rewards, t.values, t.dones, t.bootstrap, t.gamma, t.rho_bar, t.c_bar);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return std::move(r).value();
}

// vs_t = V_t + rho_t*delta_t + gamma*m_t*c_t*(vs_{t+1} - V_{t+1}), pg_t = rho_t*(r_t + gamma*m_t*vs_{t+1} - V_t),
// in float64 with clipping by plain comparisons.
void reference(const Traj& t, std::vector<double>& vs, std::vector<double>& pg) {
    const std::size_t n = t.rewards.size();
    vs.assign(n, 0.0);
    pg.assign(n, 0.0);
    double vs_next = t.bootstrap, v_next = t.bootstrap;
    for (std::size_t i = n; i-- > 0;) {
        const double ratio = std::exp(static_cast<double>(t.log_rhos[i]));
        const double rho = ratio < t.rho_bar ? ratio : t.rho_bar;
        const double c = ratio < t.c_bar ? ratio : t.c_bar;
        const double gm = t.gamma * (1.0 - t.dones[i]);
        const double delta = t.rewards[i] + gm * v_next - t.values[i];
        vs[i] = t.values[i] + rho * delta + gm * c * (vs_next - v_next);
        pg[i] = rho * (t.rewards[i] + gm * vs_next - t.values[i]);
        vs_next = vs[i];
        v_next = t.values[i];
    }
}

TEST(Vtrace, OnPolicyIsTheDiscountedReturnExactly) {
    // Dyadic values: every step is exact in float32. vs = n-step return bootstrapped with b.
    const Traj t{{0, 0, 0}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}, 4.0f, 0.5f};
    const auto out = run(t);
    EXPECT_EQ(vec(out.vs), (std::vector<float>{2.25f, 2.5f, 3.0f}));
    EXPECT_EQ(vec(out.pg_advantages), (std::vector<float>{1.25f, 0.5f, 0.0f}));
}

TEST(Vtrace, MatchesTextbookRecursion) {
    const std::vector<Traj> cases = {
        {{0.1f, -0.3f, 0.7f, -2.0f, 0.0f},
         {1.0f, -0.5f, 2.0f, 0.25f, 3.0f},
         {0.3f, 0.2f, -1.0f, 0.5f, 0.7f},
         {0, 0, 1, 0, 0},
         1.5f,
         0.99f},
        {{-0.22314355f, 0.5f, 0.2f}, {1, 2, 3}, {0.5f, 0.5f, 0.5f}, {0, 0.5f, 0}, -2.0f, 0.9f, 0.5f, 1.0f},
        {{2.0f, 2.0f, 2.0f, 2.0f}, {1, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 10.0f, 0.95f, 2.0f, 3.0f},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const auto out = run(cases[k]);
        std::vector<double> vs, pg;
        reference(cases[k], vs, pg);
        for (std::size_t i = 0; i < vs.size(); ++i) {
            EXPECT_NEAR(out.vs[i], vs[i], 1e-5 * (1 + std::abs(vs[i]))) << "vs " << i;
            EXPECT_NEAR(out.pg_advantages[i], pg[i], 1e-5 * (1 + std::abs(pg[i]))) << "pg " << i;
        }
    }
}

TEST(Vtrace, RatioClippingAndNonFiniteRatios) {
    // One step before the last, whose outputs show rho (through pg) and c (through the carried trace).
    struct Case {
        float log_rho, rho_bar, c_bar;
        float rho, c;
    };
    const float r8 = std::exp(std::log(0.8f));
    const Case cases[] = {
        {-kInf, 1.0f, 1.0f, 0.0f, 0.0f},   // ratio 0: no correction at all
        {kNaN, 0.7f, 0.3f, 0.7f, 0.3f},    // NaN ratio takes the thresholds
        {200.0f, 1.0f, 0.5f, 1.0f, 0.5f},  // overflowing exponential is clipped
        {std::log(0.8f), 0.5f, 1.0f, 0.5f, r8},
        {0.0f, kNaN, kNaN, 1.0f, 1.0f},  // NaN thresholds leave the ratio unclipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_rho);
        // Last step: V = 1, r = 3, b = 0, gamma 1, ratio 1: vs_1 = 1 + rho_1*2 with rho_1 = min(rho_bar, 1).
        const Traj t{{c.log_rho, 0.0f}, {2.0f, 3.0f}, {1.0f, 1.0f}, {0, 0}, 0.0f, 1.0f, c.rho_bar, c.c_bar};
        const auto out = run(t);
        const float rho_1 = std::fmin(c.rho_bar, 1.0f);
        const float vs_1 = 1.0f + rho_1 * 2.0f;
        ASSERT_EQ(out.vs[1], vs_1);
        // pg_0 = rho*((2 + vs_1) - 1); vs_0 = (vs_1 - 1)*c + (1 + rho*((2 + 1) - 1)).
        EXPECT_EQ(out.pg_advantages[0], c.rho * ((2.0f + vs_1) - 1.0f));
        EXPECT_EQ(out.vs[0], (vs_1 - 1.0f) * c.c + (1.0f + c.rho * 2.0f));
    }
}

TEST(Vtrace, DoneCutsEverythingAfterIt) {
    // dones[0] = 1: vs_0 = V_0 + rho*(r_0 - V_0), pg_0 = rho*(r_0 - V_0), whatever follows.
    for (float later : {0.0f, 100.0f, -7.0f}) {
        const Traj t{{0.0f, 0.0f}, {2.0f, later}, {0.5f, later}, {1.0f, 0.0f}, later, 0.9f};
        const auto out = run(t);
        EXPECT_EQ(out.vs[0], 2.0f);
        EXPECT_EQ(out.pg_advantages[0], 1.5f);
    }
}

TEST(Vtrace, NonFiniteBootstrapMakesLastTargetNaN) {
    for (float b : {kInf, -kInf, kNaN}) {
        const Traj t{{0.0f}, {1.0f}, {0.5f}, {0.0f}, b, 0.9f};
        EXPECT_TRUE(std::isnan(run(t).vs[0])) << b;
    }
}

TEST(Vtrace, EmptyAndMismatchedLengths) {
    const auto empty = run(Traj{{}, {}, {}, {}, 1.0f, 0.9f});
    EXPECT_TRUE(empty.vs.empty());
    EXPECT_TRUE(empty.pg_advantages.empty());

    const std::vector<float> three(3, 0.0f), four(4, 0.0f);
    auto r = vtrace_targets(three, four, three, three, 0.0f, 0.9f, 1.0f, 1.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Shape mismatch: expected all slices length 3, got log_rhos=3, rewards=4, values=3, dones=3");
    auto r2 = vtrace_targets(three, three, three, std::vector<float>(2), 0.0f, 0.9f, 1.0f, 1.0f);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().display(),
              "Shape mismatch: expected all slices length 3, got log_rhos=3, rewards=3, values=3, dones=2");
}

}  // namespace
