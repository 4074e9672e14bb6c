// Offline dataset: episode index, statistics, seeded samplers and their size checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "buffer/offline.hpp"
#include "common/rng.hpp"

namespace {

using namespace vesk::buffer;
using F = std::vector<float>;
using B = std::vector<std::uint8_t>;
using U = std::vector<std::uint64_t>;

// obs row i = {i, 10 i, ...} for obs_dim columns, action row i = {-i, ...}, reward i = 1 + i.
OfflineDataset make(std::size_t n, std::size_t obs_dim, std::size_t act_dim, B term, B trunc) {
    // Every row differs by index, so a wrong row in a sample shows as a wrong value. next_obs is
    // obs + 0.5, and action column k is -i - 0.25 k.
    F obs(n * obs_dim), next(n * obs_dim), act(n * act_dim), rew(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < obs_dim; ++k) {
            obs[i * obs_dim + k] = static_cast<float>(i) * static_cast<float>(k * 10 + 1);
            next[i * obs_dim + k] = obs[i * obs_dim + k] + 0.5f;
        }
        for (std::size_t k = 0; k < act_dim; ++k) act[i * act_dim + k] = -static_cast<float>(i) - 0.25f * k;
        rew[i] = 1.0f + static_cast<float>(i);
    }
    auto d = offline_new(obs, next, act, rew, std::move(term), std::move(trunc), obs_dim, act_dim);
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
}

TEST(OfflineDataset, EpisodeSplitting) {
    struct Case {
        B term, trunc;
        U starts, lengths;
    };
    // A set flag ends its episode after that row; a flag on the last row adds no episode, since
    // the data ends there.
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0}, {4}},
        {{0, 1, 0, 0}, {0, 0, 0, 0}, {0, 2}, {2, 2}},
        {{0, 0, 0, 1}, {0, 0, 0, 0}, {0}, {4}},  // a flag on the last row adds nothing
        {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 1, 2, 3}, {1, 1, 1, 1}},
        {{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 2}, {2, 2}},          // both flags end one episode
        {{2, 0, 0, 0}, {0, 0, 255, 0}, {0, 1, 3}, {1, 2, 1}},  // any non-zero byte is set
    };
    // In the last case row 0 (term 2) and row 2 (trunc 255) end episodes, giving starts 0, 1, 3
    // and lengths 1, 2, 1.
    for (const auto& c : cases) {
        auto d = make(4, 2, 1, c.term, c.trunc);
        EXPECT_EQ(d.episode_starts, c.starts);
        EXPECT_EQ(d.episode_lengths, c.lengths);
        // Rewards are 1, 2, 3, 4: each return is the float sum of its episode's rewards.
        F want;
        for (std::size_t k = 0; k < c.starts.size(); ++k) {
            float s = 0.0f;
            // Rewards are added in row order in float, and the exact comparison requires that
            // order.
            for (std::size_t i = c.starts[k]; i < c.starts[k] + c.lengths[k]; ++i) s += 1.0f + i;
            want.push_back(s);
        }
        EXPECT_EQ(d.episode_returns, want);
    }
}

TEST(OfflineDataset, FlagsAreStoredAsZeroOrOne) {
    auto d = make(3, 1, 1, {2, 0, 255}, {0, 7, 0});
    // The non-zero bytes 2, 7 and 255 are stored as 1.
    EXPECT_EQ(d.terminated, (B{1, 0, 1}));
    EXPECT_EQ(d.truncated, (B{0, 1, 0}));
    auto batch = offline_sample(d, 64, 3);
    ASSERT_TRUE(batch.ok());
    // Sampled terminated flags arrive as the floats 0.0 or 1.0.
    for (float t : batch.value().terminated) EXPECT_TRUE(t == 0.0f || t == 1.0f) << t;
}

TEST(OfflineDataset, LengthChecks) {
    struct Case {
        std::size_t obs, next, act, term, trunc, obs_dim, act_dim;
        const char* message;
    };
    const Case cases[] = {
        {10, 10, 4, 4, 4, 2, 1, "Shape mismatch: expected obs length = 4 * 2 = 8, got 10"},
        {8, 6, 4, 4, 4, 2, 1, "Shape mismatch: expected next_obs length = 8, got 6"},
        {8, 8, 6, 4, 4, 2, 1, "Shape mismatch: expected actions length = 4 * 1 = 4, got 6"},
        {8, 8, 4, 3, 4, 2, 1,
         "Shape mismatch: expected terminated/truncated length = 4, got terminated=3, truncated=4"},
        {8, 8, 4, 4, 5, 2, 1,
         "Shape mismatch: expected terminated/truncated length = 4, got terminated=4, truncated=5"},
    };
    for (const auto& c : cases) {
        // Rewards always hold 4 values, and each message takes 4 as the row count, so the other
        // lengths are checked against the rewards' length.
        auto d = offline_new(F(c.obs), F(c.next), F(c.act), F(4), B(c.term), B(c.trunc), c.obs_dim, c.act_dim);
        ASSERT_FALSE(d.ok()) << c.message;
        EXPECT_EQ(d.error().display(), c.message);
    }
    // Zero rows are refused even though all the lengths agree.
    auto empty = offline_new({}, {}, {}, {}, {}, {}, 0, 0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "Buffer error: Dataset must have at least 1 transition");
}

TEST(OfflineDataset, ZeroWidthsAreValid) {
    // Widths of 0 are accepted once there is at least one reward.
    auto d = offline_new({}, {}, {}, F{1, 2}, B{0, 0}, B{0, 0}, 0, 0);
    ASSERT_TRUE(d.ok());
    offline_compute_normalization(d.value());
    // After normalisation over zero columns the mean is set but empty.
    EXPECT_TRUE(d.value().obs_mean->empty());
    auto batch = offline_sample(d.value(), 3, 1);
    ASSERT_TRUE(batch.ok());
    EXPECT_TRUE(batch.value().obs.empty());
    EXPECT_EQ(batch.value().rewards.size(), 3u);
}

TEST(OfflineDataset, NormalizationKnownAnswer) {
    // Column 0: 1, 3, 5 (mean 3, population variance 8/3); column 1 constant 2.
    auto d = offline_new(F{1, 2, 3, 2, 5, 2}, F(6), F(3), F{0, 0, 0}, B(3), B(3), 2, 1);
    ASSERT_TRUE(d.ok());
    offline_compute_normalization(d.value());
    const auto& mean = *d.value().obs_mean;
    const auto& sd = *d.value().obs_std;
    EXPECT_EQ(mean, (F{3.0f, 2.0f}));
    EXPECT_EQ(sd[0], static_cast<float>(std::sqrt(8.0 / 3.0)));
    // The constant column's standard deviation of 0 is floored at 1e-8.
    EXPECT_EQ(sd[1], static_cast<float>(1e-8));
}

TEST(OfflineDataset, SampleDrawsOneRowPerDraw) {
    auto d = make(7, 3, 2, B(7), B(7));
    auto got = offline_sample(d, 20, 99);
    ASSERT_TRUE(got.ok());
    const auto& b = got.value();
    vesk::Rng rng(99);
    for (std::size_t r = 0; r < 20; ++r) {
        // One below(7) draw per batch row, in batch order, from the same seed.
        const std::size_t pos = rng.below(7);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(b.obs[r * 3 + k], d.obs[pos * 3 + k]);
            EXPECT_EQ(b.next_obs[r * 3 + k], d.next_obs[pos * 3 + k]);
        }
        for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(b.actions[r * 2 + k], d.actions[pos * 2 + k]);
        EXPECT_EQ(b.rewards[r], d.rewards[pos]);
    }
    // The same seed gives the same batch.
    auto again = offline_sample(d, 20, 99);
    EXPECT_EQ(again.value().obs, b.obs);
    EXPECT_TRUE(offline_sample(d, 0, 99).value().obs.empty());
}

TEST(OfflineDataset, SampleNormalisesObservationsOnly) {
    auto d = make(5, 2, 1, B(5), B(5));
    // The same seed picks the same rows before and after normalisation, so the two batches compare
    // row for row.
    auto raw = offline_sample(d, 16, 5).value();
    offline_compute_normalization(d);
    auto norm = offline_sample(d, 16, 5).value();
    const auto& mean = *d.obs_mean;
    const auto& sd = *d.obs_std;
    for (std::size_t i = 0; i < raw.obs.size(); ++i) {
        // Each column i % 2 uses its own mean and standard deviation, for obs and next_obs alike.
        EXPECT_EQ(norm.obs[i], (raw.obs[i] - mean[i % 2]) / sd[i % 2]);
        EXPECT_EQ(norm.next_obs[i], (raw.next_obs[i] - mean[i % 2]) / sd[i % 2]);
    }
    EXPECT_EQ(norm.actions, raw.actions);
    EXPECT_EQ(norm.rewards, raw.rewards);
    // Trajectories stay raw.
    d.obs_mean.reset();
    d.obs_std.reset();
    auto t_raw = offline_sample_trajectories(d, 4, 2, 8).value();
    offline_compute_normalization(d);
    EXPECT_EQ(offline_sample_trajectories(d, 4, 2, 8).value().obs, t_raw.obs);
}

// Straightforward reference of one trajectory batch, from the same draws.
TrajectoryBatch reference_trajectories(const OfflineDataset& d, std::size_t b, std::size_t t, std::uint64_t seed) {
    TrajectoryBatch out;
    out.obs.assign(b * t * d.obs_dim, 0.0f);
    out.actions.assign(b * t * d.act_dim, 0.0f);
    out.rewards.assign(b * t, 0.0f);
    out.returns_to_go.assign(b * t, 0.0f);
    out.timesteps.assign(b * t, 0);
    out.mask.assign(b * t, 0);
    vesk::Rng rng(seed);
    for (std::size_t w = 0; w < b; ++w) {
        // Each window draws its episode first, then its start offset.
        const std::size_t e = rng.below(d.n_episodes());
        const std::size_t s = d.episode_starts[e], len = d.episode_lengths[e];
        // Offsets run from 0 to len - t. An episode shorter than the window offers only 0, yet
        // below is still called, so the sampler must make the same calls for the draws to line up.
        const std::size_t off = rng.below(len >= t ? len - t + 1 : 1);
        // The number of rows actually copied. With len 3, t 5 and offset 0, j = 3, and positions 3
        // and 4 stay zero with mask 0.
        const std::size_t j = std::min(len - off, t);
        for (std::size_t k = 0; k < j; ++k) {
            const std::size_t row = s + off + k, q = w * t + k;
            for (std::size_t c = 0; c < d.obs_dim; ++c) out.obs[q * d.obs_dim + c] = d.obs[row * d.obs_dim + c];
            for (std::size_t c = 0; c < d.act_dim; ++c) out.actions[q * d.act_dim + c] = d.actions[row * d.act_dim + c];
            out.rewards[q] = d.rewards[row];
            // The return-to-go covers only the window, not the rest of the episode, and is summed
            // from the window's last row back to row k. Window rewards 1, 2, 3 give 3 + 2 + 1 = 6
            // at k = 0.
            float g = d.rewards[s + off + j - 1];
            for (std::size_t u = j - 1; u > k; --u) g = g + d.rewards[s + off + u - 1];
            out.returns_to_go[q] = g;
            // Timesteps count from the episode's start, so they begin at the offset.
            out.timesteps[q] = static_cast<std::uint32_t>(off + k);
            out.mask[q] = 1;
        }
    }
    return out;
}

TEST(OfflineDataset, TrajectoriesMatchReference) {
    // Episodes of lengths 3, 10 and 5: windows shorter, longer and equal to the episode.
    B term(18, 0);
    // Flags on rows 2 and 12 split the 18 rows into 0-2, 3-12 and 13-17.
    term[2] = 1;
    term[12] = 1;
    auto d = make(18, 2, 3, term, B(18));
    ASSERT_EQ(d.episode_lengths, (U{3, 10, 5}));
    // Window 3 equals the first episode, 5 equals the last, and 12 exceeds all three.
    for (std::size_t t : {1, 3, 5, 12}) {
        for (std::uint64_t seed : {0ull, 17ull, 12345678901ull}) {
            auto got = offline_sample_trajectories(d, 9, t, seed);
            ASSERT_TRUE(got.ok());
            auto want = reference_trajectories(d, 9, t, seed);
            const auto& g = got.value();
            EXPECT_EQ(g.obs, want.obs);
            EXPECT_EQ(g.actions, want.actions);
            EXPECT_EQ(g.rewards, want.rewards);
            EXPECT_EQ(g.returns_to_go, want.returns_to_go);
            EXPECT_EQ(g.timesteps, want.timesteps);
            EXPECT_EQ(g.mask, want.mask);
        }
    }
}

TEST(OfflineDataset, ShortEpisodeWindowIsPadded) {
    auto d = make(3, 1, 1, B(3), B(3));  // one episode, rewards 1, 2, 3
    auto b = offline_sample_trajectories(d, 1, 5, 0).value();
    EXPECT_EQ(b.mask, (B{1, 1, 1, 0, 0}));
    EXPECT_EQ(b.timesteps, (std::vector<std::uint32_t>{0, 1, 2, 0, 0}));
    // Each return-to-go sums to the window's end: 1 + 2 + 3 = 6, 2 + 3 = 5, then 3; the padding
    // stays 0.
    EXPECT_EQ(b.returns_to_go, (F{6, 5, 3, 0, 0}));
    // With one column, obs row i is i.
    EXPECT_EQ(b.obs, (F{0, 1, 2, 0, 0}));
}

TEST(OfflineDataset, ZeroSeqLenReadsNothing) {
    auto d = make(4, 2, 1, {0, 1, 0, 0}, B(4));
    auto b = offline_sample_trajectories(d, 6, 0, 4);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b.value().obs.empty());
    EXPECT_TRUE(b.value().mask.empty());
    // A zero window yields empty arrays and a seq_len of 0.
    EXPECT_EQ(b.value().seq_len, 0u);
}

TEST(OfflineDataset, OversizedBatchesAreRefusedBeforeAllocating) {
    auto d = make(4, 3, 2, B(4), B(4));
    // 2^62 rows of 3 obs values overflow 64 bits, so the sampler refuses them.
    const std::size_t huge = std::size_t{1} << 62;
    auto s = offline_sample(d, huge, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "Buffer error: batch_size 4611686018427387904 is too large for obs_dim 3 and act_dim 2");
    struct Case {
        std::size_t b, t;
    };
    // 2^32 * 2^32 = 2^64 wraps to 0; each case must be refused with a Buffer error.
    for (auto c : {Case{huge, 4}, Case{std::size_t{1} << 32, std::size_t{1} << 32},
                   Case{std::size_t{1} << 30, std::size_t{1} << 30}}) {
        auto r = offline_sample_trajectories(d, c.b, c.t, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), vesk::CoreError::Kind::Buffer);
    }
}

TEST(OfflineDataset, Stats) {
    // Rewards 1, 2, 3, 4 with row 0 terminated: returns 1 and 9.
    auto two = offline_stats(make(4, 1, 1, {1, 0, 0, 0}, B(4)));
    EXPECT_EQ(two.n_transitions, 4u);
    EXPECT_EQ(two.n_episodes, 2u);
    EXPECT_EQ(two.mean_return, 5.0f);
    EXPECT_EQ(two.std_return, std::sqrt(32.0f));
    EXPECT_EQ(two.min_return, 1.0f);
    EXPECT_EQ(two.max_return, 9.0f);
    // Four rows in two episodes.
    EXPECT_EQ(two.mean_episode_length, 2.0f);

    auto one = offline_stats(make(3, 2, 1, B(3), B(3)));
    EXPECT_EQ(one.n_episodes, 1u);
    // A single episode has a standard deviation of 0 rather than a division by n - 1 = 0.
    EXPECT_EQ(one.std_return, 0.0f);
    // 1 + 2 + 3 = 6.
    EXPECT_EQ(one.min_return, 6.0f);
    EXPECT_EQ(one.max_return, one.mean_return);
    EXPECT_EQ(one.obs_dim, 2u);
    EXPECT_EQ(one.act_dim, 1u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Flags on rows 0, 1 and 2 make four one-row episodes, with returns NaN, 1, 3 and 2.
    auto d = offline_new({}, {}, {}, F{nan, 1, 3, 2}, B{1, 1, 1, 0}, B(4), 0, 0).value();
    auto s = offline_stats(d);
    // Min and max skip the NaN return, while the mean takes it in.
    EXPECT_EQ(s.min_return, 1.0f);
    EXPECT_EQ(s.max_return, 3.0f);
    EXPECT_TRUE(std::isnan(s.mean_return));
}

}  // namespace
