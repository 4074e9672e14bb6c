// ExperienceTable: an append-only, columnar table of transitions for on-policy training.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/core_error.hpp"
#include "common/state.hpp"

namespace vesk::buffer {

// Every column holds exactly len() rows of its width. Growth is unbounded by design; a failed
// allocation throws std::bad_alloc and leaves the table as it was.
class ExperienceTable {
public:
    ExperienceTable(std::size_t obs_dim, std::size_t act_dim) : obs_dim_(obs_dim), act_dim_(act_dim) {}

    // Checks the three lengths (obs, next_obs, action, in that order), then appends one row.
    Status push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                float reward, bool terminated, bool truncated);

    // Copies of the columns: len() * obs_dim observations, row-major, and len() rewards.
    std::vector<float> observations() const { return obs_; }
    std::vector<float> rewards() const { return rewards_; }

    // Empties every column but keeps its memory for the next phase.
    void clear();

    std::size_t len() const { return count_; }
    std::size_t obs_dim() const { return obs_dim_; }
    std::size_t act_dim() const { return act_dim_; }

    // State Configuration: "obs_dim", "act_dim". Contents: the rows in order, "obs", "next_obs" (len, obs_dim),
    // "actions" (len, act_dim), "rewards", "terminated", "truncated" (len; flags 0 or 1).
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static ExperienceTable load_state(state::Reader& r);

private:
    std::vector<float> obs_;
    std::vector<float> next_obs_;
    std::vector<float> actions_;
    std::vector<float> rewards_;
    std::vector<std::uint8_t> terminated_;
    std::vector<std::uint8_t> truncated_;
    std::size_t obs_dim_;
    std::size_t act_dim_;
    std::size_t count_ = 0;
};

}  // namespace vesk::buffer
