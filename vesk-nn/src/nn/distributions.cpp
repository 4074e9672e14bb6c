// Categorical sampling and log-probabilities over the row's log-normaliser, all in float32.
#include "nn/distributions.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/panic.hpp"

namespace vesk::nn {
namespace {

// ln(sum exp(x_i - m)) + m, m the largest non-NaN value (from -inf), the sum in index order from 0.
float log_normaliser(std::span<const float> x) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : x)
        if (v > m) m = v;
    // exp(+-0) is exactly 1 (IEC 60559), so the terms of the largest values need no call.
    float s = 0.0f;
    for (float v : x) {
        const float d = v - m;
        s += d == 0.0f ? 1.0f : std::exp(d);
    }
    return std::log(s) + m;
}

std::uint64_t sample_with(std::span<const float> x, float lse, float u) {
    // The last index is the answer whether or not u falls below the full total, so its term is never needed.
    float c = 0.0f;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        c += std::exp(x[i] - lse);
        if (u < c) return i;
    }
    return x.size() - 1;
}

}  // namespace

std::uint64_t categorical_sample(std::span<const float> logits, float u) {
    if (logits.empty()) return 0;
    return sample_with(logits, log_normaliser(logits), u);
}

float categorical_log_prob(std::span<const float> logits, std::uint64_t index) {
    if (index >= logits.size())
        panic("index out of bounds: the len is " + std::to_string(logits.size()) + " but the index is " +
              std::to_string(index));
    return logits[index] - log_normaliser(logits);
}

CategoricalDraw categorical_draw(std::span<const float> logits, float u) {
    float lse = log_normaliser(logits);
    std::uint64_t i = sample_with(logits, lse, u);
    return {i, logits[i] - lse};
}

}  // namespace vesk::nn
