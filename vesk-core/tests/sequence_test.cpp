// SequenceReplayBuffer: windows copied out against the tracker's windows read row by row from the ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "buffer/sequence.hpp"

namespace {

using vesk::buffer::SequenceBatch;
using vesk::buffer::SequenceReplayBuffer;

SequenceReplayBuffer make_seq(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim) {
    auto b = SequenceReplayBuffer::create(capacity, obs_dim, act_dim);
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Push number i: every field distinct per i; `done` closes the episode (by truncation when i is odd).
void push(SequenceReplayBuffer& b, int i, bool done) {
    std::vector<float> obs(b.ring().obs_dim()), next(b.ring().obs_dim()), act(b.ring().act_dim());
    for (std::size_t j = 0; j < obs.size(); ++j) {
        obs[j] = static_cast<float>(i * 10 + static_cast<int>(j));
        next[j] = obs[j] + 0.5f;
    }
    for (float& a : act) a = -static_cast<float>(i);
    ASSERT_TRUE(b.push(obs, next, act, static_cast<float>(i) * 0.25f, done && i % 2 == 0, done && i % 2 == 1).ok());
}

// Pushes episodes of the given lengths, numbering pushes from `first`; returns the next number.
int push_episodes(SequenceReplayBuffer& b, int first, std::initializer_list<int> lengths) {
    for (int len : lengths)
        for (int s = 0; s < len; ++s, ++first) push(b, first, s + 1 == len);
    return first;
}

// Every element of the batch against the tracker's windows (same seed) read through the ring's row view.
void expect_matches_windows(const SequenceReplayBuffer& b, const SequenceBatch& got, std::uint64_t batch,
                            std::uint64_t seq_len, std::uint64_t seed) {
    auto windows = b.tracker().sample_windows(batch, seq_len, seed);
    ASSERT_TRUE(windows.ok());
    const std::uint64_t od = b.ring().obs_dim(), ad = b.ring().act_dim(), cap = b.ring().capacity();
    ASSERT_EQ(got.batch_size, batch);
    ASSERT_EQ(got.seq_len, seq_len);
    ASSERT_EQ(got.obs.size(), batch * seq_len * od);
    ASSERT_EQ(got.actions.size(), batch * seq_len * ad);
    ASSERT_EQ(got.rewards.size(), batch * seq_len);
    for (std::uint64_t w = 0; w < batch; ++w) {
        for (std::uint64_t t = 0; t < seq_len; ++t) {
            const auto row = b.ring().get((windows.value()[w].ring_start + t) % cap);
            const std::uint64_t r = w * seq_len + t;
            for (std::uint64_t j = 0; j < od; ++j) {
                ASSERT_EQ(got.obs[r * od + j], row.obs[j]);
                ASSERT_EQ(got.next_obs[r * od + j], row.next_obs[j]);
            }
            for (std::uint64_t j = 0; j < ad; ++j) ASSERT_EQ(got.actions[r * ad + j], row.action[j]);
            ASSERT_EQ(got.rewards[r], row.reward);
            ASSERT_EQ(got.terminated[r], row.terminated ? 1 : 0);
            ASSERT_EQ(got.truncated[r], row.truncated ? 1 : 0);
        }
    }
}

TEST(SequenceReplayBuffer, WindowsMatchTrackerAndRing) {
    SequenceReplayBuffer b = make_seq(8, 3, 2);
    int next = push_episodes(b, 0, {3, 3});  // slots 0-2, 3-5
    next = push_episodes(b, next, {4});      // slots 6, 7, 0, 1: drops the first episode
    push(b, next, false);                    // open episode at slot 2, never sampled
    ASSERT_EQ(b.num_complete_episodes(), 2u);
    for (std::uint64_t seq_len : {0u, 1u, 3u, 4u}) {
        auto got = b.sample_sequences(50, seq_len, 5);
        ASSERT_TRUE(got.ok());
        expect_matches_windows(b, got.value(), 50, seq_len, 5);
        for (float r : got.value().rewards) EXPECT_NE(r, static_cast<float>(next) * 0.25f);
    }
    // A window of the wrapped episode crosses from slot 7 to slot 0.
    auto whole = b.sample_sequences(20, 4, 1);
    for (std::uint64_t w = 0; w < 20; ++w) EXPECT_EQ(whole.value().obs[w * 12], 60.0f);
    EXPECT_EQ(whole.value().obs[3 * 3], 90.0f);
}

// Large batches are copied on the pool: the result must not depend on the split.
TEST(SequenceReplayBuffer, PoolCopyMatchesReference) {
    SequenceReplayBuffer b = make_seq(5000, 17, 6);
    int next = 0;
    for (int ep = 0; ep < 60; ++ep) next = push_episodes(b, next, {40 + ep % 50});
    auto got = b.sample_sequences(1500, 32, 77);
    ASSERT_TRUE(got.ok());
    expect_matches_windows(b, got.value(), 1500, 32, 77);
}

TEST(SequenceReplayBuffer, ErrorsAndEmptyShapes) {
    SequenceReplayBuffer b = make_seq(8, 3, 1);
    EXPECT_EQ(b.sample_sequences(0, 0, 1).error().display(), "Buffer error: no episodes with length >= 0");
    push_episodes(b, 0, {3});
    EXPECT_EQ(b.sample_sequences(2, 4, 1).error().display(), "Buffer error: no episodes with length >= 4");
    EXPECT_EQ(b.sample(4, 1).error().display(), "Buffer error: batch_size 4 > buffer len 3");
    auto empty = b.sample_sequences(0, 3, 1);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().obs.empty());
    EXPECT_EQ(empty.value().seq_len, 3u);
    EXPECT_THROW((void)b.sample_sequences(~std::uint64_t{0} / 2, 3, 1), std::bad_alloc);

    auto zero = SequenceReplayBuffer::create(0, 3, 1);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().display(), "Buffer error: capacity must be at least 1");
}

}  // namespace
