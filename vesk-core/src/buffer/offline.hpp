// The offline dataset: a fixed set of transitions split into episodes, with optional observation
// statistics, and its samplers of transitions and of trajectory windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/core_error.hpp"
#include "common/state.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::buffer {

// Built once by offline_new and never changed afterwards, so any number of threads may read it.
struct OfflineDataset {
    std::vector<float> obs;                // n_transitions * obs_dim, row-major
    std::vector<float> next_obs;           // same layout
    std::vector<float> actions;            // n_transitions * act_dim, row-major
    std::vector<float> rewards;            // n_transitions
    std::vector<std::uint8_t> terminated;  // 0 or 1
    std::vector<std::uint8_t> truncated;   // 0 or 1
    // Episodes tile the rows in order: starts[0] = 0, starts[k+1] = starts[k] + lengths[k],
    // every length >= 1, at least one episode.
    std::vector<std::uint64_t> episode_starts;
    std::vector<std::uint64_t> episode_lengths;
    std::vector<float> episode_returns;  // float32 reward sum of each episode, in row order
    // Both present (obs_dim values each, std never below 1e-8) or both absent.
    std::optional<std::vector<float>> obs_mean;
    std::optional<std::vector<float>> obs_std;
    std::size_t obs_dim = 0;
    std::size_t act_dim = 0;
    std::size_t n_transitions = 0;

    std::size_t n_episodes() const { return episode_starts.size(); }
};

// Takes the six columns, checks their lengths against n = rewards.size() and the widths, stores
// the flags as 0 or 1 (any non-zero byte is set) and builds the episode index.
Result<OfflineDataset> offline_new(std::vector<float> obs, std::vector<float> next_obs, std::vector<float> actions,
                                   std::vector<float> rewards, std::vector<std::uint8_t> terminated,
                                   std::vector<std::uint8_t> truncated, std::size_t obs_dim, std::size_t act_dim);

// Per-dimension population mean and standard deviation of obs, computed in float64.
void offline_compute_normalization(OfflineDataset& dataset);

// Every element is written, so the columns are allocated without zero-fill.
struct OfflineBatch {
    UninitVector<float> obs;         // B * obs_dim, normalised when the dataset has statistics
    UninitVector<float> next_obs;    // B * obs_dim, likewise
    UninitVector<float> actions;     // B * act_dim
    UninitVector<float> rewards;     // B
    UninitVector<float> terminated;  // B, the stored flag as 0.0 or 1.0
    std::size_t obs_dim = 0;
    std::size_t act_dim = 0;
};

struct TrajectoryBatch {
    // Slot q = w * seq_len + k holds step k of window w; unfilled slots are zero, mask included.
    std::vector<float> obs;                // B * T * obs_dim, raw observations
    std::vector<float> actions;            // B * T * act_dim
    std::vector<float> rewards;            // B * T
    std::vector<float> returns_to_go;      // B * T
    std::vector<std::uint32_t> timesteps;  // B * T, step index within the episode
    std::vector<std::uint8_t> mask;        // B * T
    std::size_t seq_len = 0;
    std::size_t obs_dim = 0;
    std::size_t act_dim = 0;
};

struct DatasetStats {
    std::size_t n_transitions = 0;
    std::size_t n_episodes = 0;
    std::size_t obs_dim = 0;
    std::size_t act_dim = 0;
    float mean_return = 0;
    float std_return = 0;
    float min_return = 0;
    float max_return = 0;
    float mean_episode_length = 0;
};

// B rows drawn uniformly with replacement, one draw per row. Fails only when the output sizes
// overflow.
Result<OfflineBatch> offline_sample(const OfflineDataset& dataset, std::size_t batch_size, std::uint64_t seed);

// B windows of T steps: per window one draw of the episode (uniform over episodes), then one of
// the offset within it. Fails only when the output sizes overflow.
Result<TrajectoryBatch> offline_sample_trajectories(const OfflineDataset& dataset, std::size_t batch_size,
                                                    std::size_t seq_len, std::uint64_t seed);

// State: the constructor's arguments, which rebuild everything else ("obs", "next_obs" (n, obs_dim), "actions"
// (n, act_dim), "rewards", "terminated", "truncated" (n; flags 0 or 1) and "normalize" (uint8 0-d, 0 or 1)):
// all of it configuration. offline_load_state refuses what offline_new refuses, and flags other than 0 or 1.
inline constexpr std::int64_t kOfflineStateVersion = 1;
void offline_save_config(const OfflineDataset& dataset, state::Writer& w);
OfflineDataset offline_load_state(state::Reader& r);

// Episode-return statistics in float32.
DatasetStats offline_stats(const OfflineDataset& dataset);

}  // namespace vesk::buffer
