// The pacer's choice between the calling thread and the pool, driven by costs the tests give it, and the
// paced loop's cover of its range.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "common/pool.hpp"

namespace {

using vesk::pool::Pacer;
using Next = Pacer::Next;

constexpr std::size_t kThreads = 8;

TEST(PoolPacer, ChoosesFromTheEstimatedRestOfTheWork) {
    Pacer pacer(100'000);
    struct Case {
        double elapsed_ns;
        std::size_t done, n, grain, threads;
        Next want;
    };
    const Case cases[] = {
        {1'000, 1, 1000, 1, kThreads, Next::Sample},     // too short a sample to trust
        {3'000, 1, 100, 1, kThreads, Next::Pool},        // 99 x 3 us of work left: above the threshold
        {3'000, 1, 8, 1, kThreads, Next::Inline},        // 21 us left: too far below it to explore
        {50'000, 1, 2, 1, kThreads, Next::Inline},       // what is left cannot be shared
        {50'000, 10, 20, 10, kThreads, Next::Inline},    // nor here, at the grain
        {3'000, 1, 1000, 1, 1, Next::Inline},            // one thread
        {100'000, 100, 200, 1, kThreads, Next::Pool},    // exactly at the threshold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pacer.next(c.elapsed_ns, c.done, c.n, c.grain, c.threads), c.want)
            << c.elapsed_ns << " ns for " << c.done << " of " << c.n;
    }
}

TEST(PoolPacer, ExploresOneNearMissInEveryFew) {
    Pacer pacer(100'000);
    int explored = 0, inline_runs = 0;
    const int calls = 10 * static_cast<int>(Pacer::kExploreEvery);
    for (int i = 0; i < calls; ++i) {
        // 50 us of work left: below the threshold, within the explored range.
        const Next next = pacer.next(10'000, 1, 6, 1, kThreads);
        explored += next == Next::Explore;
        inline_runs += next == Next::Inline;
    }
    EXPECT_EQ(explored, 10);
    EXPECT_EQ(explored + inline_runs, calls);
}

TEST(PoolPacer, LearnsFromPooledCallsNearTheThreshold) {
    struct Case {
        const char* what;
        double estimate_ns, took_ns;
        bool explored;
        double want_threshold_ns;
    };
    const Case cases[] = {
        {"just above, gained too little: up to twice its work", 150'000, 140'000, false, 300'000},
        {"just above, gained well: down to three quarters", 150'000, 40'000, false, 75'000},
        {"explored, gained well: down to three quarters, below its work", 90'000, 30'000, true, 75'000},
        {"explored far below, gained well: down to its work", 30'000, 10'000, true, 30'000},
        {"explored, gained little: no change", 50'000, 60'000, true, 100'000},
        {"far above, gained little: no change", 1'000'000, 900'000, true, 100'000},
        {"far above, gained little: no change", 1'000'000, 900'000, false, 100'000},
        {"far above, lost: up to twice its work", 1'000'000, 1'100'000, false, 2'000'000},
        {"explored, lost: no change", 50'000, 100'000, true, 100'000},
        {"far above, gained well: no change", 1'000'000, 200'000, false, 100'000},
        {"between the gains: no change", 120'000, 80'000, false, 100'000},
    };
    for (const Case& c : cases) {
        Pacer pacer(100'000);
        pacer.learn(c.estimate_ns, c.took_ns, kThreads, c.explored);
        EXPECT_DOUBLE_EQ(pacer.threshold_ns(), c.want_threshold_ns) << c.what;
    }
    Pacer low(Pacer::kMinThresholdNs), high(Pacer::kMaxThresholdNs);
    low.learn(Pacer::kMinThresholdNs, 1, kThreads, true);
    high.learn(Pacer::kMaxThresholdNs, Pacer::kMaxThresholdNs, kThreads, false);
    EXPECT_EQ(low.threshold_ns(), Pacer::kMinThresholdNs);
    EXPECT_EQ(high.threshold_ns(), Pacer::kMaxThresholdNs);
    // Two threads can gain at most 2x: the gain that lowers the threshold is within their reach.
    Pacer two(100'000);
    two.learn(90'000, 60'000, 2, true);
    EXPECT_DOUBLE_EQ(two.threshold_ns(), 75'000);
}

// A machine whose pool costs `overhead_ns` a call and then splits the work evenly over its threads; the
// share of calls of `work_ns` the pacer pools, once it has settled, and what they cost beside the calling
// thread alone.
struct Outcome {
    double pooled_share;
    double cost_ratio;  // paced time / time on the calling thread alone
};

Outcome settle(Pacer& pacer, double work_ns, double overhead_ns, int calls = 4000) {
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
        // The estimate the loop makes, which is also the work left.
        const double rest = elapsed * static_cast<double>(kItems - done) / static_cast<double>(done);
        double took = rest;
        if (next == Next::Pool || next == Next::Explore) {
            took = overhead_ns + rest / kThreads;
            pacer.learn(rest, took, kThreads, next == Next::Explore);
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
        {4'000, 40'000, true},      {4'000, 2'000'000, true},  {55'000, 15'000, false},
        {55'000, 30'000, false},    {55'000, 60'000, false},   {55'000, 2'000'000, true},
        {1'000'000, 400'000, false}, {1'000'000, 20'000'000, true},
    };
    for (const Case& c : cases) {
        Pacer pacer;
        const Outcome o = settle(pacer, c.work_ns, c.overhead_ns);
        SCOPED_TRACE(testing::Message() << c.work_ns << " ns of work, " << c.overhead_ns << " ns a pooled call");
        // Never above one exploration in kExploreEvery calls' worth of extra cost.
        EXPECT_LE(o.cost_ratio, 1.0 + 1.0 / Pacer::kExploreEvery * (c.overhead_ns / c.work_ns + 1));
        if (c.pooled) {
            EXPECT_GT(o.pooled_share, 0.99);
            EXPECT_LT(o.cost_ratio, 0.8);
        } else {
            EXPECT_LE(o.pooled_share, 1.0 / Pacer::kExploreEvery + 0.001);
        }
    }
}

TEST(PoolPacer, FollowsAMachineThatGrowsBusyAndQuietAgain) {
    Pacer pacer;
    constexpr double kWork = 300'000;
    EXPECT_GT(settle(pacer, kWork, 5'000).pooled_share, 0.99) << "quiet";
    EXPECT_LE(settle(pacer, kWork, 400'000).pooled_share, 1.0 / Pacer::kExploreEvery + 0.001) << "busy";
    EXPECT_GT(settle(pacer, kWork, 5'000).pooled_share, 0.99) << "quiet again";
}

// Every index once, in contiguous sub-ranges, whether the calling thread samples, finishes alone, or hands
// the rest to the pool (light and heavy bodies, grains that do and do not divide the range).
TEST(PoolPacer, TheLoopCoversItsRangeOnce) {
    for (std::size_t n : {1u, 7u, 64u, 1000u, 4099u}) {
        for (std::size_t grain : {0u, 1u, 3u, 64u}) {
            for (int spin : {0, 20'000}) {
                std::vector<std::atomic<int>> seen(n);
                vesk::pool::parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
                    ASSERT_LT(begin, end);
                    ASSERT_LE(end, n);
                    for (std::size_t i = begin; i < end; ++i) {
                        seen[i].fetch_add(1);
                        for (int k = 0; k < spin; ++k) asm volatile("");  // work the optimiser keeps
                    }
                });
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << n << ", grain " << grain;
            }
        }
    }
}

}  // namespace
