// MmapStore: construction checks, spilling pushes, sampling across the tiers and closing.
#include "buffer/mmap.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "buffer/row_check.hpp"
#include "common/panic.hpp"
#include "common/rng.hpp"

namespace vesk::buffer {

Result<MmapStore> MmapStore::create(std::uint64_t hot_capacity, std::uint64_t total_capacity, std::uint64_t obs_dim,
                                    std::uint64_t act_dim, std::string cold_path) {
    if (hot_capacity == 0) return CoreError::buffer("hot_capacity must be > 0");
    if (total_capacity < hot_capacity) return CoreError::buffer("total_capacity must be >= hot_capacity");
    if (obs_dim == 0) return CoreError::buffer("obs_dim must be > 0");
    if (act_dim == 0) return CoreError::buffer("act_dim must be > 0");
    const std::uint64_t cold_capacity = total_capacity - hot_capacity;
    auto layout = SpillLayout::make(obs_dim, act_dim, cold_capacity);
    if (!layout)
        return CoreError::buffer("cold tier of " + std::to_string(cold_capacity) +
                                 " records is too large for one spill file");
    auto hot = RingBuffer::create(hot_capacity, obs_dim, act_dim);
    if (!hot) return hot.take_error();
    return MmapStore(std::move(hot).value(), std::move(cold_path), *layout);
}

Status MmapStore::check_cold_tier() {
    auto st = spill_.check_owner();
    if (!st) (void)close();
    return st;
}

Status MmapStore::spill_oldest(std::uint64_t k) {
    if (spill_.is_open()) {
        if (auto st = check_cold_tier(); !st) return st;
    } else {
        if (auto st = spill_.open(cold_path_, layout_); !st) return st;
        spill_.write_header(cold_count_);
    }
    const std::size_t od = layout_.obs_dim;
    const std::size_t ad = layout_.act_dim;
    const std::uint64_t first = hot_.write_pos();
    for (std::uint64_t slot = first; slot < first + k; ++slot) {
        spill_.write_record(cold_write_pos_, hot_.obs().data() + slot * od, hot_.next_obs().data() + slot * od,
                            hot_.actions().data() + slot * ad, hot_.rewards()[slot], hot_.terminated()[slot] != 0,
                            hot_.truncated()[slot] != 0);
        if (++cold_write_pos_ == layout_.capacity) cold_write_pos_ = 0;
        if (cold_count_ < layout_.capacity) ++cold_count_;
    }
    spill_.write_header(cold_count_);
    cold_dirty_ = true;
    return {};
}

Status MmapStore::push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                       float reward, bool terminated, bool truncated) {
    if (auto st = check_row_lengths(obs.size(), next_obs.size(), action.size(), layout_.obs_dim, layout_.act_dim); !st)
        return st;
    // With no cold capacity a full ring just overwrites its oldest row.
    if (hot_.full() && layout_.capacity > 0)
        if (auto st = spill_oldest(1); !st) return st;
    if (auto st = hot_.push(obs, next_obs, reward, action, terminated, truncated); !st)
        panic("hot ring refused a checked row: " + st.error().display());
    return {};
}

Status MmapStore::push_batch(std::span<const float> obs, std::span<const float> next_obs,
                             std::span<const float> actions, std::span<const float> rewards,
                             std::span<const float> terminated, std::span<const float> truncated) {
    const std::size_t n = rewards.size();
    if (auto st = check_batch_lengths(n, obs.size(), next_obs.size(), actions.size(), terminated.size(),
                                      truncated.size(), layout_.obs_dim, layout_.act_dim);
        !st)
        return st;
    const std::size_t od = layout_.obs_dim;
    const std::size_t ad = layout_.act_dim;

    // NaN is not 0.0, so it counts as set; -0.0 does not.
    std::vector<std::uint8_t> term(n), trunc(n);
    for (std::size_t i = 0; i < n; ++i) {
        term[i] = terminated[i] != 0.0f;
        trunc[i] = truncated[i] != 0.0f;
    }

    // Runs of rows, each leaving the store exactly as that many single pushes would: first the free
    // hot slots, then runs over contiguous hot slots from the write position, whose current rows
    // are spilled before the run overwrites them. A run never exceeds the hot capacity, so every
    // spilled row, the batch's own earlier rows included, is in the ring when it is spilled.
    const std::uint64_t capacity = hot_.capacity();
    std::size_t i = 0;
    while (i < n) {
        std::size_t k = n - i;
        if (!hot_.full()) {
            k = std::min<std::uint64_t>(k, capacity - hot_.count());
        } else if (layout_.capacity > 0) {
            k = std::min<std::uint64_t>(k, capacity - hot_.write_pos());
            if (auto st = spill_oldest(k); !st) return st;
        }
        auto st = hot_.push_batch(obs.subspan(i * od, k * od), next_obs.subspan(i * od, k * od),
                                  actions.subspan(i * ad, k * ad), rewards.subspan(i, k),
                                  std::span<const std::uint8_t>(term).subspan(i, k),
                                  std::span<const std::uint8_t>(trunc).subspan(i, k));
        if (!st) panic("hot ring refused a checked batch: " + st.error().display());
        i += k;
    }
    return {};
}

Result<SampledBatch> MmapStore::sample(std::uint64_t batch_size, std::uint64_t seed) {
    if (auto st = check_cold_tier(); !st) return st.take_error();
    const std::uint64_t total = len();
    if (batch_size > total)
        return CoreError::buffer("batch_size " + std::to_string(batch_size) + " > buffer len " + std::to_string(total));
    if (cold_count_ > 0 && (!spill_.has_reader() || cold_dirty_)) {
        if (auto st = spill_.refresh_reader(); !st) return st.take_error();
        cold_dirty_ = false;
    }

    const std::size_t od = layout_.obs_dim;
    const std::size_t ad = layout_.act_dim;
    SampledBatch batch = sampled_batch_of_size(batch_size, od, ad);

    const float* hot_obs = hot_.obs().data();
    const float* hot_next = hot_.next_obs().data();
    const float* hot_act = hot_.actions().data();
    Rng rng(seed);
    for (std::size_t k = 0; k < batch_size; ++k) {
        const std::uint64_t u = rng.below(total);
        float* obs = batch.obs.data() + k * od;
        float* next = batch.next_obs.data() + k * od;
        float* act = batch.actions.data() + k * ad;
        if (u < cold_count_) {
            spill_.read_record(u, obs, next, act, &batch.rewards[k], &batch.terminated[k], &batch.truncated[k]);
        } else {
            const std::uint64_t p = u - cold_count_;
            std::memcpy(obs, hot_obs + p * od, od * sizeof(float));
            std::memcpy(next, hot_next + p * od, od * sizeof(float));
            std::memcpy(act, hot_act + p * ad, ad * sizeof(float));
            batch.rewards[k] = hot_.rewards()[p];
            batch.terminated[k] = hot_.terminated()[p];
            batch.truncated[k] = hot_.truncated()[p];
        }
    }
    return batch;
}

Status MmapStore::close() {
    auto st = spill_.close_and_remove();
    // Nothing may read through the maps that are gone, so the cold tier empties even when the
    // removal failed, or when the file belonged to the process this copy was forked from.
    cold_count_ = 0;
    cold_write_pos_ = 0;
    return st;
}

}  // namespace vesk::buffer
