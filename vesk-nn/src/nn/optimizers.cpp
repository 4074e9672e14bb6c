// AdamW and Adam steps.
#include "nn/optimizers.hpp"

#include <cmath>
#include <utility>

#include "common/panic.hpp"

namespace vesk::nn {

// The moments are zero-filled, with one m and one v per entry of sizes; step() and restore() check
// against their count and lengths.
AdamW::AdamW(std::span<const std::size_t> sizes, AdamWSettings settings) : settings_(settings) {
    for (std::size_t n : sizes) {
        m_.emplace_back(n, 0.0f);
        v_.emplace_back(n, 0.0f);
    }
}

void AdamW::step(std::span<const Variable> vars) {
    if (vars.size() != m_.size()) panic("AdamW step over a different variable list");
    // The count advances before the corrections, so the first step uses t = 1: with the default
    // betas, scale_m = 1 / 0.1 = 10 and scale_v = 1 / 0.001 = 1000.
    ++t_;
    const double t = static_cast<double>(t_);
    const auto beta1 = static_cast<float>(settings_.beta1);
    const auto beta2 = static_cast<float>(settings_.beta2);
    const auto one_minus_beta1 = static_cast<float>(1.0 - settings_.beta1);
    const auto one_minus_beta2 = static_cast<float>(1.0 - settings_.beta2);
    const auto scale_m = static_cast<float>(1.0 / (1.0 - std::pow(settings_.beta1, t)));
    const auto scale_v = static_cast<float>(1.0 / (1.0 - std::pow(settings_.beta2, t)));
    // Weight decay is decoupled, a factor on theta rather than a term in the gradient: the
    // defaults give 1 - 2.5e-4 * 0.01 = 0.9999975.
    const auto decay = static_cast<float>(1.0 - settings_.lr * settings_.weight_decay);
    const auto lr = static_cast<float>(settings_.lr);
    const auto eps = static_cast<float>(settings_.eps);
    for (std::size_t i = 0; i < vars.size(); ++i) {
        std::span<float> theta = vars[i].value;
        std::span<const float> g = vars[i].grad;
        if (theta.size() != m_[i].size() || g.size() != theta.size()) panic("AdamW variable size changed");
        float* m = m_[i].data();
        float* v = v_[i].data();
        for (std::size_t j = 0; j < theta.size(); ++j) {
            m[j] = m[j] * beta1 + g[j] * one_minus_beta1;
            v[j] = v[j] * beta2 + (g[j] * g[j]) * one_minus_beta2;
            // On the first step m * scale_m = g and v * scale_v = g^2, so step is g / (|g| + eps),
            // about +1 or -1: each element moves by roughly lr whatever the gradient's size.
            float step = (m[j] * scale_m) / (std::sqrt(v[j] * scale_v) + eps);
            theta[j] = theta[j] * decay - step * lr;
        }
    }
}

void AdamW::restore(std::uint64_t steps, std::vector<std::vector<float>> m, std::vector<std::vector<float>> v) {
    auto same_sizes = [&](const std::vector<std::vector<float>>& a) {
        if (a.size() != m_.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].size() != m_[i].size()) return false;
        return true;
    };
    // Both moment lists are checked before anything is replaced.
    if (!same_sizes(m) || !same_sizes(v)) panic("AdamW restored with moments of other sizes");
    t_ = steps;
    m_ = std::move(m);
    v_ = std::move(v);
}

void Adam::restore(std::uint64_t id, State state) {
    if (state.t == 0) {
        // Erasing a step-0 state rather than storing it makes state() return null and lets the
        // next update zero the moments again.
        state_.erase(id);
        return;
    }
    state_[id] = std::move(state);
}

void Adam::update(std::uint64_t id, std::span<float> value, std::span<const float> grad, float lr) {
    // operator[] makes a default State, with step 0 and empty moments, for an id seen for the
    // first time.
    State& s = state_[id];
    if (s.t == 0) {
        s.m.assign(value.size(), 0.0f);
        s.v.assign(value.size(), 0.0f);
    }
    if (s.m.size() != value.size() || grad.size() != value.size()) panic("Adam parameter size changed");
    ++s.t;
    const float one_minus_beta1 = 1.0f - kBeta1;
    const float one_minus_beta2 = 1.0f - kBeta2;
    const double t = static_cast<double>(s.t);
    // Unlike AdamW, the bias corrections here are divisors; at t = 1, correction1 is 0.1 and
    // correction2 is 0.001, each rounded to float.
    const auto correction1 = static_cast<float>(1.0 - std::pow(static_cast<double>(kBeta1), t));
    const auto correction2 = static_cast<float>(1.0 - std::pow(static_cast<double>(kBeta2), t));
    for (std::size_t j = 0; j < value.size(); ++j) {
        s.m[j] = s.m[j] * kBeta1 + grad[j] * one_minus_beta1;
        s.v[j] = s.v[j] * kBeta2 + (grad[j] * grad[j]) * one_minus_beta2;
        float m_hat = s.m[j] / correction1;
        float v_hat = s.v[j] / correction2;
        value[j] = value[j] - (m_hat / (std::sqrt(v_hat) + kEps)) * lr;
    }
}

const Adam::State* Adam::state(std::uint64_t id) const {
    auto it = state_.find(id);
    // The pointer stays valid while the entry exists; restore() with step 0 erases it.
    return it == state_.end() ? nullptr : &it->second;
}

}  // namespace vesk::nn
