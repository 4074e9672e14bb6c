// TensorRecord: a flat float32 vector with a shape, the form in which observations reach a policy and
// per-row results leave it; TensorView is its borrowed form, which the policies take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vesk::nn {

struct TensorRecord {
    std::vector<float> data;           // row-major values
    std::vector<std::uint64_t> shape;  // [rows, obs_dim] for observations, [rows] for results
};

// Nothing ties the product of the shape to the length of data; each operation states what it requires.
struct TensorView {
    std::span<const float> data;
    std::span<const std::uint64_t> shape;

    TensorView(std::span<const float> d, std::span<const std::uint64_t> s) : data(d), shape(s) {}
    TensorView(const TensorRecord& r) : data(r.data), shape(r.shape) {}
};

}  // namespace vesk::nn
