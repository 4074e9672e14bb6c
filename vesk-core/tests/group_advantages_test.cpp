// Group-relative advantages: the exact values of small groups, the threshold, and the batched
// routine against the single-group one, bit for bit, on both paths and any pool size.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "llm/group_advantages.hpp"

namespace {

using vesk::llm::group_advantages;
using vesk::llm::group_advantages_batched;

// Compares bit patterns, so -0.0 against 0.0 counts as a mismatch; double == would treat them as
// equal.
std::vector<std::uint64_t> bits(std::span<const double> v) {
    std::vector<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

TEST(GroupAdvantages, ExactValues) {
    struct Case {
        const char* name;
        std::vector<double> rewards, want;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one reward", {4.5}, {0.0}},
        {"equal rewards", {-2.0, -2.0, -2.0}, {0.0, 0.0, 0.0}},
        {"population, not sample, deviation", {0.0, 1.0}, {-1.0, 1.0}},
        // Multiplying by 1/std, not dividing by std: the last value would be 1.52127765851133.
        {"reciprocal",
         {1.0, 2.0, 3.0, 5.0},
         {-1.1832159566199232, -0.50709255283711, 0.1690308509457033, 1.5212776585113297}},
        {"std below 1e-8", {1.0, 1.0 + 1e-9}, {0.0, 0.0}},
        {"std exactly 1e-8 is kept", {-1e-8, 1e-8}, {-1.0, 1.0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(group_advantages(c.rewards)), bits(c.want)) << c.name;
        // The whole input is one group. Empty input uses group size 1, because group size 0 is
        // rejected.
        auto batched = group_advantages_batched(c.rewards, std::max<std::size_t>(c.rewards.size(), 1));
        ASSERT_TRUE(batched.ok());
        EXPECT_EQ(bits(batched.value()), bits(c.want)) << c.name << " (batched)";
    }
}

TEST(GroupAdvantages, NonFiniteRewardTurnsOnlyItsGroupToNan) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf}) {
        const std::vector<double> rewards = {1.0, bad, 3.0, 1.0, 2.0, 3.0};
        auto got = group_advantages_batched(rewards, 3).value();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(got[i])) << bad << " " << i;
        // The second group must be untouched: bit-equal to its standalone result.
        EXPECT_EQ(bits({got.data() + 3, 3}), bits(group_advantages({rewards.data() + 3, 3})));
    }
}

TEST(GroupAdvantages, BatchedShapeChecksInOrder) {
    struct Case {
        std::size_t n, group_size;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, "Shape mismatch: expected group_size > 0, got 0"},
        {7, 0, "Shape mismatch: expected group_size > 0, got 0"},
        {10, 4, "Shape mismatch: expected len divisible by 4, got len=10"},
        {3, 5, "Shape mismatch: expected len divisible by 5, got len=3"},
    };
    // group_size 0 is reported before divisibility, even for an empty input. len 3 with group 5
    // fails divisibility rather than counting as a partial group.
    for (const Case& c : cases) {
        auto got = group_advantages_batched(std::vector<double>(c.n, 1.0), c.group_size);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), c.want);
    }
    // An empty input with a positive group size is accepted, since 0 divides evenly.
    auto empty = group_advantages_batched({}, 3);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

std::vector<double> random_rewards(std::size_t n, std::uint64_t seed) {
    vesk::Rng rng(seed);
    std::vector<double> v(n);
    // Rewards are uniform in [-3, 7), so groups have non-zero means and spreads.
    for (double& x : v) x = rng.uniform_f64(-3.0, 7.0);
    return v;
}

// Each group of the batched result must equal group_advantages on that group, bit for bit.
void expect_matches_single(const std::vector<double>& rewards, std::size_t group_size) {
    auto got = group_advantages_batched(rewards, group_size);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().size(), rewards.size());
    for (std::size_t k = 0; k < rewards.size() / group_size; ++k) {
        const std::span<const double> group(rewards.data() + k * group_size, group_size);
        const std::span<const double> out(got.value().data() + k * group_size, group_size);
        ASSERT_EQ(bits(out), bits(group_advantages(group)))
            << "n=" << rewards.size() << " g=" << group_size << " k=" << k;
    }
}

TEST(GroupAdvantages, BatchedEqualsSingleGroupOnBothPaths) {
    // (n, group_size) around the parallel threshold of 4096 values, tiny to whole-input groups.
    const std::pair<std::size_t, std::size_t> shapes[] = {
        {4095, 1},       {4095, 5},        {4095, 4095},     {4096, 1},           {4096, 8},          {4096, 4096},
        {64 * 1000, 64}, {3 * 7 * 997, 7}, {8 * 5000, 5000}, {1051 * 1000, 1000}, {(1 << 20) + 2, 3},
    };
    // Seeding with n + g gives each shape its own rewards.
    for (auto [n, g] : shapes) expect_matches_single(random_rewards(n, n + g), g);
    // group_size 1: every group has a zero deviation.
    const auto ones = group_advantages_batched(random_rewards(5000, 3), 1).value();
    // Zero deviation must yield +0.0 exactly; a -0.0 would fail this bit check.
    for (double x : ones) EXPECT_EQ(std::bit_cast<std::uint64_t>(x), 0u);
}

// The callback comes once, on the calling thread, after the last read of the rewards: rewards overwritten
// from then on leave every group as it was.
TEST(GroupAdvantages, RewardsAreNotReadAfterTheCopyCallback) {
    // Sizes fall below the threshold and well above it, so both the sequential and pooled paths
    // get the callback check.
    for (std::size_t n : {std::size_t{4000}, std::size_t{64 * 1000}, std::size_t{2000 * 1000}}) {
        auto rewards = random_rewards(n, 17);
        // want comes from a run without a callback. The callback then fills rewards with NaN, so
        // any later read would leave NaNs in the output.
        const auto want = bits(group_advantages_batched(rewards, 8).value());
        int calls = 0;
        const auto caller = std::this_thread::get_id();
        auto got = group_advantages_batched(rewards, 8, [&] {
            ++calls;
            EXPECT_EQ(std::this_thread::get_id(), caller);
            std::fill(rewards.begin(), rewards.end(), std::numeric_limits<double>::quiet_NaN());
        });
        EXPECT_EQ(calls, 1) << n;
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(bits(got.value()), want) << n;
    }
}

TEST(GroupAdvantages, SameBitsForAnyPoolSizeAndConcurrentCallers) {
    // The pool splits the work whatever it has learnt, so every arena size really runs in
    // parallel.
    const vesk::pool::ShareAlways share;  // the pool splits the work whatever it has learnt
    const auto rewards = random_rewards(8 * 40000, 9);
    const auto want = bits(group_advantages_batched(rewards, 8).value());
    for (int threads : {1, 2, 3, 8}) {
        tbb::task_arena arena(threads);
        arena.execute([&] { EXPECT_EQ(bits(group_advantages_batched(rewards, 8).value()), want) << threads; });
    }
    std::vector<std::thread> callers;
    std::vector<std::vector<std::uint64_t>> results(4);
    // Four threads call at once on the same const rewards, and each must get the single-call bits.
    for (std::size_t t = 0; t < results.size(); ++t) {
        callers.emplace_back([&, t] { results[t] = bits(group_advantages_batched(rewards, 8).value()); });
    }
    for (auto& c : callers) c.join();
    for (const auto& got : results) EXPECT_EQ(got, want);
}

}  // namespace
