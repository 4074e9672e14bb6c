// ExperienceTable: checked appends.
#include "buffer/experience_table.hpp"

#include "buffer/append.hpp"
#include "buffer/ringbuf.hpp"
#include "buffer/row_check.hpp"

namespace vesk::buffer {

// Wrong lengths are refused before any column is touched.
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

    // All six reservations succeeded, so none of the appends below reallocates: the table gains
    // the whole row, or it gains nothing if a reservation threw.
    append_reserved(obs_, obs);
    append_reserved(next_obs_, next_obs);
    append_reserved(actions_, action);
    rewards_.push_back(reward);
    // Flags are stored as one byte each, 0 or 1.
    terminated_.push_back(terminated ? 1 : 0);
    truncated_.push_back(truncated ? 1 : 0);
    // count_ is raised last, once every column has grown by one row, so len() matches each column.
    ++count_;
    return {};
}

// std::vector::clear keeps each column's capacity, so the next phase's pushes reuse the memory.
void ExperienceTable::clear() {
    obs_.clear();
    next_obs_.clear();
    actions_.clear();
    rewards_.clear();
    terminated_.clear();
    truncated_.clear();
    count_ = 0;
}

void ExperienceTable::save_config(state::Writer& w) const {
    w.scalar<std::uint64_t>("obs_dim", obs_dim_);
    w.scalar<std::uint64_t>("act_dim", act_dim_);
}

// Row columns are written with shapes (n, width); rewards and both flag columns as 1-D arrays of
// n.
void ExperienceTable::save_state(state::Writer& w) const {
    const std::uint64_t n = count_;
    w.values<float>("obs", obs_, {n, obs_dim_});
    w.values<float>("next_obs", next_obs_, {n, obs_dim_});
    w.values<float>("actions", actions_, {n, act_dim_});
    w.values<float>("rewards", rewards_);
    w.values<std::uint8_t>("terminated", terminated_);
    w.values<std::uint8_t>("truncated", truncated_);
}

// Widths come from the configuration. The row count n comes from the shape of "rewards", and every
// other column is read with a shape built from n, so all columns agree on n rows.
ExperienceTable ExperienceTable::load_state(state::Reader& r) {
    ExperienceTable t(r.scalar<std::uint64_t>("obs_dim"), r.scalar<std::uint64_t>("act_dim"));
    const std::uint64_t n = r.shape<float>("rewards", 1)[0];
    t.obs_ = r.std_vector<float>("obs", {n, t.obs_dim_});
    t.next_obs_ = r.std_vector<float>("next_obs", {n, t.obs_dim_});
    t.actions_ = r.std_vector<float>("actions", {n, t.act_dim_});
    t.rewards_ = r.std_vector<float>("rewards", {n});
    t.terminated_ = r.std_vector<std::uint8_t>("terminated", {n});
    t.truncated_ = r.std_vector<std::uint8_t>("truncated", {n});
    // Both flag columns are checked after reading and before the table is returned.
    check_state_flags(r, "terminated", t.terminated_);
    check_state_flags(r, "truncated", t.truncated_);
    // count_ is set only after every column has been read and checked.
    t.count_ = n;
    return t;
}

}  // namespace vesk::buffer
