// HERBuffer: hindsight relabelling of goal-conditioned transitions over a ring with episode spans.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "buffer/episode.hpp"
#include "buffer/ringbuf.hpp"
#include "common/core_error.hpp"
#include "common/rng.hpp"

namespace vesk::buffer {

// How the goal step of a relabelled row is chosen, for a source step k of a span of length L:
// Final: L - 1; Future: uniform in [k + 1, L) (k itself at the last step); Episode: uniform in [0, L).
enum class HerStrategy { Final, Future, Episode };

// "final", "future" or "episode", matched exactly; nothing for any other text.
std::optional<HerStrategy> her_strategy_from_name(std::string_view name);
// The name her_strategy_from_name takes for `strategy`.
std::string_view her_strategy_name(HerStrategy strategy);

// Every observation holds an achieved goal at [achieved_goal_start, + goal_dim) and a desired goal at
// [desired_goal_start, + goal_dim); both slices lie inside obs_dim (checked at construction).
// A relabelled row takes a stored transition, replaces its desired goal (in obs and next_obs) by the
// achieved goal of a later (or final, or any) step of the same complete episode, and scores it 0.0 when
// that goal is within goal_tolerance of the row's own achieved goal, else -1.0.
class HERBuffer {
public:
    // Buffer errors: capacity 0, a goal slice outside obs_dim, a column size that overflows.
    static Result<HERBuffer> create(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim,
                                    std::uint64_t goal_dim, std::uint64_t achieved_goal_start,
                                    std::uint64_t desired_goal_start, HerStrategy strategy, std::uint64_t k,
                                    float goal_tolerance);

    // The tracked push: a rejected row changes nothing.
    Status push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                float reward, bool terminated, bool truncated);

    // batch_size rows: batch_size - n_her uniform rows (ring sample seeded by the generator's first 64-bit
    // output), then n_her relabelled rows, n_her = ceil(float32(batch_size) * her_ratio) saturated and never
    // more than batch_size. Fails when the ring is empty or no episode is complete, also when no row would
    // be relabelled.
    Result<SampledBatch> sample(std::uint64_t batch_size, std::uint64_t seed, float her_ratio) const;

    std::uint64_t count() const { return ring_.count(); }
    std::uint64_t num_complete_episodes() const { return tracker_.num_complete_episodes(); }
    const RingBuffer& ring() const { return ring_; }
    const EpisodeTracker& tracker() const { return tracker_; }
    HerStrategy strategy() const { return strategy_; }
    std::uint64_t k() const { return k_; }

    // State: the configuration (the constructor's parameters, "strategy" as text), the ring's rows and the
    // tracker's contents under "episodes." (their spans checked against the rows).
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static HERBuffer load_state(state::Reader& r);

private:
    HERBuffer(EpisodeTracker tracker, HerStrategy strategy, std::uint64_t k, RingBuffer ring, std::uint64_t goal_dim,
              std::uint64_t achieved_goal_start, std::uint64_t desired_goal_start, float goal_tolerance);
    // Appends one relabelled row drawn from the complete spans `complete`.
    void relabel_row(SampledBatch& batch, std::span<const std::uint64_t> complete, Rng& rng) const;

    EpisodeTracker tracker_;
    HerStrategy strategy_;
    std::uint64_t k_;  // kept from the constructor; no operation reads it
    RingBuffer ring_;
    std::uint64_t obs_dim_;
    std::uint64_t act_dim_;
    std::uint64_t goal_dim_;
    std::uint64_t achieved_goal_start_;
    std::uint64_t desired_goal_start_;
    std::uint64_t capacity_;
    float goal_tolerance_;
};

}  // namespace vesk::buffer
