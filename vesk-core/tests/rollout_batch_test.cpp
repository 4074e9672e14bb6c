// RolloutBatch: deep copies, and the element counts of its sizes with overflowing products refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/rollout_batch.hpp"

namespace {

using vesk::pipeline::rollout_lengths;
using vesk::pipeline::RolloutBatch;

// Sizes agree with the vectors: 2 steps times 2 envs is 4 per-step values, times obs_dim 3 gives
// the 12 observations and times act_dim 1 the 4 actions. Tests compare copies against a fresh
// call, so each call must build the same contents.
RolloutBatch sample_batch() {
    // n_steps 2, n_envs 2, obs_dim 3, act_dim 1; dones shorter than rewards, as a caller may build it.
    return RolloutBatch{
        .observations = {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f},
        .actions = {1.f, 0.f, 1.f, 1.f},
        .rewards = {1.0, 1.0, 0.5, -1.0},
        .dones = {0.0, 1.0},
        .log_probs = {-0.5, -0.25, -0.125, -1.0},
        .values = {2.0, 3.0, 4.0, 5.0},
        .advantages = {0.1, 0.2, 0.3, 0.4},
        .returns = {2.1, 3.2, 4.3, 5.4},
        .obs_dim = 3,
        .act_dim = 1,
        .n_steps = 2,
        .n_envs = 2,
    };
}

// Uses EXPECT_EQ, so a differing field is reported and the others are still checked. Vector
// equality also compares lengths, which catches a copy that trims or pads the short dones.
void expect_same_contents(const RolloutBatch& a, const RolloutBatch& b) {
    EXPECT_EQ(a.observations, b.observations);
    EXPECT_EQ(a.actions, b.actions);
    EXPECT_EQ(a.rewards, b.rewards);
    EXPECT_EQ(a.dones, b.dones);
    EXPECT_EQ(a.log_probs, b.log_probs);
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.advantages, b.advantages);
    EXPECT_EQ(a.returns, b.returns);
    EXPECT_EQ(a.obs_dim, b.obs_dim);
    EXPECT_EQ(a.act_dim, b.act_dim);
    EXPECT_EQ(a.n_steps, b.n_steps);
    EXPECT_EQ(a.n_envs, b.n_envs);
}

TEST(RolloutBatch, CopyIsDeepAndKeepsEveryLength) {
    const RolloutBatch original = sample_batch();
    // The vectors' own copy, and copy_rollout_batch's block copies.
    for (RolloutBatch copy : {RolloutBatch(original), vesk::pipeline::copy_rollout_batch(original)}) {
        expect_same_contents(copy, original);
        // Distinct data pointers for the first and last vectors show that their storage is not
        // shared with the original.
        EXPECT_NE(copy.observations.data(), original.observations.data());
        EXPECT_NE(copy.returns.data(), original.returns.data());

        // Writing an element, growing a vector and changing a size on the copy must leave the
        // original equal to a freshly built batch.
        copy.observations[0] = 99.f;
        copy.dones.push_back(1.0);
        copy.n_envs = 7;
        expect_same_contents(original, sample_batch());
    }
}

TEST(RolloutBatch, BlockCopyOfALargeBatchEqualsTheOriginal) {
    // Vectors from empty to past the size from which parallel_copy splits a copy across the pool.
    RolloutBatch big = sample_batch();
    // 3 << 20 is 3,145,728 floats. The values cycle through 0..1020, so most blocks that land at a
    // wrong offset show up in the comparison.
    big.observations.resize(3 << 20);
    for (std::size_t i = 0; i < big.observations.size(); ++i) big.observations[i] = static_cast<float>(i % 1021);
    // A mid-sized vector, a cleared one and the small vectors of sample_batch are all covered by
    // one copy.
    big.rewards.assign(300000, 0.5);
    big.log_probs.clear();
    const RolloutBatch copy = vesk::pipeline::copy_rollout_batch(big);
    expect_same_contents(copy, big);
}

TEST(RolloutBatch, LengthsFollowTheSizes) {
    // observations is n_steps*n_envs*obs_dim, actions is n_steps*n_envs*act_dim, and per_step is
    // n_steps*n_envs.
    struct Case {
        std::uint64_t obs_dim, act_dim, n_steps, n_envs;
        std::size_t observations, actions, per_step;
    };
    // big is 2^63. {1, 0, 1, big} brings per_step and observations to 2^63 while actions stays 0.
    // {2, 1, 1, big - 1} gives 2^64 - 2, which still fits. The last case is 2^32 * (2^32 - 1) =
    // 2^64 - 2^32.
    const std::uint64_t big = std::uint64_t{1} << 63;
    const Case cases[] = {
        {3, 1, 2, 2, 12, 4, 4},
        {4, 6, 128, 8, 4096, 6144, 1024},
        {5, 2, 0, 8, 0, 0, 0},
        {5, 2, 8, 0, 0, 0, 0},
        {0, 0, 3, 3, 0, 0, 9},
        {big, big, 0, big, 0, 0, 0},  // a zero size keeps every product at zero
        {1, 0, 1, big, big, 0, big},
        {2, 1, 1, big - 1, 2 * (big - 1), big - 1, big - 1},
        {1, 1, 4294967296u, 4294967295u, 18446744069414584320u, 18446744069414584320u, 18446744069414584320u},
    };
    for (const Case& c : cases) {
        auto got = rollout_lengths(c.obs_dim, c.act_dim, c.n_steps, c.n_envs);
        // Stops the loop at the first refused case and prints the error that refused it.
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(got.value().observations, c.observations) << c.n_steps << "x" << c.n_envs;
        EXPECT_EQ(got.value().actions, c.actions) << c.n_steps << "x" << c.n_envs;
        EXPECT_EQ(got.value().per_step, c.per_step) << c.n_steps << "x" << c.n_envs;
    }
}

// Products are checked in turn: n_steps*n_envs, then times obs_dim, then times act_dim. The
// message names the first one that overflows, with its operands. For example, {4, 1, 2^31, 2^31}
// gives per_step 2^62, but times 4 that reaches 2^64.
TEST(RolloutBatch, OverflowingProductsAreRefusedNotWrapped) {
    struct Case {
        std::uint64_t obs_dim, act_dim, n_steps, n_envs;
        std::string message;
    };
    const std::uint64_t big = std::uint64_t{1} << 63;
    const Case cases[] = {
        {1, 1, 2, big, "Buffer error: n_steps*n_envs overflows 64 bits (n_steps=2, n_envs=9223372036854775808)"},
        // 2 * 2^63 * 0 is 0, but no per-step vector can hold 2^64 values: refused all the same.
        {0, 0, 2, big, "Buffer error: n_steps*n_envs overflows 64 bits (n_steps=2, n_envs=9223372036854775808)"},
        {4, 1, std::uint64_t{1} << 31, std::uint64_t{1} << 31,
         "Buffer error: n_steps*n_envs*obs_dim overflows 64 bits (n_steps=2147483648, n_envs=2147483648, "
         "obs_dim=4)"},
        {1, 2, 1, big,
         "Buffer error: n_steps*n_envs*act_dim overflows 64 bits (n_steps=1, n_envs=9223372036854775808, "
         "act_dim=2)"},
        {3, UINT64_MAX, 1, 2,
         "Buffer error: n_steps*n_envs*act_dim overflows 64 bits (n_steps=1, n_envs=2, "
         "act_dim=18446744073709551615)"},
    };
    for (const Case& c : cases) {
        auto got = rollout_lengths(c.obs_dim, c.act_dim, c.n_steps, c.n_envs);
        // If a case is wrongly accepted, there is no error to display, so the expected message is
        // printed instead.
        ASSERT_FALSE(got.ok()) << c.message;
        EXPECT_EQ(got.error().display(), c.message);
    }
}

}  // namespace
