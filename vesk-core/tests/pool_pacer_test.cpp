// The pacer's choice between the calling thread and the pool, driven by costs the tests give it, and the
// paced loop's cover of its range.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/pool.hpp"

namespace {

using vesk::pool::Pacer;
using Next = Pacer::Next;

constexpr std::size_t kThreads = 8;

TEST(PoolPacer, ChoosesFromTheEstimatedRestOfTheWork) {
    Pacer pacer;
    struct Case {
        double elapsed_ns;
        std::size_t done, n, grain, threads;
        Next want;
    };
    const Case cases[] = {
        {1'000, 1, 1000, 1, kThreads, Next::Sample},   // too short a sample to trust
        {3'000, 1, 100, 1, kThreads, Next::Pool},      // 297 us of work left, a class not yet measured
        {3'000, 1, 10, 1, kThreads, Next::Explore},    // 27 us: the first of its class goes to measure it
        {3'000, 1, 10, 1, kThreads, Next::Inline},     // the next does not
        {3'000, 3, 4, 1, kThreads, Next::Inline},      // 1 us: not worth measuring
        {50'000, 1, 2, 1, kThreads, Next::Inline},     // what is left cannot be shared
        {50'000, 10, 20, 10, kThreads, Next::Inline},  // nor here, at the grain
        {3'000, 1, 1000, 1, 1, Next::Inline},          // one thread
        {64'000, 100, 200, 1, kThreads, Next::Pool},   // exactly where unmeasured classes start to pay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pacer.next(c.elapsed_ns, c.done, c.n, c.grain, c.threads), c.want)
            << c.elapsed_ns << " ns for " << c.done << " of " << c.n;
    }
}

// Drives `calls` calls whose estimate is `estimate_ns` through next(); the number that went to the pool.
int pooled_calls(Pacer& pacer, double estimate_ns, int calls) {
    int pooled = 0;
    for (int i = 0; i < calls; ++i) {
        const Next next = pacer.next(estimate_ns / 10, 10, 110, 1, kThreads);  // the rest is 10x the sample
        pooled += next == Next::Pool || next == Next::Explore;
    }
    return pooled;
}

TEST(PoolPacer, EachClassFollowsTheGainsOfItsOwnCalls) {
    Pacer pacer;
    constexpr double kSmall = 100'000, kLarge = 3'000'000;
    pacer.learn(kSmall, 50'000);
    EXPECT_FLOAT_EQ(pacer.gain(kSmall), 2) << "the first measure of a class is taken whole";
    pacer.learn(kSmall * 1.2, 3 * kSmall);
    EXPECT_FLOAT_EQ(pacer.gain(kSmall), 1.2f) << "later ones count for half";
    EXPECT_EQ(pooled_calls(pacer, kSmall, 100), 100);
    pacer.learn(kSmall, 2 * kSmall);
    EXPECT_LT(pacer.gain(kSmall), Pacer::kPays) << "two slow calls in a row turn it";
    EXPECT_EQ(pacer.gain(kLarge), Pacer::kPays) << "another class keeps its own";
    EXPECT_EQ(pacer.gain(kSmall / 2), 1.0f) << "below the start, an unmeasured class does not pay";
    // Not paying, the class is explored once in explore_period calls.
    const unsigned period = Pacer::explore_period(pacer.gain(kSmall), kSmall);
    EXPECT_EQ(pooled_calls(pacer, kSmall, 10 * static_cast<int>(period)), 10);
    // One exploration that gains well brings it back.
    pacer.learn(kSmall, kSmall / 4);
    EXPECT_EQ(pooled_calls(pacer, kSmall, 100), 100);
}

TEST(PoolPacer, ExploresTheLessTheMoreAClassLostAndTheSmallerItsWork) {
    struct Case {
        float gain;
        double estimate_ns;
        unsigned period;
    };
    // (1 / gain - 1) / 2%, rounded; at most one in 64 calls up to 62.5 us of work, one in 4 from 1 ms on.
    const Case cases[] = {
        {1.05f, 2e6, 4},     {0.9f, 2e6, 6},       {0.5f, 2e6, 50},    {0.1f, 2e6, 450},
        {0.01f, 2e6, 4950},  {0.0f, 2e6, 499'950}, {1.05f, 1e6, 4},    {1.05f, 250e3, 16},
        {1.05f, 62'500, 64}, {1.05f, 10'000, 64},  {0.9f, 10'000, 64}, {0.5f, 250e3, 50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pacer::explore_period(c.gain, c.estimate_ns), c.period) << c.gain << ", " << c.estimate_ns << " ns";
}

// A machine whose pool costs `overhead_ns` a call and then splits the work evenly over its threads; the
// share of calls of `work_ns` the pacer pools, once it has settled, and what they cost beside the calling
// thread alone.
struct Outcome {
    double pooled_share;
    double cost_ratio;  // paced time / time on the calling thread alone
};

Outcome settle(Pacer& pacer, double work_ns, double overhead_ns, int calls = 20'000) {
    constexpr std::size_t kItems = 64;
    const double per_item = work_ns / kItems;
    int pooled = 0;
    double paced = 0, alone = 0;
    for (int i = 0; i < calls; ++i) {
        std::size_t done = 1;
        double elapsed = per_item;
        Next next;
        while ((next = pacer.next(elapsed, done, kItems, 1, kThreads)) == Next::Sample) {
            const std::size_t piece = std::min(done, kItems - done);
            done += piece;
            elapsed += per_item * static_cast<double>(piece);
        }
        const double rest = work_ns - elapsed;
        double took = rest;
        if (next == Next::Pool || next == Next::Explore) {
            took = overhead_ns + rest / kThreads;
            pacer.learn(rest, took);
        }
        if (i >= calls / 2) {
            pooled += next == Next::Pool || next == Next::Explore;
            paced += elapsed + took;
            alone += work_ns;
        }
    }
    return {pooled / (calls / 2.0), paced / alone};
}

TEST(PoolPacer, NeverCostsMoreThanItSavesAndGainsOnLargeWork) {
    struct Case {
        double overhead_ns;  // a fast machine's wake-ups, a slow one's, a loaded one's
        double work_ns;
        bool pooled;  // whether calls of this size should go to the pool once settled
    };
    const Case cases[] = {
        {4'000, 15'000, true},         {4'000, 2'000'000, true},  {55'000, 15'000, false},
        {55'000, 30'000, false},       {55'000, 60'000, false},   {55'000, 150'000, true},
        {55'000, 2'000'000, true},     {1'000'000, 6'000, false}, {1'000'000, 400'000, false},
        {1'000'000, 20'000'000, true},
    };
    for (const Case& c : cases) {
        Pacer pacer;
        const Outcome o = settle(pacer, c.work_ns, c.overhead_ns);
        SCOPED_TRACE(testing::Message() << c.work_ns << " ns of work, " << c.overhead_ns << " ns a pooled call");
        EXPECT_LE(o.cost_ratio, 1 + Pacer::kExploreBudget);
        if (c.pooled) {
            EXPECT_EQ(o.pooled_share, 1);
            EXPECT_LT(o.cost_ratio, 0.8);
        } else {
            EXPECT_LE(o.pooled_share, 1.0 / Pacer::kExploreLargeEvery);
        }
    }
}

TEST(PoolPacer, FollowsAMachineThatGrowsBusyAndQuietAgain) {
    Pacer pacer;
    constexpr double kWork = 300'000;
    EXPECT_EQ(settle(pacer, kWork, 5'000).pooled_share, 1) << "quiet";
    EXPECT_LE(settle(pacer, kWork, 400'000).pooled_share, 1.0 / Pacer::kExploreLargeEvery) << "busy";
    EXPECT_EQ(settle(pacer, kWork, 5'000).pooled_share, 1) << "quiet again";
}

// Every index once, in contiguous sub-ranges, whether the calling thread finishes alone or hands the rest to
// the pool (grains that do and do not divide the range).
TEST(PoolPacer, TheLoopCoversItsRangeOnce) {
    for (bool share : {false, true}) {
        std::optional<vesk::pool::ShareAlways> always;
        if (share) always.emplace();
        for (std::size_t n : {1u, 7u, 64u, 1000u, 4099u}) {
            for (std::size_t grain : {0u, 1u, 3u, 64u}) {
                std::vector<std::atomic<int>> seen(n);
                vesk::pool::parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
                    ASSERT_LT(begin, end);
                    ASSERT_LE(end, n);
                    for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
                });
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << n << ", grain " << grain << share;
            }
        }
    }
}

}  // namespace
