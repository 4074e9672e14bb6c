// The length checks of pushes into transition stores: one row (obs, next_obs, then action) or a batch.
#pragma once

#include <cstddef>
#include <string>

#include "common/checked.hpp"
#include "common/core_error.hpp"

namespace vesk::buffer {

inline Status check_row_lengths(std::size_t obs_len, std::size_t next_obs_len, std::size_t action_len,
                                std::size_t obs_dim, std::size_t act_dim) {
    if (obs_len != obs_dim)
        return CoreError::shape_mismatch("obs_dim=" + std::to_string(obs_dim), "obs.len()=" + std::to_string(obs_len));
    if (next_obs_len != obs_dim)
        return CoreError::shape_mismatch("obs_dim=" + std::to_string(obs_dim),
                                         "next_obs.len()=" + std::to_string(next_obs_len));
    if (action_len != act_dim)
        return CoreError::shape_mismatch("act_dim=" + std::to_string(act_dim),
                                         "action.len()=" + std::to_string(action_len));
    return {};
}

// A batch of n rows: obs and next_obs hold n * obs_dim values, actions n * act_dim, each flag column n.
// One ShapeMismatch lists all six lengths. A product that overflows cannot equal any real length.
inline Status check_batch_lengths(std::size_t n, std::size_t obs_len, std::size_t next_obs_len, std::size_t actions_len,
                                  std::size_t terminated_len, std::size_t truncated_len, std::size_t obs_dim,
                                  std::size_t act_dim) {
    auto matches = [n](std::size_t len, std::size_t dim) {
        auto want = checked_mul(n, dim);
        return want && *want == len;
    };
    if (matches(obs_len, obs_dim) && matches(next_obs_len, obs_dim) && matches(actions_len, act_dim) &&
        terminated_len == n && truncated_len == n)
        return {};
    auto str = [](std::size_t v) { return std::to_string(v); };
    return CoreError::shape_mismatch("n=" + str(n) + ", obs_dim=" + str(obs_dim) + ", act_dim=" + str(act_dim),
                                     "obs=" + str(obs_len) + ", next_obs=" + str(next_obs_len) +
                                         ", act=" + str(actions_len) + ", rew=" + str(n) +
                                         ", term=" + str(terminated_len) + ", trunc=" + str(truncated_len));
}

}  // namespace vesk::buffer
