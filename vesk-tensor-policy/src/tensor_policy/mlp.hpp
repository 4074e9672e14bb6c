// The networks of the `tensor` policy: an MlpConfig built into an engine MLP whose initial values follow
// the fan-in rules of this backend.
#pragma once

#include <cstddef>
#include <vector>

#include "common/rng.hpp"
#include "nn/mlp.hpp"

namespace vesk::tensor_policy {

struct MlpConfig {
    std::vector<std::size_t> hidden;  // widths of the hidden layers, in order
    std::size_t input = 0;
    std::size_t output = 0;
    nn::Activation activation = nn::Activation::Tanh;  // after every layer but the last
};

// Layer i maps widths[i] to widths[i + 1]. Weights are drawn normal with mean 0 and standard deviation
// sqrt(2) / sqrt(fan_in), biases uniform in [-1/sqrt(fan_in), 1/sqrt(fan_in)), fan_in the layer's input
// width, from `rng`: weight values in row-major (out, in) order, then the bias, layer by layer. All widths
// must be at least 1.
nn::Mlp tensor_mlp_new(const MlpConfig& config, Rng& rng);

}  // namespace vesk::tensor_policy
