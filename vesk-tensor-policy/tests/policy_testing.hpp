// Helpers of the `tensor` policy tests: a float64 forward pass over the flat weight vector.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace vesk::tensor_policy::test_support {

// Linear, Tanh, Linear, Tanh, Linear over flat weights starting at `at` (weights (out, in) row-major, each
// followed by its bias), as a PyTorch module of that shape computes it. Advances `at` past the network.
inline std::vector<double> flat_forward(const std::vector<float>& flat, std::size_t& at, const float* x,
                                        std::size_t obs_dim, std::size_t hidden, std::size_t out) {
    std::size_t widths[] = {obs_dim, hidden, hidden, out};
    std::vector<double> in(x, x + obs_dim);
    for (int l = 0; l < 3; ++l) {
        std::size_t K = widths[l], N = widths[l + 1];
        std::vector<double> y(N);
        for (std::size_t n = 0; n < N; ++n) {
            double acc = flat[at + K * N + n];
            for (std::size_t k = 0; k < K; ++k) acc += flat[at + n * K + k] * in[k];
            y[n] = l < 2 ? std::tanh(acc) : acc;
        }
        at += K * N + N;
        in = y;
    }
    return in;
}

}  // namespace vesk::tensor_policy::test_support
