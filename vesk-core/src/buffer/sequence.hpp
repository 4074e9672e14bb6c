// SequenceReplayBuffer: contiguous windows inside complete episodes, for recurrent and sequence models.
#pragma once

#include <cstdint>
#include <span>

#include "buffer/episode.hpp"
#include "buffer/ringbuf.hpp"
#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::buffer {

// batch_size windows of seq_len consecutive transitions, window after window, step after step: element
// [b, t, ...] of each column belongs to step t of window b.
struct SequenceBatch {
    UninitVector<float> obs;                // batch_size * seq_len * obs_dim
    UninitVector<float> next_obs;           // batch_size * seq_len * obs_dim
    UninitVector<float> actions;            // batch_size * seq_len * act_dim
    UninitVector<float> rewards;            // batch_size * seq_len
    UninitVector<std::uint8_t> terminated;  // batch_size * seq_len, 0 or 1
    UninitVector<std::uint8_t> truncated;   // batch_size * seq_len, 0 or 1
    std::uint64_t obs_dim = 0;
    std::uint64_t act_dim = 0;
    std::uint64_t batch_size = 0;
    std::uint64_t seq_len = 0;
};

// A transition ring with episode spans kept by the tracked push. A window never crosses an episode
// boundary: it lies inside one span closed by a done flag, none of whose slots has been overwritten since.
class SequenceReplayBuffer {
public:
    // Buffer errors: capacity 0, a column size that overflows.
    static Result<SequenceReplayBuffer> create(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim);

    // The tracked push: a rejected row changes nothing.
    Status push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                float reward, bool terminated, bool truncated);

    // Uniform rows of the ring, ignoring episodes.
    Result<SampledBatch> sample(std::uint64_t batch_size, std::uint64_t seed) const {
        return ring_.sample(batch_size, seed);
    }
    // The tracker's windows for (batch_size, seq_len, seed), then their rows copied out as contiguous blocks
    // (two per window when it wraps past the ring's last slot). Throws std::bad_alloc when the columns'
    // sizes overflow or cannot be allocated.
    Result<SequenceBatch> sample_sequences(std::uint64_t batch_size, std::uint64_t seq_len, std::uint64_t seed) const;

    std::uint64_t count() const { return ring_.count(); }
    std::uint64_t num_complete_episodes() const { return tracker_.num_complete_episodes(); }
    const RingBuffer& ring() const { return ring_; }
    const EpisodeTracker& tracker() const { return tracker_; }

    // State: the ring's keys without columns (its configuration being the buffer's) and the tracker's contents
    // under "episodes." (their spans checked against the rows).
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static SequenceReplayBuffer load_state(state::Reader& r);

private:
    SequenceReplayBuffer(EpisodeTracker tracker, RingBuffer ring)
        : tracker_(std::move(tracker)), ring_(std::move(ring)) {}

    EpisodeTracker tracker_;
    RingBuffer ring_;
};

}  // namespace vesk::buffer
