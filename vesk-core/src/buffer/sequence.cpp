// SequenceReplayBuffer: the tracked push and the copy of episode windows into batch-major columns.
#include "buffer/sequence.hpp"

#include <algorithm>
#include <cstring>

#include "buffer/sizes.hpp"
#include "common/panic.hpp"
#include "common/pool.hpp"

namespace vesk::buffer {
namespace {

// Below this many bytes of output the windows are copied inline; above, windows are split over the pool.
constexpr std::size_t kInlineBytes = std::size_t{1} << 18;
constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

// memcpy of n elements; n may be 0 with null pointers (a width-0 column has no storage).
template <class T>
void copy_n(T* dst, const T* src, std::size_t n) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(T));
}

}  // namespace

Result<SequenceReplayBuffer> SequenceReplayBuffer::create(std::uint64_t capacity, std::uint64_t obs_dim,
                                                          std::uint64_t act_dim) {
    // Episode positions are taken modulo the capacity: a ring without slots has no episodes to follow.
    if (capacity == 0) return CoreError::buffer("capacity must be at least 1");
    auto ring = RingBuffer::create(capacity, obs_dim, act_dim);
    if (!ring) return ring.take_error();
    auto tracker = EpisodeTracker::create(capacity);
    if (!tracker) return tracker.take_error();
    return SequenceReplayBuffer(std::move(tracker).value(), std::move(ring).value());
}

Status SequenceReplayBuffer::push(std::span<const float> obs, std::span<const float> next_obs,
                                  std::span<const float> action, float reward, bool terminated, bool truncated) {
    return tracked_push(ring_, tracker_, obs, next_obs, reward, action, terminated, truncated);
}

Result<SequenceBatch> SequenceReplayBuffer::sample_sequences(std::uint64_t batch_size, std::uint64_t seq_len,
                                                             std::uint64_t seed) const {
    auto drawn = tracker_.sample_windows(batch_size, seq_len, seed);
    if (!drawn) return drawn.take_error();
    const std::vector<EpisodeWindow>& windows = drawn.value();

    const std::uint64_t od = ring_.obs_dim(), ad = ring_.act_dim(), cap = ring_.capacity();
    const std::size_t rows = product_or_bad_alloc(batch_size, seq_len);
    SequenceBatch out;
    out.obs = uninit_vector<float>(product_or_bad_alloc(rows, od));
    out.next_obs = uninit_vector<float>(product_or_bad_alloc(rows, od));
    out.actions = uninit_vector<float>(product_or_bad_alloc(rows, ad));
    out.rewards = uninit_vector<float>(rows);
    out.terminated = uninit_vector<std::uint8_t>(rows);
    out.truncated = uninit_vector<std::uint8_t>(rows);
    out.obs_dim = od;
    out.act_dim = ad;
    out.batch_size = batch_size;
    out.seq_len = seq_len;

    const float* obs = ring_.obs().data();
    const float* next_obs = ring_.next_obs().data();
    const float* actions = ring_.actions().data();
    const float* rewards = ring_.rewards().data();
    const std::uint8_t* terminated = ring_.terminated().data();
    const std::uint8_t* truncated = ring_.truncated().data();
    const std::uint64_t count = ring_.count();
    // Window w's rows are slots ring_start, ring_start + 1, ... (mod capacity): at most two blocks of
    // consecutive slots, each copied column by column.
    auto copy_windows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t w = begin; w < end; ++w) {
            std::uint64_t slot = windows[w].ring_start;
            std::size_t row = w * seq_len;
            for (std::uint64_t left = seq_len; left > 0;) {
                const std::uint64_t n = std::min(left, cap - slot);
                // Spans cover written slots only, so a window never reaches past the stored rows.
                if (slot + n > count)
                    panic("window rows " + std::to_string(slot) + ".." + std::to_string(slot + n) +
                          " beyond stored rows (count=" + std::to_string(count) + ")");
                copy_n(out.obs.data() + row * od, obs + slot * od, n * od);
                copy_n(out.next_obs.data() + row * od, next_obs + slot * od, n * od);
                copy_n(out.actions.data() + row * ad, actions + slot * ad, n * ad);
                copy_n(out.rewards.data() + row, rewards + slot, n);
                copy_n(out.terminated.data() + row, terminated + slot, n);
                copy_n(out.truncated.data() + row, truncated + slot, n);
                row += n;
                left -= n;
                slot = 0;
            }
        }
    };
    const std::size_t window_bytes = std::max<std::size_t>(1, seq_len * ((2 * od + ad + 1) * sizeof(float) + 2));
    if (batch_size * window_bytes < kInlineBytes) {
        copy_windows(0, batch_size);
    } else {
        pool::parallel_for(batch_size, std::max<std::size_t>(1, kChunkBytes / window_bytes), copy_windows);
    }
    return out;
}

}  // namespace vesk::buffer
