// Seeded samplers of the offline dataset: single transitions and trajectory windows.
#include <algorithm>
#include <cstring>
#include <string>

#include "buffer/offline.hpp"
#include "buffer/sizes.hpp"
#include "common/rng.hpp"

namespace vesk::buffer {
namespace {

// Draws batches from an OfflineDataset using an Rng seeded by the caller. offline_sample copies
// one uniformly drawn row per batch entry, then normalises obs and next_obs in place when the
// dataset carries statistics. offline_sample_trajectories picks an episode and then an offset for
// each window, copies up to seq_len consecutive steps, and derives returns-to-go, timesteps and
// the mask from them. Both check output sizes with checked_elems before allocating anything, and
// both copy rows with copy_rows, which skips memcpy when the copy is empty.
void copy_rows(float* dst, const float* src, std::size_t rows, std::size_t width) {
    if (rows * width != 0) std::memcpy(dst, src, rows * width * sizeof(float));
}

}  // namespace

Result<OfflineBatch> offline_sample(const OfflineDataset& d, std::size_t batch_size, std::uint64_t seed) {
    const std::size_t b = batch_size;
    const auto obs_len = checked_elems(b, d.obs_dim, 1, sizeof(float));
    const auto act_len = checked_elems(b, d.act_dim, 1, sizeof(float));
    if (!obs_len || !act_len)
        return CoreError::buffer("batch_size " + std::to_string(b) + " is too large for obs_dim " +
                                 std::to_string(d.obs_dim) + " and act_dim " + std::to_string(d.act_dim));

    OfflineBatch out;
    out.obs_dim = d.obs_dim;
    out.act_dim = d.act_dim;
    out.obs.resize(*obs_len);
    out.next_obs.resize(*obs_len);
    out.actions.resize(*act_len);
    out.rewards.resize(b);
    out.terminated.resize(b);

    Rng rng(seed);
    const std::size_t od = d.obs_dim;
    const std::size_t ad = d.act_dim;
    for (std::size_t r = 0; r < b; ++r) {
        // There is one draw per batch row, over every transition regardless of episode.
        const std::size_t pos = rng.below(d.n_transitions);
        copy_rows(out.obs.data() + r * od, d.obs.data() + pos * od, 1, od);
        copy_rows(out.next_obs.data() + r * od, d.next_obs.data() + pos * od, 1, od);
        copy_rows(out.actions.data() + r * ad, d.actions.data() + pos * ad, 1, ad);
        out.rewards[r] = d.rewards[pos];
        // Only the terminated flag reaches the batch, as 0.0 or 1.0; truncated is not copied.
        out.terminated[r] = static_cast<float>(d.terminated[pos]);
    }

    // Normalisation runs after all rows are copied, using each dimension's mean and std. A value
    // of 5 with mean 3 and std 2 becomes 1.
    if (b > 0 && od > 0 && d.obs_mean && d.obs_std) {
        const float* mean = d.obs_mean->data();
        const float* sd = d.obs_std->data();
        for (auto* col : {&out.obs, &out.next_obs})
            for (std::size_t r = 0; r < b; ++r) {
                float* row = col->data() + r * od;
                for (std::size_t k = 0; k < od; ++k) row[k] = (row[k] - mean[k]) / sd[k];
            }
    }
    return out;
}

Result<TrajectoryBatch> offline_sample_trajectories(const OfflineDataset& d, std::size_t batch_size,
                                                    std::size_t seq_len, std::uint64_t seed) {
    const std::size_t b = batch_size;
    const std::size_t t_len = seq_len;
    const auto slots = checked_elems(b, t_len, 1, sizeof(float));
    const auto obs_len = checked_elems(b, t_len, d.obs_dim, sizeof(float));
    const auto act_len = checked_elems(b, t_len, d.act_dim, sizeof(float));
    if (!slots || !obs_len || !act_len)
        return CoreError::buffer("batch_size " + std::to_string(b) + " * seq_len " + std::to_string(t_len) +
                                 " is too large for obs_dim " + std::to_string(d.obs_dim) + " and act_dim " +
                                 std::to_string(d.act_dim));

    TrajectoryBatch out;
    out.seq_len = t_len;
    out.obs_dim = d.obs_dim;
    out.act_dim = d.act_dim;
    out.obs.resize(*obs_len);
    out.actions.resize(*act_len);
    // resize zero-fills these vectors, so a window cut short keeps zeros and mask 0 in its
    // unfilled slots.
    out.rewards.resize(*slots);
    out.returns_to_go.resize(*slots);
    out.timesteps.resize(*slots);
    out.mask.resize(*slots);

    Rng rng(seed);
    const std::size_t od = d.obs_dim;
    const std::size_t ad = d.act_dim;
    for (std::size_t w = 0; w < b; ++w) {
        const std::size_t e = rng.below(d.n_episodes());
        const std::size_t start = d.episode_starts[e];
        const std::size_t len = d.episode_lengths[e];
        // Both draws happen for every window, even when the offset range holds only 0.
        const std::size_t off = rng.below(len >= t_len ? len - t_len + 1 : 1);
        // Example: len 10 and T 4 allow offsets 0 to 6. With len 3 and T 4 the offset is 0 and
        // filled is 3, leaving one padded slot.
        const std::size_t filled = std::min(len - off, t_len);
        // With seq_len 0 the window is empty: nothing is read, before or after its start.
        if (filled == 0) continue;

        const std::size_t first = start + off;
        // Window w starts at slot w * T in every per-slot column, and the obs and actions offsets
        // scale that slot by their widths.
        const std::size_t q = w * t_len;
        copy_rows(out.obs.data() + q * od, d.obs.data() + first * od, filled, od);
        copy_rows(out.actions.data() + q * ad, d.actions.data() + first * ad, filled, ad);
        const float* rew = d.rewards.data() + first;
        std::memcpy(out.rewards.data() + q, rew, filled * sizeof(float));

        // Undiscounted sums from the window's last filled step backwards.
        float* rtg = out.returns_to_go.data() + q;
        rtg[filled - 1] = rew[filled - 1];
        // The loop runs from k = filled - 2 down to 0, and not at all when filled is 1. Rewards
        // [1, 2, 3] give [6, 5, 3].
        for (std::size_t k = filled - 1; k-- > 0;) rtg[k] = rtg[k + 1] + rew[k];

        for (std::size_t k = 0; k < filled; ++k) {
            // Timesteps count from the episode's first row, not the dataset's, so offset 2 gives
            // 2, 3, 4, ...
            out.timesteps[q + k] = static_cast<std::uint32_t>(off + k);
            out.mask[q + k] = 1;
        }
    }
    return out;
}

}  // namespace vesk::buffer
