// HERBuffer: construction checks, the relabelled/uniform split, and relabelled rows against a reference that
// replays the generator's draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "buffer/her.hpp"
#include "common/rng.hpp"

namespace {

using vesk::buffer::HERBuffer;
using vesk::buffer::HerStrategy;
using vesk::buffer::SampledBatch;

// obs_dim 5: [tag, achieved goal (2), desired goal (2)]; act_dim 1.
constexpr std::uint64_t kObs = 5, kGoal = 2, kAchieved = 1, kDesired = 3;
// The stored reward 7 is neither 0 nor -1, so a relabelled row can be recognised by its reward
// alone.
constexpr float kStoredReward = 7.0f;

HERBuffer make_her(std::uint64_t capacity, HerStrategy strategy, float tolerance = 0.05f) {
    auto b = HERBuffer::create(capacity, kObs, 1, kGoal, kAchieved, kDesired, strategy, 4, tolerance);
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Step `step` of episode `ep`: the achieved goal of next_obs walks along a line, the desired goal is (9, 9).
void push_step(HERBuffer& b, int ep, int step, bool done, bool truncated = false) {
    // The tag ep*100+step in obs[0] identifies the source transition; next_obs carries tag+0.5.
    // Achieved goal in next_obs is (step, ep) and the action is -tag, so every field of a sampled
    // row can be traced back.
    const float tag = static_cast<float>(ep * 100 + step);
    const float obs[kObs] = {tag, 0.0f, 0.0f, 9.0f, 9.0f};
    const float next[kObs] = {tag + 0.5f, static_cast<float>(step), static_cast<float>(ep), 9.0f, 9.0f};
    const float action[1] = {-tag};
    // done becomes terminated only when the step is not truncated; the truncated flag is passed
    // separately.
    ASSERT_TRUE(b.push(obs, next, action, kStoredReward, done && !truncated, truncated).ok());
}

void push_episode(HERBuffer& b, int ep, int length, bool close = true) {
    for (int s = 0; s < length; ++s) {
        // Odd episodes end by truncation and even ones by termination. With close false the
        // episode stays open.
        const bool last = close && s + 1 == length;
        push_step(b, ep, s, last, last && ep % 2 == 1);
    }
}

std::uint64_t relabelled_rows(const SampledBatch& batch) {
    std::uint64_t n = 0;
    // Counts rows whose reward is not the stored 7, which is every relabelled row.
    for (float r : batch.rewards) n += r != kStoredReward ? 1 : 0;
    return n;
}

TEST(HERBuffer, ConstructionChecks) {
    struct Case {
        std::uint64_t capacity, obs_dim, goal_dim, achieved, desired;
        const char* want;
    };
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    // The last two rows would wrap in uint64 if start + goal_dim were summed, and both must still
    // be reported as exceeding obs_dim.
    const Case cases[] = {
        {0, 5, 2, 1, 3, "Buffer error: capacity must be at least 1"},
        {8, 5, 2, 4, 0, "Buffer error: achieved_goal_start 4 + goal_dim 2 exceeds obs_dim 5"},
        {8, 5, 2, 0, 4, "Buffer error: desired_goal_start 4 + goal_dim 2 exceeds obs_dim 5"},
        {8, 5, big, 1, 1, "Buffer error: achieved_goal_start 1 + goal_dim 18446744073709551615 exceeds obs_dim 5"},
        {8, 5, 2, big, 0, "Buffer error: achieved_goal_start 18446744073709551615 + goal_dim 2 exceeds obs_dim 5"},
    };
    for (const Case& c : cases) {
        auto b = HERBuffer::create(c.capacity, c.obs_dim, 1, c.goal_dim, c.achieved, c.desired, HerStrategy::Final, 4,
                                   0.05f);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().display(), c.want);
    }
    // Achieved and desired slices may overlap: both start at 3.
    EXPECT_TRUE(HERBuffer::create(8, 5, 1, 2, 3, 3, HerStrategy::Final, 4, 0.05f).ok());
    // All-zero dimensions are accepted.
    EXPECT_TRUE(HERBuffer::create(8, 0, 1, 0, 0, 0, HerStrategy::Final, 4, 0.05f).ok());
}

TEST(HERBuffer, StrategyNames) {
    EXPECT_EQ(vesk::buffer::her_strategy_from_name("final"), HerStrategy::Final);
    EXPECT_EQ(vesk::buffer::her_strategy_from_name("future"), HerStrategy::Future);
    EXPECT_EQ(vesk::buffer::her_strategy_from_name("episode"), HerStrategy::Episode);
    // Names match exactly: no case folding, trimming or prefix match.
    for (const char* bad : {"Final", "futures", "", " episode"})
        EXPECT_FALSE(vesk::buffer::her_strategy_from_name(bad).has_value()) << bad;
}

// n_her = ceil(float32(B) * ratio): the relabelled rows come last and carry rewards 0 or -1.
TEST(HERBuffer, RelabelledCount) {
    HERBuffer b = make_her(400, HerStrategy::Future);
    for (int ep = 0; ep < 30; ++ep) push_episode(b, ep, 10);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::uint64_t batch;
        float ratio;
        std::uint64_t n_her;
    };
    // n_her = ceil(float32(B) * ratio). 4*0.8 = 3.2 gives 4, and 256*0.8 = 204.8 gives 205. A
    // ratio of 0 or below, or NaN, gives none; a ratio of 1 or above gives the whole batch; batch
    // 0 gives an empty sample.
    const Case cases[] = {{10, 0.8f, 8},  {5, 0.8f, 4}, {4, 0.8f, 4},   {256, 0.8f, 205}, {10, 0.0f, 0},
                          {10, -0.5f, 0}, {10, nan, 0}, {10, 1.0f, 10}, {10, 1.5f, 10},   {0, 0.8f, 0}};
    for (const Case& c : cases) {
        auto got = b.sample(c.batch, 3, c.ratio);
        ASSERT_TRUE(got.ok());
        const SampledBatch& s = got.value();
        ASSERT_EQ(s.batch_size, c.batch);
        ASSERT_EQ(s.obs.size(), c.batch * kObs);
        EXPECT_EQ(relabelled_rows(s), c.n_her) << c.batch << " " << c.ratio;
        // The uniform rows come first and keep the stored reward.
        for (std::uint64_t k = 0; k < c.batch - c.n_her; ++k) EXPECT_EQ(s.rewards[k], kStoredReward);
    }
    // A ratio above 1 is capped at the whole batch: the same rows as ratio 1, with no sub-seed draw.
    EXPECT_EQ(b.sample(10, 3, 1.5f).value().obs, b.sample(10, 3, 1.0f).value().obs);
}

// Every relabelled row against the stated draws: the sub-seed, then per row the span, the step and (for
// Future and Episode) the goal step; goal in both desired slices; reward from the float32 squared distance.
TEST(HERBuffer, RelabelledRowsMatchReference) {
    for (HerStrategy strategy : {HerStrategy::Final, HerStrategy::Future, HerStrategy::Episode}) {
        HERBuffer b = make_her(16, strategy, 1.5f);
        push_episode(b, 0, 5);
        push_episode(b, 1, 3);
        // Capacity 16. Episode 0 takes slots 0..4, episode 1 slots 5..7, episode 2 slots 8..13.
        // Episode 3 overwrites slots 0 and 1, and the open episode 4 sits in slots 2 and 3,
        // leaving episodes 1, 2 and 3 complete.
        push_episode(b, 2, 6);  // wraps: slots 8..13
        push_episode(b, 3, 4);  // slots 14, 15, 0, 1: drops episode 0
        push_episode(b, 4, 2, false);
        ASSERT_EQ(b.num_complete_episodes(), 3u);
        const std::uint64_t batch = 40;
        auto got = b.sample(batch, 11, 0.9f);
        ASSERT_TRUE(got.ok());
        const SampledBatch& s = got.value();
        // ceil(40 * 0.9) = 36 relabelled rows, leaving 4 uniform ones.
        const std::uint64_t n_her = 36;

        // The generator is replayed with the buffer's seed: the uniform sub-seed first, then each
        // relabelled row's draws in the order below.
        vesk::Rng rng(11);
        // The 4 uniform rows are the ring's own sample, seeded by the generator's first 64-bit output.
        const SampledBatch uniform = b.ring().sample(batch - n_her, rng.next_u64()).value();
        for (std::uint64_t j = 0; j < (batch - n_her) * kObs; ++j) {
            EXPECT_EQ(s.obs[j], uniform.obs[j]);
            EXPECT_EQ(s.next_obs[j], uniform.next_obs[j]);
        }
        for (std::uint64_t row = 0; row < batch - n_her; ++row) {
            EXPECT_EQ(s.actions[row], uniform.actions[row]);
            EXPECT_EQ(s.rewards[row], uniform.rewards[row]);
            EXPECT_EQ(s.terminated[row], uniform.terminated[row]);
            EXPECT_EQ(s.truncated[row], uniform.truncated[row]);
        }
        const auto& spans = b.tracker().episodes();
        for (std::uint64_t row = batch - n_her; row < batch; ++row) {
            const auto& span = spans[rng.below(spans.size())];
            const std::uint64_t len = span.length, k = rng.below(len);
            std::uint64_t g = len - 1;
            // Future picks a goal strictly after k when one exists, otherwise k itself. Final
            // always uses the last step, len-1.
            if (strategy == HerStrategy::Future) g = k + 1 < len ? k + 1 + rng.below(len - 1 - k) : k;
            if (strategy == HerStrategy::Episode) g = rng.below(len);
            // Slots wrap modulo the capacity of 16, so episode 3 reads slots 14, 15, 0 and 1.
            const auto src = b.ring().get((span.start + k) % 16), goal = b.ring().get((span.start + g) % 16);
            float dist = 0.0f;
            for (std::uint64_t i = 0; i < kGoal; ++i) {
                // Distance between the source's achieved goal and the goal step's achieved goal,
                // both taken from next_obs.
                const float d = src.next_obs[kAchieved + i] - goal.next_obs[kAchieved + i];
                dist += d * d;
            }
            // Only the desired-goal slice of obs and next_obs is replaced by the goal; every other
            // entry comes from the source transition.
            for (std::uint64_t j = 0; j < kObs; ++j) {
                const bool desired = j >= kDesired && j < kDesired + kGoal;
                const float* goal_value = desired ? &goal.next_obs[kAchieved + j - kDesired] : nullptr;
                EXPECT_EQ(s.obs[row * kObs + j], desired ? *goal_value : src.obs[j]) << row;
                EXPECT_EQ(s.next_obs[row * kObs + j], desired ? *goal_value : src.next_obs[j]) << row;
            }
            EXPECT_EQ(s.actions[row], src.action[0]);
            // The comparison is strict: a distance below tolerance^2 (here 2.25) earns 0, anything
            // else earns -1.
            EXPECT_EQ(s.rewards[row], dist < 1.5f * 1.5f ? 0.0f : -1.0f);
            EXPECT_EQ(s.terminated[row], src.terminated ? 1 : 0);
            EXPECT_EQ(s.truncated[row], src.truncated ? 1 : 0);
            // Never from the open episode 4 or the overwritten episode 0.
            EXPECT_NE(static_cast<int>(s.obs[row * kObs]) / 100, 4);
            EXPECT_NE(static_cast<int>(s.obs[row * kObs]) / 100, 0);
        }
        // The same seed reproduces the same batch exactly.
        auto again = b.sample(batch, 11, 0.9f);
        EXPECT_EQ(again.value().obs, s.obs);
        EXPECT_EQ(again.value().rewards, s.rewards);
    }
}

// A squared distance exactly at tolerance^2 fails; goal_dim 0 succeeds only with a positive tolerance.
TEST(HERBuffer, RewardThreshold) {
    struct Case {
        std::uint64_t goal_dim;
        float tolerance;
        float far_reward;
    };
    // Final strategy over one episode of two steps whose achieved goals differ by 0.5 (squared 0.25).
    const Case cases[] = {{1, 0.5f, -1.0f}, {1, 0.51f, 0.0f}, {0, 0.0f, -1.0f}, {0, 1e-10f, 0.0f}, {0, 1e-30f, -1.0f}};
    for (const Case& c : cases) {
        auto made = HERBuffer::create(4, 2, 1, c.goal_dim, 0, 1, HerStrategy::Final, 4, c.tolerance);
        ASSERT_TRUE(made.ok());
        HERBuffer b = std::move(made).value();
        const float a[1] = {0.0f}, o[2] = {0.0f, 0.0f}, n0[2] = {1.0f, 0.0f}, n1[2] = {1.5f, 0.0f};
        ASSERT_TRUE(b.push(o, n0, a, 5.0f, false, false).ok());
        ASSERT_TRUE(b.push(o, n1, a, 5.0f, true, false).ok());
        auto got = b.sample(64, 1, 1.0f);
        ASSERT_TRUE(got.ok());
        for (std::uint64_t r = 0; r < 64; ++r) {
            // next_obs[0] equal to 1.0 marks a row taken from the first step.
            const bool from_first = got.value().next_obs[r * 2] == 1.0f;
            // tolerance^2 of 1e-30 underflows to 0 in float32: nothing is then within tolerance.
            const float near_reward = c.tolerance * c.tolerance > 0.0f ? 0.0f : -1.0f;
            EXPECT_EQ(got.value().rewards[r], from_first ? c.far_reward : near_reward)
                << c.goal_dim << " " << c.tolerance;
        }
    }
}

TEST(HERBuffer, SampleErrors) {
    HERBuffer b = make_her(8, HerStrategy::Future);
    // An empty buffer is reported before anything else.
    EXPECT_EQ(b.sample(1, 0, 0.8f).error().display(), "Buffer error: buffer is empty");
    push_episode(b, 0, 2, false);
    // An open episode is not enough, even for a batch of 0.
    EXPECT_EQ(b.sample(0, 0, 0.0f).error().display(), "Buffer error: no complete episodes for HER relabeling");
    push_step(b, 0, 2, true);
    // With one 3-step episode, ratio 0.5 leaves 5 uniform rows, which is more than the 3 stored
    // transitions; the message names the uniform count. At ratio 0.7, 10 * 0.7f rounds to 7, so 3
    // uniform rows fit.
    EXPECT_EQ(b.sample(10, 0, 0.5f).error().display(), "Buffer error: batch_size 5 > buffer len 3");
    EXPECT_TRUE(b.sample(10, 0, 0.7f).ok());
    // The relabelled rows may outnumber the stored transitions.
    EXPECT_EQ(relabelled_rows(b.sample(50, 0, 1.0f).value()), 50u);
}

TEST(HERBuffer, RejectedPushChangesNothing) {
    HERBuffer b = make_her(3, HerStrategy::Final);
    push_episode(b, 0, 3);
    const float bad[2] = {0.0f, 0.0f}, ok[kObs] = {}, a[1] = {};
    // The buffer is full with one episode; a done push with the wrong next_obs length is rejected
    // before it can overwrite or close anything, so the count and episodes stay as they were.
    auto st = b.push(ok, bad, a, 0.0f, true, false);
    EXPECT_EQ(st.error().display(), "Shape mismatch: expected obs_dim=5, got next_obs.len()=2");
    EXPECT_EQ(b.num_complete_episodes(), 1u);
    EXPECT_EQ(b.count(), 3u);
}

}  // namespace
