// Episode tracker: span bookkeeping, invalidation of overwritten slots and window sampling.
#include "buffer/episode.hpp"

#include <new>
#include <string>

#include "common/rng.hpp"

namespace vesk::buffer {

// A capacity of 0 is refused because overlaps and sample_windows take positions modulo the
// capacity.
Result<EpisodeTracker> EpisodeTracker::create(std::uint64_t ring_capacity) {
    if (ring_capacity == 0) return CoreError::buffer("ring_capacity must be at least 1");
    return EpisodeTracker(ring_capacity);
}

// write_pos is read only when a span opens; later pushes just add 1 to the length, so the caller
// must push to consecutive positions. For example, pushes at 5, 6 and 7 with done on the third
// list {5, 3, complete}.
void EpisodeTracker::notify_push(std::uint64_t write_pos, bool done) {
    if (current_start_) {
        ++current_len_;
    } else {
        current_start_ = write_pos;
        current_len_ = 1;
    }
    if (done) {
        episodes_.push_back({*current_start_, current_len_, true});
        current_start_.reset();
        current_len_ = 0;
    }
}

// Uses modular distances in both directions. Example with C=10: the span start 8, length 4 covers
// slots 8, 9, 0 and 1. For the run a=0, n=1, ahead=(8+10-0)%10=8 is not below 1, but
// behind=(0+10-8)%10=2 is below 4, so they overlap.
bool EpisodeTracker::overlaps(std::uint64_t start, std::uint64_t length, std::uint64_t a, std::uint64_t n) const {
    const std::uint64_t c = ring_capacity_;
    const std::uint64_t ahead = (start + c - a) % c;   // slots `start` lies after a
    const std::uint64_t behind = (a + c - start) % c;  // slots a lies after `start`
    return ahead < n || behind < length;
}

// A run of 0 slots overwrites nothing.
void EpisodeTracker::invalidate_overwritten(std::uint64_t write_pos, std::uint64_t count) {
    if (count == 0) return;
    // erase_if keeps the surviving spans in order, which preserves the closing-order invariant.
    std::erase_if(episodes_,
                  [&](const EpisodeSpan& s) { return s.length > 0 && overlaps(s.start, s.length, write_pos, count); });
    // An overwritten open span is discarded outright; the next notify_push opens a fresh span at
    // its own write position.
    if (current_start_ && current_len_ > 0 && overlaps(*current_start_, current_len_, write_pos, count)) {
        current_start_.reset();
        current_len_ = 0;
    }
}

// Returns indices into episodes_ rather than copies, so each window can name its episode.
std::vector<std::uint64_t> EpisodeTracker::episodes_at_least(std::uint64_t min_length) const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < episodes_.size(); ++i)
        if (episodes_[i].complete && episodes_[i].length >= min_length) out.push_back(i);
    return out;
}

Result<std::vector<EpisodeWindow>> EpisodeTracker::sample_windows(std::uint64_t batch_size, std::uint64_t seq_len,
                                                                  std::uint64_t seed) const {
    const std::vector<std::uint64_t> eligible = episodes_at_least(seq_len);
    // Also taken when no span is listed at all.
    if (eligible.empty()) return CoreError::buffer("no episodes with length >= " + std::to_string(seq_len));

    std::vector<EpisodeWindow> windows;
    // A request larger than any vector can hold is reported as bad_alloc, the same way as a failed
    // allocation.
    if (batch_size > windows.max_size()) throw std::bad_alloc();
    windows.reserve(batch_size);

    Rng rng(seed);
    for (std::uint64_t k = 0; k < batch_size; ++k) {
        // Every eligible span is equally likely, whatever its length.
        const std::uint64_t i = eligible[rng.below(eligible.size())];
        const EpisodeSpan& s = episodes_[i];
        // d is the slack and cannot underflow, because eligible spans are at least seq_len long.
        // Example: length 7 and seq_len 5 give d=2, so rng.below(3) picks offset 0, 1 or 2. Equal
        // lengths use offset 0 without a draw, which shifts the draws of later windows.
        const std::uint64_t d = s.length - seq_len;
        const std::uint64_t off = d > 0 ? rng.below(d + 1) : 0;
        // The start wraps: span start 8, offset 3 and capacity 10 give ring_start 1.
        windows.push_back({i, (s.start + off) % ring_capacity_, seq_len});
    }
    return windows;
}

std::uint64_t EpisodeTracker::num_complete_episodes() const {
    std::uint64_t n = 0;
    for (const EpisodeSpan& s : episodes_) n += s.complete ? 1 : 0;
    return n;
}

Status tracked_push(RingBuffer& ring, EpisodeTracker& tracker, std::span<const float> obs,
                    std::span<const float> next_obs, float reward, std::span<const float> action, bool terminated,
                    bool truncated) {
    // Read before the push, because the push moves the write position. p is the slot this row
    // lands in, and `overwrites` records whether that slot already held a row.
    const std::uint64_t p = ring.write_pos();
    const bool overwrites = ring.full();
    // The tracker operations do not depend on the ring's contents, so invalidating after the ring has
    // accepted the row leaves the same state as invalidating before it.
    Status pushed = ring.push(obs, next_obs, reward, action, terminated, truncated);
    if (!pushed) return pushed;
    // One push overwrites exactly one slot, and only once the ring is full.
    if (overwrites) tracker.invalidate_overwritten(p, 1);
    // Either flag closes the open span.
    tracker.notify_push(p, terminated || truncated);
    return {};
}

}  // namespace vesk::buffer
