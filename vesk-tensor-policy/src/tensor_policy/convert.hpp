// Conversions and checks of the `tensor` backend, with the texts its errors carry.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "nn/net_error.hpp"
#include "nn/tensor_record.hpp"

namespace vesk::tensor_policy {

// An action value as an unsigned 32-bit index: NaN and negatives give 0, values above the largest float32
// below 2^32 give 4294967295, the rest their truncation toward zero.
inline std::uint32_t action_index(float x) {
    if (!(x > 0.0f)) return 0;
    if (x > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

// Checks that a record is [rows, cols] with rows * cols values, as building a two-dimensional tensor
// does: Backend "Shape mismatch, got buffer of size {} which is compatible with shape {}" otherwise.
// The record must have two dimensions.
nn::NetStatus check_filled(const nn::TensorView& record);

// Backend "shape mismatch in {op}, lhs: {lhs}, rhs: {rhs}".
nn::NetError shape_conflict(const std::string& op, std::span<const std::uint64_t> lhs,
                            std::span<const std::uint64_t> rhs);

}  // namespace vesk::tensor_policy
