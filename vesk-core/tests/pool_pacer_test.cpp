// The pacer's choice between the calling thread and the pool, driven by costs the tests give it, and the
// paced loop's cover of its range.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <limits>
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
        {1'000, 1, 1000, 1, kThreads, Next::Sample},  // too short a sample to trust
        {3'000, 1, 100, 1, kThreads, Next::Pool},     // 297 us of work left, a class not yet measured
        {3'000, 1, 10, 1, kThreads, Next::Wake},      // 27 us: the first of its class starts a burst
        {3'000, 1, 10, 1, kThreads, Next::Wake},      // whose first calls wake the workers
        {3'000, 1, 10, 1, kThreads, Next::Wake},
        {3'000, 1, 10, 1, kThreads, Next::Wake},
        {6'000, 1, 10, 1, kThreads, Next::Explore},  // and whose last ones measure, in the next class too
        {3'000, 1, 10, 1, kThreads, Next::Explore},
        {3'000, 1, 10, 1, kThreads, Next::Explore},
        {3'000, 1, 10, 1, kThreads, Next::Explore},
        {3'000, 1, 10, 1, kThreads, Next::Inline},     // and the next does not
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
        pooled += next != Next::Inline;
    }
    return pooled;
}

TEST(PoolPacer, EachClassFollowsTheTimesOfItsOwnCalls) {
    Pacer pacer;
    constexpr double kSmall = 100'000, kLarge = 3'000'000;
    pacer.learn(kSmall, kSmall / 2, Next::Pool);
    EXPECT_FLOAT_EQ(pacer.gain(kSmall), 2) << "the first measure of a class is taken whole";
    pacer.learn(kSmall, 4.5 * kSmall, Next::Pool);
    EXPECT_FLOAT_EQ(pacer.gain(kSmall), 1) << "a pooled call's time counts for an eighth, a slow one as it costs";
    pacer.learn(kSmall, kSmall / 3, Next::Explore);
    EXPECT_FLOAT_EQ(pacer.gain(kSmall), 1.5f) << "an exploration's for half";
    EXPECT_FLOAT_EQ(pacer.gain(kSmall * 1.5), 1.5f) << "the neighbour on the nearer side learns the same";
    EXPECT_EQ(pacer.gain(kSmall / 2), 1.0f) << "the other does not, and below the start does not pay unmeasured";
    EXPECT_EQ(pacer.gain(kLarge), Pacer::kPays) << "from the start on, an unmeasured class pays";
    EXPECT_EQ(pooled_calls(pacer, kSmall, 100), 100);
    pacer.learn(kSmall, 4 * kSmall, Next::Pool);
    EXPECT_LT(pacer.gain(kSmall), Pacer::kPays) << "one call four times slower than alone turns it";
    const int burst = Pacer::kExploreBurst;
    EXPECT_EQ(pooled_calls(pacer, kSmall, burst), burst) << "a class that has just turned is explored at once";
    // Then, not paying, the class is explored in a burst once in explore_period calls outside bursts.
    const unsigned period = Pacer::explore_period(pacer.gain(kSmall), std::numeric_limits<float>::quiet_NaN(), kSmall);
    EXPECT_EQ(pooled_calls(pacer, kSmall, 10 * (static_cast<int>(period) + burst - 1)), 10 * burst);
    // One measure of an exploration that gains well brings it back.
    pacer.learn(kSmall, kSmall / 4, Next::Explore);
    EXPECT_EQ(pooled_calls(pacer, kSmall, 100), 100);
}

TEST(PoolPacer, ExploresTheLessTheMoreABurstLosesAndTheSmallerItsWork) {
    constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float gain, lost;  // what the last burst lost; unknown before one, then 8 calls at (1 / gain - 1)
        double estimate_ns;
        unsigned period;
    };
    // A burst that lost L calls' worth once in L / 1% calls, rounded; in 8 x 128 calls at most up to 125 us
    // of work, in 8 x 16 from 1 ms on.
    const Case cases[] = {
        {1.05f, kUnknown, 2e6, 128},
        {0.9f, kUnknown, 2e6, 128},
        {0.5f, kUnknown, 2e6, 800},
        {0.1f, kUnknown, 2e6, 7200},
        {0.01f, kUnknown, 2e6, 79'200},
        {0.0f, kUnknown, 2e6, 7'999'200},
        {1.05f, kUnknown, 1e6, 128},
        {1.05f, kUnknown, 250e3, 512},
        {1.05f, kUnknown, 62'500, 1024},
        {1.05f, kUnknown, 10'000, 1024},
        {0.9f, kUnknown, 10'000, 1024},
        {0.5f, kUnknown, 250e3, 800},
        {0.9f, 20, 10'000, 2000},  // the wake-ups lost more than the gain says
        {0.5f, 3, 2e6, 300},       // less
        {1.5f, -2, 2e6, 128},      // the burst gained
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pacer::explore_period(c.gain, c.lost, c.estimate_ns), c.period)
            << c.gain << ", " << c.lost << ", " << c.estimate_ns << " ns";
}

// A machine whose pool costs `overhead_ns` a call, or `cold_ns` for the first `waking` calls in a row after
// one that ran on the calling thread alone or after a pause (the workers had gone to sleep, and their CPUs
// wake slowly until they wake often), and then splits the work evenly over its threads; calls come in runs
// of `run` with a pause between. The share of calls of `work_ns` the pacer pools, once it has settled, and
// what they cost beside the calling thread alone.
struct Outcome {
    double pooled_share;
    double cost_ratio;  // paced time / time on the calling thread alone
};

Outcome settle(Pacer& pacer, double work_ns, double overhead_ns, double cold_ns = -1, int waking = 1,
               int run = 1 << 30) {
    constexpr int calls = 20'000;
    if (cold_ns < 0) cold_ns = overhead_ns;
    int in_a_row = 0;  // pooled calls since the last that was not
    constexpr std::size_t kItems = 64;
    const double per_item = work_ns / kItems;
    int pooled = 0;
    double paced = 0, alone = 0;
    for (int i = 0; i < calls; ++i) {
        if (i % run == 0) in_a_row = 0;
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
        const bool pooled_now = next != Next::Inline;
        if (pooled_now) {
            took = (in_a_row >= waking ? overhead_ns : cold_ns) + rest / kThreads;
            pacer.learn(rest, took, next);
        }
        in_a_row = pooled_now ? in_a_row + 1 : 0;
        if (i >= calls / 2) {
            pooled += pooled_now;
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

// Where a lone call must wake the workers at a price above the work, but calls in quick succession find
// them awake, a class of calls in quick succession still goes to the pool: a lone exploration would only
// ever see the wake-up.
TEST(PoolPacer, LearnsFromCallsThatFindTheWorkersAwake) {
    struct Case {
        double work_ns, warm_ns, cold_ns;
        int waking, run;
        bool pooled;
    };
    const Case cases[] = {
        {30'000, 4'000, 55'000, 1, 1 << 30, true},     // the middle sizes of a virtual machine
        {30'000, 4'000, 55'000, 3, 1 << 30, true},     // whose host wakes a CPU quickly only once it wakes often
        {30'000, 4'000, 55'000, 3, 200, true},         // in runs of calls with pauses between
        {15'000, 4'000, 200'000, 1, 1 << 30, true},    // however dear the wake-up
        {30'000, 40'000, 55'000, 1, 1 << 30, false},   // awake or not, the pool does not pay
        {15'000, 60'000, 400'000, 1, 1 << 30, false},  // and its explorations' wake-ups cost most
    };
    for (const Case& c : cases) {
        Pacer pacer;
        const Outcome o = settle(pacer, c.work_ns, c.warm_ns, c.cold_ns, c.waking, c.run);
        SCOPED_TRACE(testing::Message() << c.work_ns << " ns of work, " << c.warm_ns << " / " << c.cold_ns
                                        << " ns a pooled call with workers awake / asleep, " << c.waking
                                        << " calls to wake them, runs of " << c.run);
        if (c.pooled)
            EXPECT_EQ(o.pooled_share, 1);
        else
            EXPECT_LT(o.pooled_share, 0.05);
        EXPECT_LE(o.cost_ratio, c.pooled ? 0.8 : 1 + Pacer::kExploreBudget);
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
