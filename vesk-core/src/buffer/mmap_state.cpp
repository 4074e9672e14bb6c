// The saved state of the two-tier buffer: the hot ring's rows and the cold ring's records, loaded back into a
// store's own spill file.
#include <string>

#include "buffer/mmap.hpp"

namespace vesk::buffer {

// Saves and restores the two-tier store. save_config records the shape. save_state writes the hot
// ring's rows under "hot" and, under "cold", every record read back from the spill file together
// with the cold write position. Restoring takes two steps. read_state checks everything the reader
// holds and collects it into a Loaded value without opening any spill file. load_state then
// applies that value to an existing store: it checks the configuration, opens or checks the file
// before writing any record, and replaces the counters and the hot ring only after every record is
// written.
void MmapStore::save_config(state::Writer& w) const {
    w.scalar<std::uint64_t>("hot_capacity", hot_.capacity());
    // The total is recorded as hot plus cold capacity. read_state hands this sum back to create
    // and takes the cold capacity from the store that results.
    w.scalar<std::uint64_t>("total_capacity", hot_.capacity() + layout_.capacity);
    w.scalar<std::uint64_t>("obs_dim", layout_.obs_dim);
    w.scalar<std::uint64_t>("act_dim", layout_.act_dim);
}

Status MmapStore::save_state(state::Writer& w) const {
    // Ownership of the spill file matters only when there are records to read from it; with no
    // cold records the cold arrays are written with zero rows.
    if (cold_count_ > 0)
        if (auto st = spill_.check_owner(); !st) return st;
    {
        // These braces close the "hot" scope before the "cold" scope opens at the same level.
        auto scope = w.scope("hot");
        hot_.save_state(w, false);
    }
    auto scope = w.scope("cold");
    const std::uint64_t n = cold_count_;
    const std::size_t od = layout_.obs_dim;
    const std::size_t ad = layout_.act_dim;
    w.scalar<std::uint64_t>("pos", cold_write_pos_);
    // The writer allocates the arrays and read_written_record fills them in place. Record s lands
    // at row s, so with obs_dim 3, record 2 starts at obs element 6.
    std::span<float> obs = w.array<float>("obs", {n, od});
    std::span<float> next_obs = w.array<float>("next_obs", {n, od});
    std::span<float> actions = w.array<float>("actions", {n, ad});
    std::span<float> rewards = w.array<float>("rewards", {n});
    std::span<std::uint8_t> terminated = w.array<std::uint8_t>("terminated", {n});
    std::span<std::uint8_t> truncated = w.array<std::uint8_t>("truncated", {n});
    for (std::uint64_t s = 0; s < n; ++s)
        spill_.read_written_record(s, obs.data() + s * od, next_obs.data() + s * od, actions.data() + s * ad,
                                   &rewards[s], &terminated[s], &truncated[s]);
    return {};
}

MmapStore::Loaded MmapStore::read_state(state::Reader& r) {
    const auto hot_capacity = r.scalar<std::uint64_t>("hot_capacity");
    const auto total_capacity = r.scalar<std::uint64_t>("total_capacity");
    const auto od = r.scalar<std::uint64_t>("obs_dim");
    const auto ad = r.scalar<std::uint64_t>("act_dim");
    // The configuration's own checks; its file is never made here.
    Result<MmapStore> shape = create(hot_capacity, total_capacity, od, ad, {});
    if (!shape) r.invalid("hot_capacity", "does not fit: " + shape.error().display());
    // The cold capacity taken from the checked configuration bounds both the row count and the
    // position below.
    const std::uint64_t cold_capacity = shape.value().cold_capacity();

    // The hot ring's configuration is the store's.
    Result<RingBuffer> ring = RingBuffer::create(hot_capacity, od, ad);
    if (!ring) r.invalid("hot_capacity", "does not fit: " + ring.error().display());
    // The lambda limits the "hot" scope to loading the rows, so the "cold" scope below is not
    // nested inside it.
    RingBuffer hot = [&] {
        auto scope = r.scope("hot");
        return RingBuffer::load_rows(r, std::move(ring).value(), false);
    }();
    auto scope = r.scope("cold");
    // The row count comes from the shape of rewards alone; each other cold array is then requested
    // with a shape built from that n.
    const std::uint64_t n = r.shape<float>("rewards", 1)[0];
    if (n > cold_capacity)
        r.invalid("rewards",
                  "holds " + std::to_string(n) + " rows, more than the cold capacity " + std::to_string(cold_capacity));
    const auto pos = r.scalar<std::uint64_t>("pos");
    check_state_position(r, "pos", pos, n, cold_capacity);
    Loaded l{
        .hot = std::move(hot),
        .cold_count = n,
        .cold_pos = pos,
        .obs = r.vector<float>("obs", {n, od}),
        .next_obs = r.vector<float>("next_obs", {n, od}),
        .actions = r.vector<float>("actions", {n, ad}),
        .rewards = r.vector<float>("rewards", {n}),
        .terminated = r.vector<std::uint8_t>("terminated", {n}),
        .truncated = r.vector<std::uint8_t>("truncated", {n}),
    };
    check_state_flags(r, "terminated", l.terminated);
    check_state_flags(r, "truncated", l.truncated);
    return l;
}

Status MmapStore::load_state(Loaded&& l) {
    // Only the hot ring's capacity and widths are compared with this store's.
    if (l.hot.capacity() != hot_.capacity() || l.hot.obs_dim() != layout_.obs_dim || l.hot.act_dim() != layout_.act_dim)
        return CoreError::buffer("a loaded state of another configuration");
    // Everything that can fail comes first: the file, which this store may not have opened yet.
    if (spill_.is_open()) {
        // A file that is already open is checked. A closed file is opened only when there are
        // records to write, so a state with no cold records leaves it closed.
        if (auto st = check_cold_tier(); !st) return st;
    } else if (l.cold_count > 0) {
        if (auto st = spill_.open(cold_path_, layout_); !st) return st;
    }
    const std::size_t od = layout_.obs_dim;
    const std::size_t ad = layout_.act_dim;
    for (std::uint64_t s = 0; s < l.cold_count; ++s)
        spill_.write_record(s, l.obs.data() + s * od, l.next_obs.data() + s * od, l.actions.data() + s * ad,
                            l.rewards[s], l.terminated[s] != 0, l.truncated[s] != 0);
    // The counters change only after every record has been written.
    cold_count_ = l.cold_count;
    cold_write_pos_ = l.cold_pos;
    if (spill_.is_open()) {
        // When the file stays closed, cold_count_ is 0 here, so no header is needed.
        spill_.write_header(cold_count_);
        cold_dirty_ = true;
    }
    // The hot ring is replaced last, after every step that can fail has passed.
    hot_ = std::move(l.hot);
    return {};
}

}  // namespace vesk::buffer
