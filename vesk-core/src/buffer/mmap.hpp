// MmapStore: a replay buffer of two tiers, the newest rows in an in-memory ring and older rows
// spilled to a memory-mapped file, sampled uniformly across both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "buffer/ringbuf.hpp"
#include "buffer/spill_file.hpp"
#include "common/core_error.hpp"
#include "common/state.hpp"

namespace vesk::buffer {

// Pushing onto a full hot ring first copies the row it overwrites (the oldest hot row) into the
// cold tier, whose cold_capacity() = total_capacity - hot_capacity records form a ring of their
// own in the spill file; so the store keeps the newest total_capacity rows. With a cold capacity
// of 0 the oldest hot row is simply dropped and no file is ever made.
//
// Invariants: cold_count <= cold_capacity; spills write slots 0, 1, ... and wrap only after all
// are written, so slots below cold_count hold valid records; cold_count > 0 implies the file is
// open. Not synchronised: one caller at a time.
//
// A store copied into a forked child shares the parent's spill file and maps. The copy's cold tier
// is not its own: the first push that would spill and the first sample refuse with an Io error and
// drop it (len() falls to the hot count), and close or release lets go of the copy's handles
// without writing, flushing or removing anything. The parent's store is unaffected.
class MmapStore {
public:
    // Checks the sizes (Buffer errors) and builds the hot ring. Touches no file.
    static Result<MmapStore> create(std::uint64_t hot_capacity, std::uint64_t total_capacity, std::uint64_t obs_dim,
                                    std::uint64_t act_dim, std::string cold_path);

    MmapStore(MmapStore&&) noexcept = default;
    MmapStore& operator=(MmapStore&&) = delete;
    // Releasing the store closes it; a failure to remove the file is ignored here.
    ~MmapStore() { (void)close(); }

    // Checks the three lengths, spills the oldest hot row when the hot ring is full (creating the
    // spill file at the first spill), then pushes. A failed push changes neither tier.
    Status push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                float reward, bool terminated, bool truncated);

    // n = rewards.size() rows, every length checked against n first; a flag is set when its value
    // is not 0.0 (NaN included). The first failing row stops the batch; earlier rows stay.
    Status push_batch(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> actions,
                      std::span<const float> rewards, std::span<const float> terminated,
                      std::span<const float> truncated);

    // One uniform draw over [0, len()) per row: draws below cold_count read that cold slot, the
    // rest the hot ring position draw - cold_count. Flushes and remaps the file first when rows
    // were spilled since the last sample.
    Result<SampledBatch> sample(std::uint64_t batch_size, std::uint64_t seed);

    // Unmaps and closes the spill file and removes it if its directory entry (in the directory
    // resolved when the file was created) still names it. The cold tier is emptied whatever happens;
    // a failed removal is reported. The hot ring stays as it is.
    Status close();

    // State, with every row of both tiers. Configuration: "hot_capacity", "total_capacity", "obs_dim",
    // "act_dim" (not the spill file's path: a state is loaded into a buffer of its own file). Contents: the hot
    // ring's keys under "hot." and the cold ring's under "cold." ("pos", "obs", "next_obs", "actions",
    // "rewards", "terminated", "truncated", its rows in slot order). save_state reads the cold rows through
    // the file's map: an Io error in a forked copy, whose cold tier is not its own.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    Status save_state(state::Writer& w) const;
    // A state read and checked, not yet in any store.
    struct Loaded {
        RingBuffer hot;
        std::uint64_t cold_count = 0;
        std::uint64_t cold_pos = 0;
        UninitVector<float> obs, next_obs, actions, rewards;
        UninitVector<std::uint8_t> terminated, truncated;
    };
    static Loaded read_state(state::Reader& r);
    // Replaces both tiers with a loaded state of this store's configuration. The cold rows are written into
    // this store's spill file, opened first when it is not yet: a failure to open it (or a forked copy's
    // cold tier) is reported before anything changes.
    Status load_state(Loaded&& loaded);

    std::uint64_t len() const { return hot_.count() + cold_count_; }
    std::uint64_t cold_count() const { return cold_count_; }
    std::uint64_t cold_capacity() const { return layout_.capacity; }
    const std::string& cold_path() const { return cold_path_; }

private:
    MmapStore(RingBuffer hot, std::string cold_path, const SpillLayout& layout)
        : hot_(std::move(hot)), cold_path_(std::move(cold_path)), layout_(layout) {}

    // Drops the cold tier of a copy in a process that does not own the spill file, with the error
    // that says so; nothing to do for the owner or without a file.
    Status check_cold_tier();

    // Copies the k oldest hot rows (slots write_pos .. write_pos + k - 1, which the next k pushes
    // overwrite; write_pos + k <= capacity) into the cold ring, opening the file at the first spill.
    Status spill_oldest(std::uint64_t k);

    RingBuffer hot_;
    std::string cold_path_;
    SpillLayout layout_;
    SpillFile spill_;
    std::uint64_t cold_count_ = 0;
    std::uint64_t cold_write_pos_ = 0;
    bool cold_dirty_ = false;
};

}  // namespace vesk::buffer
