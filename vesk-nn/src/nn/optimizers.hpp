// The two optimisers: AdamW with float64 settings and one step count (the `tensor` backend), and Adam with
// float32 settings and per-parameter state keyed by parameter id (the `graph` backend). Both update
// float32 values element by element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace vesk::nn {

// A parameter and its gradient, of equal length.
struct Variable {
    std::span<float> value;
    std::span<const float> grad;
};

struct AdamWSettings {
    double lr = 2.5e-4;
    double beta1 = 0.9;
    double beta2 = 0.999;
    double eps = 1e-8;
    double weight_decay = 0.01;
};

// t = t + 1; scale_m = 1 / (1 - beta1^t), scale_v = 1 / (1 - beta2^t) in float64; then per element, with
// every setting rounded to float32:
//   m = m * beta1 + g * (1 - beta1);  v = v * beta2 + g^2 * (1 - beta2)
//   theta = theta * (1 - lr * weight_decay) - (m * scale_m) / (sqrt(v * scale_v) + eps) * lr
class AdamW {
public:
    // One pair of zero moments per variable, of the given sizes, in the order step() takes them.
    AdamW(std::span<const std::size_t> sizes, AdamWSettings settings);

    void step(std::span<const Variable> vars);

    double lr() const { return settings_.lr; }
    void set_lr(double lr) { settings_.lr = lr; }
    const AdamWSettings& settings() const { return settings_; }
    std::uint64_t steps() const { return t_; }
    std::span<const float> first_moment(std::size_t var) const { return m_[var]; }
    std::span<const float> second_moment(std::size_t var) const { return v_[var]; }
    // Replaces the step count and every moment; the vectors must have the sizes of construction (panics
    // otherwise: the caller checks what it read).
    void restore(std::uint64_t steps, std::vector<std::vector<float>> m, std::vector<std::vector<float>> v);

private:
    AdamWSettings settings_;
    std::uint64_t t_ = 0;
    std::vector<std::vector<float>> m_, v_;
};

// Per parameter: t = t + 1; m = m * beta1 + g * (1 - beta1); v = v * beta2 + g^2 * (1 - beta2);
//   theta = theta - (m / (1 - beta1^t)) / (sqrt(v / (1 - beta2^t)) + eps) * lr
// with beta1 0.9, beta2 0.999 and eps 1e-5 in float32 and no weight decay. A parameter's state is created
// at its first update.
class Adam {
public:
    static constexpr float kBeta1 = 0.9f;
    static constexpr float kBeta2 = 0.999f;
    static constexpr float kEps = 1e-5f;

    struct State {
        std::uint64_t t = 0;
        std::vector<float> m, v;
    };

    void update(std::uint64_t id, std::span<float> value, std::span<const float> grad, float lr);
    // The state of a parameter, or null before its first update.
    const State* state(std::uint64_t id) const;
    // Replaces a parameter's state; a state of step 0 is none, as before the first update.
    void restore(std::uint64_t id, State state);

private:
    std::unordered_map<std::uint64_t, State> state_;
};

}  // namespace vesk::nn
