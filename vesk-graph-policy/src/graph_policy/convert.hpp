// Conversions of the `graph` backend: the signed action index and the observation record checks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "nn/tensor_record.hpp"

namespace vesk::graph_policy {

// An action value as a signed 32-bit index, truncated toward zero and saturating: 2^31 and above give
// 2147483647, -2^31 and below give -2147483648, NaN gives 0. Negative actions stay negative.
inline std::int64_t action_index(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

// The observation record of act and value: two dimensions, filled, obs_dim columns. Each failure is a
// broken invariant here (the binding checks the length first) and panics with the array library's text.
void check_obs_record(const nn::TensorView& obs, std::uint64_t obs_dim);

}  // namespace vesk::graph_policy
