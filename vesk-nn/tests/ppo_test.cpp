// The PPO objective: its gradient against central differences of a float64 reference of the objective
// (clamp regions, both value losses, the entropy term, both clamp orders), and the statistics' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <tbb/task_arena.h>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "nn/mlp.hpp"
#include "nn/ppo.hpp"

namespace {

using namespace vesk::nn;

// Draws every weight, then every bias, uniformly from [-scale, scale]. sync_transposed is called
// after each layer's writes, before the layer is used.
void randomise(Mlp& m, vesk::Rng& rng, double scale) {
    for (std::size_t l = 0; l < m.num_layers(); ++l) {
        for (float& w : m.layer(l).weight_mut()) w = static_cast<float>(rng.uniform_f64(-scale, scale));
        for (float& b : m.layer(l).bias_mut()) b = static_cast<float>(rng.uniform_f64(-scale, scale));
        m.layer(l).sync_transposed();
    }
}

// Parameters in the gradient layout: per layer the weight [in][out], then the bias.
std::vector<double> params_of(const Mlp& m) {
    // The concatenation order has to match the gradient vectors element for element;
    // expect_gradient_matches checks only that the lengths agree.
    std::vector<double> p;
    for (std::size_t l = 0; l < m.num_layers(); ++l) {
        for (float w : m.layer(l).weight()) p.push_back(w);
        for (float b : m.layer(l).bias()) p.push_back(b);
    }
    return p;
}

// Float64 forward of one row through parameters in that layout, tanh between layers.
std::vector<double> ref_forward(const Mlp& shape, const std::vector<double>& p, const float* x) {
    // Walks the flat parameters with the offset at. A 3-to-5 layer takes 15 weights, read as p[at
    // + k * N + n], then 5 biases, so the next layer starts 20 entries further on.
    std::vector<double> in(x, x + shape.input_width());
    std::size_t at = 0;
    for (std::size_t l = 0; l < shape.num_layers(); ++l) {
        std::size_t K = shape.layer(l).in(), N = shape.layer(l).out();
        std::vector<double> out(N);
        for (std::size_t n = 0; n < N; ++n) {
            double acc = 0.0;
            for (std::size_t k = 0; k < K; ++k) acc += in[k] * p[at + k * N + n];
            out[n] = acc + p[at + K * N + n];
            // Hidden layers get tanh; the last layer stays linear, giving the logits or the value.
            if (l + 1 < shape.num_layers()) out[n] = std::tanh(out[n]);
        }
        at += K * N + N;
        in = out;
    }
    return in;
}

// The two orders agree when lo <= hi. With lo = 1.1 and hi = 0.9 (clip_eps -0.1), LowerFirst
// always returns 0.9 and UpperFirst always returns 1.1.
double ref_clamp(double x, double lo, double hi, ClampOrder order) {
    if (order == ClampOrder::LowerFirst) return std::min(std::max(x, lo), hi);
    return std::max(std::min(x, hi), lo);
}

struct Fixture {
    // The actor maps 3 inputs to 4 logits, one per action; the critic maps 3 inputs to a single
    // value.
    Mlp actor{std::vector<std::size_t>{3, 5, 6, 4}, Activation::Tanh};
    Mlp critic{std::vector<std::size_t>{3, 5, 6, 1}, Activation::Tanh};
    std::size_t rows = 24;
    std::vector<float> obs;
    std::vector<std::size_t> actions;
    std::vector<float> old_log_probs, advantages, returns, old_values;

    PpoBatch batch() const { return {obs, rows, actions, old_log_probs, advantages, returns, old_values}; }

    // The loss of the objective in float64, given the parameters of both networks.
    double loss(const std::vector<double>& pa, const std::vector<double>& pc, const PpoConfig& c,
                ClampOrder order) const {
        // Sums over rows the policy term, the squared value error and the entropy, then takes each
        // mean.
        double pl = 0, vl = 0, ent = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            std::vector<double> z = ref_forward(actor, pa, obs.data() + i * 3);
            // Log-softmax is shifted by the largest logit m so that exp never overflows; log p_j =
            // (z_j - m) - log s.
            double m = *std::max_element(z.begin(), z.end());
            double s = 0;
            for (double v : z) s += std::exp(v - m);
            double e = 0;
            // Entropy is -sum p_j * log p_j, with both factors taken from the shifted form.
            for (double v : z) e -= std::exp(v - m) / s * ((v - m) - std::log(s));
            double lp = (z[actions[i]] - m) - std::log(s);
            double ratio = std::exp(lp - old_log_probs[i]);
            double a = -advantages[i] * ratio;
            double b = -advantages[i] * ref_clamp(ratio, 1.0 - c.clip_eps, 1.0 + c.clip_eps, order);
            // Taking the larger of the two negated surrogates makes this the pessimistic clipped
            // policy loss.
            pl += a < b ? b : a;
            double v = ref_forward(critic, pc, obs.data() + i * 3)[0];
            double sq = (v - returns[i]) * (v - returns[i]);
            if (c.clip_vloss) {
                // The value is clipped to within clip_eps of the old value using the same clamp
                // order, and the larger squared error is kept.
                double vc = old_values[i] + ref_clamp(v - old_values[i], -c.clip_eps, c.clip_eps, order);
                double sq_c = (vc - returns[i]) * (vc - returns[i]);
                sq = sq < sq_c ? sq_c : sq;
            }
            vl += sq;
            ent += e;
        }
        double n = static_cast<double>(rows);
        return (pl / n + (vl / n) * 0.5 * c.vf_coef) - (ent / n) * c.ent_coef;
    }

    // Old log-probabilities and values that put each row's ratio and value change at a chosen point,
    // away from every clip boundary, so a small perturbation never crosses a kink.
    Fixture() {
        // The fixed seed makes every Fixture identical, so each test sees the same networks and
        // batch.
        vesk::Rng rng(11);
        randomise(actor, rng, 0.8);
        randomise(critic, rng, 0.8);
        // Ratios cycle with period 6 and value changes with period 5. With eps 0.2, ratio 1.6
        // clips to 1.2, and changes of 0.5 and -0.5 clip to 0.2 and -0.2. All of them stay away
        // from the kinks.
        const double ratios[] = {0.5, 0.95, 1.05, 1.6, 0.7, 1.35};
        const double deltas[] = {0.5, -0.5, 0.05, -0.12, 0.3};
        auto pa = params_of(actor), pc = params_of(critic);
        for (std::size_t i = 0; i < rows; ++i) {
            for (int k = 0; k < 3; ++k) obs.push_back(static_cast<float>(rng.uniform_f64(-2, 2)));
            // The action is drawn from 0 to 3, matching the actor's 4 logits.
            actions.push_back(rng.below(4));
            std::vector<double> z = ref_forward(actor, pa, obs.data() + i * 3);
            double m = *std::max_element(z.begin(), z.end());
            double s = 0;
            for (double v : z) s += std::exp(v - m);
            double lp = (z[actions[i]] - m) - std::log(s);
            // Setting old = lp - log r makes exp(lp - old) = r; for example, row 3 gets a ratio of
            // exactly 1.6 up to float rounding.
            old_log_probs.push_back(static_cast<float>(lp - std::log(ratios[i % 6])));
            // Odd rows get positive advantages and even rows negative ones, with magnitudes in
            // [0.5, 2]. Both signs meet both sides of the clip.
            advantages.push_back(static_cast<float>((i % 2 ? 1.0 : -1.0) * rng.uniform_f64(0.5, 2.0)));
            double v = ref_forward(critic, pc, obs.data() + i * 3)[0];
            old_values.push_back(static_cast<float>(v - deltas[i % 5]));
            // Returns lie within 1 of the current value.
            returns.push_back(static_cast<float>(v + rng.uniform_f64(-1.0, 1.0)));
        }
    }
};

// Only the gradients are checked here; the statistics are discarded.
void expect_gradient_matches(const PpoConfig& c, ClampOrder order) {
    Fixture f;
    PpoGradients g;
    (void)ppo_objective(f.actor, f.critic, f.batch(), c, order, g);
    auto pa = params_of(f.actor), pc = params_of(f.critic);
    ASSERT_EQ(g.actor.size(), pa.size());
    ASSERT_EQ(g.critic.size(), pc.size());
    // Central differences with h = 1e-6 on the float64 loss. The float32 gradient may differ by
    // 2e-6 plus 1e-4 of the estimate.
    const double h = 1e-6;
    for (int net = 0; net < 2; ++net) {
        std::vector<double>& p = net == 0 ? pa : pc;
        const std::vector<float>& grad = net == 0 ? g.actor : g.critic;
        for (std::size_t i = 0; i < p.size(); ++i) {
            double keep = p[i];
            p[i] = keep + h;
            double up = f.loss(pa, pc, c, order);
            p[i] = keep - h;
            double down = f.loss(pa, pc, c, order);
            // Restoring the parameter means the next one is perturbed alone.
            p[i] = keep;
            double fd = (up - down) / (2 * h);
            EXPECT_NEAR(grad[i], fd, 2e-6 + 1e-4 * std::fabs(fd)) << (net ? "critic " : "actor ") << i;
        }
    }
}

TEST(PpoObjective, GradientMatchesFiniteDifferences) {
    struct Case {
        PpoConfig config;
        ClampOrder order;
    };
    // The cases cover value clipping on and off, both clamp orders, and eps 0, where every ratio
    // clamps to exactly 1 while staying off the kink because none equals 1.
    const Case cases[] = {
        {{0.2f, 0.5f, 0.01f, 0.5f, true}, ClampOrder::LowerFirst},
        {{0.2f, 0.7f, 0.05f, 0.5f, false}, ClampOrder::LowerFirst},
        {{0.2f, 0.5f, 0.05f, 0.5f, true}, ClampOrder::UpperFirst},
        {{0.0f, 1.0f, 0.2f, 0.5f, true}, ClampOrder::LowerFirst},
        // A negative clip_eps clamps every ratio and value change, to opposite bounds in the two orders.
        {{-0.1f, 0.5f, 0.01f, 0.5f, true}, ClampOrder::LowerFirst},
        {{-0.1f, 0.5f, 0.01f, 0.5f, true}, ClampOrder::UpperFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clip_eps " << c.config.clip_eps << " clip_vloss " << c.config.clip_vloss
                                        << " order " << static_cast<int>(c.order));
        expect_gradient_matches(c.config, c.order);
    }
}

TEST(PpoObjective, LossValuesMatchTheReference) {
    Fixture f;
    PpoConfig c{0.2f, 0.5f, 0.01f, 0.5f, true};
    PpoGradients g;
    PpoStats s = ppo_objective(f.actor, f.critic, f.batch(), c, ClampOrder::LowerFirst, g);
    // The statistics come back as name/value pairs in a fixed order, which the key check pins
    // down.
    ASSERT_EQ(s.size(), 5u);
    const char* keys[] = {"policy_loss", "value_loss", "entropy", "approx_kl", "clip_fraction"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s[i].first, keys[i]);
    // Rebuilds the total loss from the statistics using the case's weights 0.5 and 0.01.
    double total = (s[0].second + s[1].second * 0.5) - s[2].second * 0.01;
    EXPECT_NEAR(total, f.loss(params_of(f.actor), params_of(f.critic), c, ClampOrder::LowerFirst), 1e-5);
    // Ratios 0.5, 1.6, 0.7 and 1.35 lie outside [0.8, 1.2]: 16 of the 24 rows.
    EXPECT_EQ(s[4].second, 16.0f / 24.0f);
    // Each value is a float32 widened.
    for (auto& kv : s) EXPECT_EQ(kv.second, static_cast<double>(static_cast<float>(kv.second)));
}

// Log-probabilities exactly as the objective forms them, so that every ratio is exactly 1.
std::vector<float> current_log_probs(const Fixture& f) {
    // Four logits per row, and scratch sized from the actor's per-row need.
    std::vector<float> logits(f.rows * 4), scratch(f.rows * f.actor.scratch_per_row());
    f.actor.forward(f.obs.data(), f.rows, logits.data(), scratch.data());
    std::vector<float> out;
    for (std::size_t i = 0; i < f.rows; ++i) {
        const float* z = logits.data() + i * 4;
        float m = *std::max_element(z, z + 4);
        float s = 0.0f;
        for (int j = 0; j < 4; ++j) s += std::exp(z[j] - m);
        out.push_back((z[f.actions[i]] - m) - std::log(s));
    }
    return out;
}

// With every ratio 1, both surrogate terms equal -a. So the policy loss is minus the mean
// advantage, and KL and clip fraction are 0 for both eps 0 and eps 0.2.
TEST(PpoObjective, RatioOfOneGivesZeroKlAndMinusMeanAdvantage) {
    Fixture f;
    f.old_log_probs = current_log_probs(f);
    float mean_adv = 0.0f;
    for (float a : f.advantages) mean_adv += -a;
    mean_adv /= static_cast<float>(f.rows);
    for (float eps : {0.0f, 0.2f}) {
        PpoGradients g;
        PpoStats s =
            ppo_objective(f.actor, f.critic, f.batch(), {eps, 0.5f, 0.01f, 0.5f, true}, ClampOrder::LowerFirst, g);
        EXPECT_EQ(s[0].second, mean_adv);
        EXPECT_EQ(s[3].second, 0.0);
        EXPECT_EQ(s[4].second, 0.0);
    }
}

// With eps -0.25, the bounds are lo 1.25 and hi 0.75, so the ratio 1 clamps to 0.75 lower-first
// and 1.25 upper-first.
TEST(PpoObjective, NegativeClipEpsPerClampOrder) {
    // ratio 1 everywhere: the clamp gives 1 + eps lower-first and 1 - eps upper-first.
    Fixture f;
    f.old_log_probs = current_log_probs(f);
    const float eps = -0.25f;
    for (ClampOrder order : {ClampOrder::LowerFirst, ClampOrder::UpperFirst}) {
        float clamped = order == ClampOrder::LowerFirst ? 1.0f + eps : 1.0f - eps;
        EXPECT_EQ(clamp_ordered(1.0f, 1.0f - eps, 1.0f + eps, order), clamped);
        float sum = 0.0f;
        for (float a : f.advantages) {
            // The policy loss per row keeps the larger of the unclipped and clipped terms, just as
            // the reference does.
            float x = -a * 1.0f, y = -a * clamped;
            sum += x < y ? y : x;
        }
        PpoGradients g;
        PpoStats s = ppo_objective(f.actor, f.critic, f.batch(), {eps, 0.5f, 0.01f, 0.5f, true}, order, g);
        EXPECT_EQ(s[0].second, sum / static_cast<float>(f.rows));
        // |ratio - 1| = 0 > eps for every row.
        EXPECT_EQ(s[4].second, 1.0);
    }
    // With lo 0.25 > hi -0.25: lower-first gives max(0.7, 0.25) = 0.7 then min with -0.25, which
    // is -0.25. Upper-first gives min(0.7, -0.25) = -0.25 then max with 0.25, which is 0.25.
    EXPECT_EQ(clamp_ordered(0.7f, 0.25f, -0.25f, ClampOrder::LowerFirst), -0.25f);
    EXPECT_EQ(clamp_ordered(0.7f, 0.25f, -0.25f, ClampOrder::UpperFirst), 0.25f);
}

TEST(PpoObjective, ResultsDoNotDependOnThreads) {
    // share stays in force for the whole test.
    const vesk::pool::ShareAlways share;  // the pool splits the work whatever it has learnt
    // 312 rows span several chunks; the pool's threads or a single thread give identical bits.
    Fixture f;
    std::vector<float> obs;
    std::vector<std::size_t> actions;
    std::vector<float> olp, adv, ret, ov;
    // Thirteen copies of the 24 rows give 312.
    for (int rep = 0; rep < 13; ++rep) {
        obs.insert(obs.end(), f.obs.begin(), f.obs.end());
        actions.insert(actions.end(), f.actions.begin(), f.actions.end());
        olp.insert(olp.end(), f.old_log_probs.begin(), f.old_log_probs.end());
        adv.insert(adv.end(), f.advantages.begin(), f.advantages.end());
        ret.insert(ret.end(), f.returns.begin(), f.returns.end());
        ov.insert(ov.end(), f.old_values.begin(), f.old_values.end());
    }
    PpoBatch b{obs, 13 * f.rows, actions, olp, adv, ret, ov};
    PpoGradients g1, g2;
    // Both runs use the default config; the second runs in an arena of one thread, and its
    // statistics and gradients must match bit for bit.
    PpoStats s1 = ppo_objective(f.actor, f.critic, b, {}, ClampOrder::LowerFirst, g1);
    PpoStats s2;
    tbb::task_arena one_thread(1);
    one_thread.execute([&] { s2 = ppo_objective(f.actor, f.critic, b, {}, ClampOrder::LowerFirst, g2); });
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(g1.actor, g2.actor);
    EXPECT_EQ(g1.critic, g2.critic);
}

}  // namespace
