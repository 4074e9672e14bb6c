// The saved state of the buffers that follow episodes (SequenceReplayBuffer, HERBuffer): their ring's rows and
// their tracker's spans, which must lie inside those rows.
#include "buffer/her.hpp"
#include "buffer/sequence.hpp"

namespace vesk::buffer {

namespace {

void save_tracked(state::Writer& w, const RingBuffer& ring, const EpisodeTracker& tracker) {
    ring.save_state(w, false);
    auto scope = w.scope("episodes");
    tracker.save_state(w);
}

// The tracker over `ring`, read from "episodes." and checked against the ring's rows.
EpisodeTracker load_tracker(state::Reader& r, const RingBuffer& ring) {
    auto scope = r.scope("episodes");
    EpisodeTracker t = EpisodeTracker::load_contents(r, ring.capacity());
    t.check_rows(r, ring);
    return t;
}

}  // namespace

void SequenceReplayBuffer::save_config(state::Writer& w) const { ring_.save_config(w); }
void SequenceReplayBuffer::save_state(state::Writer& w) const { save_tracked(w, ring_, tracker_); }

SequenceReplayBuffer SequenceReplayBuffer::load_state(state::Reader& r) {
    RingBuffer ring = RingBuffer::load_state(r, false);
    if (ring.capacity() == 0) r.invalid("capacity", "is 0: positions are taken modulo the capacity");
    EpisodeTracker tracker = load_tracker(r, ring);
    return SequenceReplayBuffer(std::move(tracker), std::move(ring));
}

void HERBuffer::save_config(state::Writer& w) const {
    ring_.save_config(w);
    w.scalar<std::uint64_t>("goal_dim", goal_dim_);
    w.scalar<std::uint64_t>("achieved_goal_start", achieved_goal_start_);
    w.scalar<std::uint64_t>("desired_goal_start", desired_goal_start_);
    w.text("strategy", her_strategy_name(strategy_));
    w.scalar<std::uint64_t>("k", k_);
    w.scalar<float>("goal_tolerance", goal_tolerance_);
}

void HERBuffer::save_state(state::Writer& w) const { save_tracked(w, ring_, tracker_); }

HERBuffer HERBuffer::load_state(state::Reader& r) {
    RingBuffer ring = RingBuffer::load_state(r, false);
    const auto goal_dim = r.scalar<std::uint64_t>("goal_dim");
    const auto achieved = r.scalar<std::uint64_t>("achieved_goal_start");
    const auto desired = r.scalar<std::uint64_t>("desired_goal_start");
    const std::string name = r.text("strategy");
    const std::optional<HerStrategy> strategy = her_strategy_from_name(name);
    if (!strategy) r.invalid("strategy", "is no HER strategy: 'final', 'future' or 'episode'");
    const auto k = r.scalar<std::uint64_t>("k");
    const auto tolerance = r.scalar<float>("goal_tolerance");
    if (ring.capacity() == 0) r.invalid("capacity", "is 0: positions are taken modulo the capacity");
    // The constructor's own checks, on a ring of no rows; the loaded ring then takes its place.
    Result<HERBuffer> made =
        create(ring.capacity(), ring.obs_dim(), ring.act_dim(), goal_dim, achieved, desired, *strategy, k, tolerance);
    if (!made) r.invalid("goal_dim", "does not fit the buffer: " + made.error().display());
    HERBuffer b = std::move(made).value();
    b.tracker_ = load_tracker(r, ring);
    b.ring_ = std::move(ring);
    return b;
}

}  // namespace vesk::buffer
