// Episode spans over the positions of a fixed-capacity ring, and seeded windows inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "buffer/ringbuf.hpp"
#include "common/core_error.hpp"
#include "common/state.hpp"

namespace vesk::buffer {

// `length` consecutive ring positions start, start + 1, ... (mod ring_capacity).
struct EpisodeSpan {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool complete = false;
};

// One sampled window: the span's index in the tracker's list, its first ring position, its length.
struct EpisodeWindow {
    std::uint64_t episode_idx = 0;
    std::uint64_t ring_start = 0;
    std::uint64_t length = 0;

    bool operator==(const EpisodeWindow&) const = default;
};

// Records which ring positions belong to which episode. It works on positions only and trusts its caller to
// report the positions it really writes. Invariants: ring_capacity >= 1; current_len is 0 exactly when no
// span is open; every listed span was closed by a done flag, so it is complete and at least 1 long; spans
// keep the order in which they closed.
class EpisodeTracker {
public:
    // A Buffer error for a capacity of 0: positions are taken modulo the capacity.
    static Result<EpisodeTracker> create(std::uint64_t ring_capacity);

    // Counts a push at write_pos into the open span (opening one there if none is), and closes it on done.
    void notify_push(std::uint64_t write_pos, bool done);
    // Drops every span, listed or open, that shares a slot with write_pos .. write_pos + count - 1 (mod C).
    void invalidate_overwritten(std::uint64_t write_pos, std::uint64_t count);
    // Indices of the complete listed spans at least min_length long, ascending.
    std::vector<std::uint64_t> episodes_at_least(std::uint64_t min_length) const;
    // batch_size windows of seq_len positions, each inside one complete span at least seq_len long;
    // one draw for the span and one more for the offset when the span is longer than seq_len.
    // Throws std::bad_alloc when batch_size windows cannot be allocated.
    Result<std::vector<EpisodeWindow>> sample_windows(std::uint64_t batch_size, std::uint64_t seq_len,
                                                      std::uint64_t seed) const;
    std::uint64_t num_complete_episodes() const;

    const std::vector<EpisodeSpan>& episodes() const { return episodes_; }
    std::optional<std::uint64_t> current_start() const { return current_start_; }
    std::uint64_t current_len() const { return current_len_; }
    std::uint64_t ring_capacity() const { return ring_capacity_; }

    // State. Configuration: "ring_capacity". Contents: "starts" and "lengths" (uint64, one per listed span),
    // "current_start" and "current_len" (the open span; both 0 when none is open). A span must lie in the ring:
    // start < ring_capacity, 1 <= length <= ring_capacity; anything else is refused.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static EpisodeTracker load_state(state::Reader& r);
    // The contents alone, for a tracker whose owner gives the ring capacity (the owner's "capacity").
    static EpisodeTracker load_contents(state::Reader& r, std::uint64_t ring_capacity);
    // Refuses (StateError) spans that reach past the rows `ring` holds, or an open span that does not end at
    // its write position: the state of a tracker kept by tracked_push over that ring never has them.
    void check_rows(state::Reader& r, const RingBuffer& ring) const;

private:
    explicit EpisodeTracker(std::uint64_t ring_capacity) : ring_capacity_(ring_capacity) {}
    // True when the run a .. a + n - 1 shares a slot with the span start .. start + length - 1 (mod C):
    // the span begins inside the run, or contains the run's first slot.
    bool overlaps(std::uint64_t start, std::uint64_t length, std::uint64_t a, std::uint64_t n) const;

    std::optional<std::uint64_t> current_start_;
    std::vector<EpisodeSpan> episodes_;
    std::uint64_t ring_capacity_;
    std::uint64_t current_len_ = 0;
};

// Pushes one row into `ring` and keeps `tracker` (whose ring_capacity is the ring's capacity) in step: a
// slot about to be overwritten first loses every span over it, then the push counts into the open span,
// which either flag closes. The ring validates the row before the tracker changes, so a rejected push
// changes nothing.
Status tracked_push(RingBuffer& ring, EpisodeTracker& tracker, std::span<const float> obs,
                    std::span<const float> next_obs, float reward, std::span<const float> action, bool terminated,
                    bool truncated);

}  // namespace vesk::buffer
