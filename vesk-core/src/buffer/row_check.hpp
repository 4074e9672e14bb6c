// The length checks every single-row push makes: obs, next_obs, then action.
#pragma once

#include <cstddef>
#include <string>

#include "common/core_error.hpp"

namespace vesk::buffer {

inline Status check_row_lengths(std::size_t obs_len, std::size_t next_obs_len, std::size_t action_len,
                                std::size_t obs_dim, std::size_t act_dim) {
    if (obs_len != obs_dim)
        return CoreError::shape_mismatch("obs_dim=" + std::to_string(obs_dim),
                                         "obs.len()=" + std::to_string(obs_len));
    if (next_obs_len != obs_dim)
        return CoreError::shape_mismatch("obs_dim=" + std::to_string(obs_dim),
                                         "next_obs.len()=" + std::to_string(next_obs_len));
    if (action_len != act_dim)
        return CoreError::shape_mismatch("act_dim=" + std::to_string(act_dim),
                                         "action.len()=" + std::to_string(action_len));
    return {};
}

}  // namespace vesk::buffer
