// The saved state of episode spans: the listed spans and the open one, checked against the ring they cover.
#include <string>

#include "buffer/episode.hpp"

namespace vesk::buffer {

namespace {
// Short helper for the refusal messages below.
std::string str(std::uint64_t v) { return std::to_string(v); }
}  // namespace

void EpisodeTracker::save_config(state::Writer& w) const { w.scalar<std::uint64_t>("ring_capacity", ring_capacity_); }

// Only start and length are saved. The complete flag is not saved because every listed span is
// complete, and load_contents sets it to true.
void EpisodeTracker::save_state(state::Writer& w) const {
    const std::uint64_t n = episodes_.size();
    std::span<std::uint64_t> starts = w.array<std::uint64_t>("starts", {n});
    std::span<std::uint64_t> lengths = w.array<std::uint64_t>("lengths", {n});
    for (std::uint64_t i = 0; i < n; ++i) {
        starts[i] = episodes_[i].start;
        lengths[i] = episodes_[i].length;
    }
    // With no open span, current_start is written as 0. load_contents requires exactly that pair
    // (current_len 0, current_start 0).
    w.scalar<std::uint64_t>("current_start", current_start_.value_or(0));
    w.scalar<std::uint64_t>("current_len", current_len_);
}

EpisodeTracker EpisodeTracker::load_state(state::Reader& r) {
    // Capacity comes from the configuration and is checked before the contents are read against
    // it.
    const auto capacity = r.scalar<std::uint64_t>("ring_capacity");
    if (capacity == 0) r.invalid("ring_capacity", "is 0: positions are taken modulo the capacity");
    return load_contents(r, capacity);
}

EpisodeTracker EpisodeTracker::load_contents(state::Reader& r, std::uint64_t ring_capacity) {
    EpisodeTracker t(ring_capacity);
    // The span count is taken from the shape of "starts", and both arrays are then read with the
    // shape {n}.
    const std::uint64_t n = r.shape<std::uint64_t>("starts", 1)[0];
    const std::vector<std::uint64_t> starts = r.std_vector<std::uint64_t>("starts", {n});
    const std::vector<std::uint64_t> lengths = r.std_vector<std::uint64_t>("lengths", {n});
    t.episodes_.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Each listed span must start inside the ring and be 1 to capacity long. A span as long as
        // the ring, such as length 10 with capacity 10, is accepted.
        if (starts[i] >= ring_capacity)
            r.invalid("starts", "holds " + str(starts[i]) + ", past the ring's " + str(ring_capacity) + " positions");
        if (lengths[i] == 0 || lengths[i] > ring_capacity)
            r.invalid("lengths", "holds " + str(lengths[i]) + ": a span is 1 to " + str(ring_capacity) + " long");
        t.episodes_.push_back(EpisodeSpan{starts[i], lengths[i], true});
    }
    const auto current_start = r.scalar<std::uint64_t>("current_start");
    const auto current_len = r.scalar<std::uint64_t>("current_len");
    // An open span can cover at most every slot of the ring.
    if (current_len > ring_capacity)
        r.invalid("current_len", "is " + str(current_len) + ", longer than the ring's " + str(ring_capacity));
    // When current_len is 0, current_start must be 0; otherwise current_start must lie inside the
    // ring. For example, current_len 0 with current_start 3 is refused.
    if (current_len == 0 ? current_start != 0 : current_start >= ring_capacity)
        r.invalid("current_start", "is " + str(current_start) + " with current_len " + str(current_len));
    // current_start_ is set only for a nonzero length, restoring the invariant that current_len is
    // 0 exactly when no span is open.
    if (current_len) t.current_start_ = current_start;
    t.current_len_ = current_len;
    return t;
}

// Checks this tracker against `ring`; `r` is used only to report a refusal.
void EpisodeTracker::check_rows(state::Reader& r, const RingBuffer& ring) const {
    const std::uint64_t count = ring.count();
    // Until the ring is full its rows are slots 0 .. count-1 and no span wraps.
    if (!ring.full()) {
        for (const EpisodeSpan& e : episodes_)
            if (e.start + e.length > count)
                r.invalid("starts", "holds a span of " + str(e.start) + " + " + str(e.length) + ", past the " +
                                        str(count) + " rows");
        if (current_len_ && *current_start_ + current_len_ > count)
            r.invalid("current_start", "is " + str(*current_start_) + ": the open span of " + str(current_len_) +
                                           " reaches past the " + str(count) + " rows");
    }
    // Holds whether or not the ring is full. Example: capacity 10, start 8 and length 4 end at
    // (8+4)%10=2, so the write position must be 2 modulo 10.
    if (current_len_ && (*current_start_ + current_len_) % ring_capacity_ != ring.write_pos() % ring_capacity_)
        r.invalid("current_start", "is " + str(*current_start_) + ": the open span of " + str(current_len_) +
                                       " does not end at the write position " + str(ring.write_pos()));
}

}  // namespace vesk::buffer
