// The record fill check and the shape-conflict error.
#include "tensor_policy/convert.hpp"

#include "common/checked.hpp"
#include "common/panic.hpp"

namespace vesk::tensor_policy {

// A record that is not two-dimensional is a broken invariant, so it panics instead of returning an
// error; only the fill check below is reported to the caller.
nn::NetStatus check_filled(const nn::TensorView& record) {
    if (record.shape.size() != 2) panic("expected a two-dimensional record, got shape " + nn::shape_text(record.shape));
    // An overflowing product of the two sizes yields no count and is refused like any wrong
    // length. Example: shape [3, 3] with 10 values gives 9 ≠ 10, hence "got buffer of size 10
    // which is compatible with shape [3, 3]".
    auto count = checked_mul(record.shape[0], record.shape[1]);
    if (!count || *count != record.data.size())
        return nn::NetError::backend("Shape mismatch, got buffer of size " + std::to_string(record.data.size()) +
                                     " which is compatible with shape " + nn::shape_text(record.shape));
    return {};
}

// The test shows the shape of this text, for instance "shape mismatch in matmul, lhs: [3, 5], rhs:
// [4, 8]".
nn::NetError shape_conflict(const std::string& op, std::span<const std::uint64_t> lhs,
                            std::span<const std::uint64_t> rhs) {
    return nn::NetError::backend("shape mismatch in " + op + ", lhs: " + nn::shape_text(lhs) +
                                 ", rhs: " + nn::shape_text(rhs));
}

}  // namespace vesk::tensor_policy
