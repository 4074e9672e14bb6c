// Building and initialising the `tensor` policy's networks.
#include "tensor_policy/mlp.hpp"

#include <cmath>

#include "nn/os_random.hpp"

namespace vesk::tensor_policy {

nn::Mlp tensor_mlp_new(const MlpConfig& config, Rng& rng) {
    // The widths run input, then each hidden width, then output. For example, input 4, hidden {64,
    // 64} and output 2 give {4, 64, 64, 2}, so three layers.
    std::vector<std::size_t> widths;
    widths.push_back(config.input);
    widths.insert(widths.end(), config.hidden.begin(), config.hidden.end());
    widths.push_back(config.output);
    nn::Mlp mlp(widths, config.activation);

    // One buffer is reused and resized for each layer, so layers of equal size allocate nothing
    // new.
    std::vector<float> weight;
    for (std::size_t l = 0; l < mlp.num_layers(); ++l) {
        nn::Dense& layer = mlp.layer(l);
        const double fan_in = static_cast<double>(layer.in());
        // For fan_in 64 the standard deviation is sqrt(2)/8, about 0.177. For fan_in 4 it is about
        // 0.707.
        const double std_dev = std::sqrt(2.0) / std::sqrt(fan_in);
        weight.resize(layer.in() * layer.out());
        // All weights of a layer are drawn before its biases, so reordering these loops would
        // change which values a given rng state yields.
        for (float& w : weight) w = static_cast<float>(nn::standard_normal(rng) * std_dev);
        layer.set_weight_t(weight);
        // For fan_in 4 the biases fall in [-0.5, 0.5).
        const double bound = 1.0 / std::sqrt(fan_in);
        for (float& b : layer.bias_mut()) b = static_cast<float>(rng.uniform_f64(-bound, bound));
    }
    return mlp;
}

}  // namespace vesk::tensor_policy
