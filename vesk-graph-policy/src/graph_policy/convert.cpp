// The observation record checks of act and value.
#include "graph_policy/convert.hpp"

#include <string>

#include "common/checked.hpp"
#include "common/panic.hpp"
#include "nn/net_error.hpp"

namespace vesk::graph_policy {

// Checks run in a fixed order (rank, then filled count, then width) and the first failure panics.
// A shape of [12] stops at the rank check even though its 12 values would match.
void check_obs_record(const nn::TensorView& obs, std::uint64_t obs_dim) {
    if (obs.shape.size() != 2) panic("expected 2D shape, got " + nn::shape_text(obs.shape));
    // When checked_mul gives no product, the shape panics with the same text as a count mismatch
    // rather than comparing a wrapped value.
    auto count = checked_mul(obs.shape[0], obs.shape[1]);
    if (!count || *count != obs.data.size())
        panic("Shape " + nn::shape_text(obs.shape) + " is invalid for input of size " +
              std::to_string(obs.data.size()));
    // Width is checked only after the count, so [2, 6] over 12 values passes the count and fails
    // here as "got 6 and 4" when obs_dim is 4.
    if (obs.shape[1] != obs_dim)
        panic("The inner dimension of matmul should be the same, but got " + std::to_string(obs.shape[1]) + " and " +
              std::to_string(obs_dim) + ".");
}

}  // namespace vesk::graph_policy
