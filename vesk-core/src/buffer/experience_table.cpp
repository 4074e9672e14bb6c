// ExperienceTable: checked appends.
#include "buffer/experience_table.hpp"

#include "buffer/append.hpp"
#include "buffer/row_check.hpp"

namespace vesk::buffer {

Status ExperienceTable::push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                             float reward, bool terminated, bool truncated) {
    if (auto st = check_row_lengths(obs.size(), next_obs.size(), action.size(), obs_dim_, act_dim_); !st) return st;

    // Reserve every column before touching any, so an allocation failure appends nothing.
    reserve_for_append(obs_, obs_dim_);
    reserve_for_append(next_obs_, obs_dim_);
    reserve_for_append(actions_, act_dim_);
    reserve_for_append(rewards_, 1);
    reserve_for_append(terminated_, 1);
    reserve_for_append(truncated_, 1);

    append_reserved(obs_, obs);
    append_reserved(next_obs_, next_obs);
    append_reserved(actions_, action);
    rewards_.push_back(reward);
    terminated_.push_back(terminated ? 1 : 0);
    truncated_.push_back(truncated ? 1 : 0);
    ++count_;
    return {};
}

void ExperienceTable::clear() {
    obs_.clear();
    next_obs_.clear();
    actions_.clear();
    rewards_.clear();
    terminated_.clear();
    truncated_.clear();
    count_ = 0;
}

}  // namespace vesk::buffer
