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

// A kind of call on a model machine: its indices' costs on the calling thread, and what the pool takes for a
// range: `warm_ns` a call, or `cold_ns` for the first `waking` calls in a row after one that ran on the
// calling thread alone or after a pause (the workers had gone to sleep, and their CPUs wake slowly until
// they wake often), plus the range's cost over `speedup`.
struct Kind {
    Pacer* pacer;
    std::vector<double> items;
    double warm_ns, cold_ns = -1;
    int waking = 1;
    double speedup = kThreads;
    double first_call = 1;  // how many times dearer the first call's first pieces are (caches and pages cold)
    double after_pool = 1;  // how many times dearer a call alone is right after a pooled one (its data scattered)
    int held_every = 0;     // one call alone in this many is held up (preempted), taking `held` times as long,
    int held_calls = 1;     // and this many in a row from it (a slow spell of the calling thread's CPU)
    double held = 1;
};

// `n` indices costing `work_ns` in all, evenly.
std::vector<double> even(double work_ns, std::size_t n = 64) { return std::vector<double>(n, work_ns / n); }

// The share of a kind's calls the pacer pools, once it has settled, and what they cost beside the calling
// thread alone.
struct Outcome {
    double pooled_share;
    double cost_ratio;  // paced time / time on the calling thread alone
};

// `calls` calls of `kinds` in turn, in runs of `run` with a pause between, each going as the paced loop takes
// it: whole on the calling thread or on the pool as its pacer predicts, or where it cannot, from its first
// pieces on the calling thread. The outcome counts the calls from `from` on (by default the second half).
std::vector<Outcome> settle_mix(const std::vector<Kind>& kinds, int run = 1 << 30, int calls = 20'000, int from = -1) {
    if (from < 0) from = calls / 2;
    int in_a_row = 0;  // pooled calls since the last that was not
    std::vector<Outcome> out(kinds.size());
    std::vector<bool> scattered(kinds.size());  // whether the kind's last call was pooled
    std::vector<int> alone_calls(kinds.size());
    std::vector<double> paced(kinds.size()), alone(kinds.size());
    for (int i = 0; i < calls; ++i) {
        if (i % run == 0) in_a_row = 0;
        const std::size_t which = static_cast<std::size_t>(i) % kinds.size();
        const Kind& kind = kinds[which];
        Pacer& pacer = *kind.pacer;
        const std::size_t n = kind.items.size();
        auto cost = [&](std::size_t from, std::size_t to) {
            double sum = 0;
            for (std::size_t k = from; k < to; ++k) sum += kind.items[k];
            return sum;
        };
        auto pooled_time = [&](double work) {
            return (in_a_row >= kind.waking ? kind.warm_ns
                    : kind.cold_ns < 0      ? kind.warm_ns
                                            : kind.cold_ns) +
                   work / kind.speedup;
        };
        const double work = cost(0, n);
        double estimate = 0, spent = work;
        Next next = pacer.start(n, 1, kThreads, estimate);
        if (next == Next::Sample) {
            std::size_t done = 0;
            double elapsed = 0;
            for (std::size_t piece = 1; next == Next::Sample; piece *= 2) {
                const std::size_t end = std::min(n, done + piece);
                elapsed += cost(done, end) * (i < static_cast<int>(kinds.size()) ? kind.first_call : 1);
                done = end;
                next = done == n ? Next::Inline : pacer.next(elapsed, done, n, 1, kThreads);
            }
            if (next == Next::Inline) {
                pacer.learn_alone(n, 1, work);
            } else {
                pacer.learn_sample(n, 1, done, elapsed);
                const double took = pooled_time(cost(done, n));
                pacer.learn(elapsed * static_cast<double>(n - done) / static_cast<double>(done), took, next);
                spent = elapsed + took;
            }
        } else if (next == Next::Inline) {
            spent = scattered[which] ? work * kind.after_pool : work;
            if (kind.held_every != 0 && ++alone_calls[which] % kind.held_every < kind.held_calls) spent *= kind.held;
            pacer.learn_alone(n, 1, spent);
        } else {
            spent = pooled_time(work);
            pacer.learn(estimate, spent, next);
        }
        const bool pooled_now = next != Next::Inline;
        in_a_row = pooled_now ? in_a_row + 1 : 0;
        scattered[which] = pooled_now;
        if (i >= from) {
            out[which].pooled_share += pooled_now;
            paced[which] += spent;
            alone[which] += work;
        }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        out[k].pooled_share /= (calls - from) / static_cast<double>(kinds.size());
        out[k].cost_ratio = paced[k] / alone[k];
    }
    return out;
}

// The least share of calls pooled in a class that pays: kRenewCalls calls in kRenewLeast at most run alone.
constexpr double kAllPooled = 1 - static_cast<double>(Pacer::kRenewCalls) / Pacer::kRenewLeast;
// What explorations may cost over the calling thread alone: the budget, and one burst more than the average
// in a window of 10,000 calls that holds seven or eight.
constexpr double kExploreCost = 1 + 1.1 * Pacer::kExploreBudget;

// Calls of `work_ns` alone on a machine whose pool costs `overhead_ns` a call (`cold_ns` for the first
// `waking` in a row), in runs of `run`.
Outcome settle(Pacer& pacer, double work_ns, double overhead_ns, double cold_ns = -1, int waking = 1,
               int run = 1 << 30) {
    return settle_mix({Kind{&pacer, even(work_ns), overhead_ns, cold_ns, waking}}, run)[0];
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
        EXPECT_LE(o.cost_ratio, kExploreCost);
        if (c.pooled) {
            EXPECT_GE(o.pooled_share, kAllPooled);
            EXPECT_LT(o.cost_ratio, 0.8);
        } else {
            EXPECT_LE(o.pooled_share, 1.0 / Pacer::kExploreLargeEvery);
        }
    }
}

// Calls that the pool speeds up a little go to the pool: left on the calling thread, each would cost that
// much more than there.
TEST(PoolPacer, HandsOverWorkThePoolSpeedsUpALittle) {
    constexpr double kWork = 40'000;
    for (const double gain : {1.15, 1.2}) {
        Pacer pacer;
        const Outcome o = settle(pacer, kWork, kWork / gain - kWork / kThreads);
        SCOPED_TRACE(testing::Message() << "the pool " << gain << " times as fast");
        EXPECT_GE(o.pooled_share, kAllPooled);
        EXPECT_LE(o.cost_ratio, 1.02 / gain);
    }
}

// A class that the pool speeds up runs few calls alone to keep its prediction: three renewals in a process's
// first 512 calls. Eightfold, each call alone costs seven pooled ones. Twofold, with the first call alone
// after pooled ones twice as dear, a renewal costs four; once a warm call alone has set the prediction, the
// next renewal waits for the period that this loss sets, rather than growing towards it.
TEST(PoolPacer, RunsFewCallsAloneWhereEachCostsManyPooled) {
    constexpr double kWork = 2'000'000;
    struct Case {
        double warm_ns, after_pool;
    };
    const Case cases[] = {{4'000, 1}, {kWork / 2 - kWork / kThreads, 2}};
    for (const Case& c : cases) {
        Pacer pacer;
        Kind kind{&pacer, even(kWork), c.warm_ns};
        kind.after_pool = c.after_pool;
        const Outcome o = settle_mix({kind}, 1 << 30, 512, 0)[0];
        SCOPED_TRACE(testing::Message() << c.warm_ns << " ns a pooled call");
        EXPECT_GE(o.pooled_share, 1 - 3.0 * Pacer::kRenewCalls / 512);
    }
}

// A call alone right after pooled ones takes twice as long as calls alone in a row (its data is in other
// CPUs' caches). Where the pool slows calls a little, their class stays on the calling thread: were that
// first call's time taken for the prediction, the pool would seem to gain. Where the pool gains, calls alone
// to renew the prediction are spaced by what they lose, that dear first call included.
TEST(PoolPacer, PredictsFromCallsAloneInARow) {
    struct Case {
        double work_ns, warm_ns;
        bool pooled;
    };
    const Case cases[] = {
        {15'000, 15'000 / 0.95 - 15'000 / kThreads, false},    // the pool 0.95 times as fast
        {15'000, 15'000 / 0.85 - 15'000 / kThreads, false},    // 0.85
        {300'000, 300'000 / 0.9 - 300'000 / kThreads, false},  // larger work, 0.9
        {30'000, 30'000 / 2.0 - 30'000 / kThreads, true},      // twice as fast
        {2'000'000, 4'000, true},                              // eight times
    };
    for (const Case& c : cases) {
        Pacer pacer;
        const double pooled_cost = (c.warm_ns + c.work_ns / kThreads) / c.work_ns;
        Kind kind{&pacer, even(c.work_ns), c.warm_ns};
        kind.after_pool = 2.0;
        const Outcome o = settle_mix({kind})[0];
        SCOPED_TRACE(testing::Message() << c.work_ns << " ns of work, " << pooled_cost << " of it pooled");
        if (c.pooled) {
            EXPECT_GE(o.pooled_share, kAllPooled);
            EXPECT_LE(o.cost_ratio, pooled_cost * (1 + 1.5 * Pacer::kExploreBudget));
        } else {
            EXPECT_LE(o.pooled_share, 0.05);
            EXPECT_LE(o.cost_ratio, kExploreCost);
        }
    }
}

// One call alone in ten is held up by something else and takes three times as long. Where the pool slows
// calls a little, they stay on the calling thread all the same: were each held-up call to count in full, the
// prediction would rise at times enough for the pool to seem to gain.
TEST(PoolPacer, ACallHeldUpDoesNotTurnTheChoice) {
    for (const double gain : {0.95, 0.85}) {
        Pacer pacer;
        constexpr double kWork = 200'000;
        Kind kind{&pacer, even(kWork), kWork / gain - kWork / kThreads};
        kind.held_every = 10;
        kind.held = 3;
        const Outcome o = settle_mix({kind})[0];
        SCOPED_TRACE(testing::Message() << "the pool " << gain << " times as fast");
        EXPECT_LE(o.pooled_share, 0.05);
    }
}

// Now and then four calls alone in a row take twice as long (a slow spell of the calling thread's CPU), and
// the pool slows calls a little. The spell lifts the prediction into a class whose exploration then finds
// that the pool pays, against that high prediction. A class that starts paying soon runs calls alone again,
// and a call alone quicker than predicted sets the prediction, so the class returns to the calling thread
// within a few calls; it had stayed on the pool until the renewals, a quarter of the way each time, brought
// the prediction down: a quarter of all calls.
TEST(PoolPacer, ASlowSpellDoesNotHoldItsClassOnThePool) {
    Pacer pacer;
    constexpr double kWork = 200'000;
    Kind kind{&pacer, even(kWork), kWork / 0.85 - kWork / kThreads};
    kind.held_every = 500;
    kind.held_calls = 4;
    kind.held = 2;
    const Outcome o = settle_mix({kind})[0];
    EXPECT_LE(o.pooled_share, 0.1);
    EXPECT_LE(o.cost_ratio, 1.02);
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
            EXPECT_GE(o.pooled_share, kAllPooled);
        else
            EXPECT_LT(o.pooled_share, 0.05);
        EXPECT_LE(o.cost_ratio, c.pooled ? 0.8 : kExploreCost);
    }
}

TEST(PoolPacer, FollowsAMachineThatGrowsBusyAndQuietAgain) {
    Pacer pacer;
    constexpr double kWork = 300'000;
    EXPECT_GE(settle(pacer, kWork, 5'000).pooled_share, kAllPooled) << "quiet";
    EXPECT_LE(settle(pacer, kWork, 400'000).pooled_share, 1.0 / Pacer::kExploreLargeEvery) << "busy";
    EXPECT_GE(settle(pacer, kWork, 5'000).pooled_share, kAllPooled) << "quiet again";
}

// Two call sites whose calls are of one size, in turn: the pool runs one's work at 0.6 of the calling
// thread's speed and the other's 1.8 times as fast (one bound by memory that other threads share, one by
// arithmetic). Each site keeps its own verdict, and each kind costs at most 1.05 times the better of the
// calling thread and the pool for it.
template <int Size>
struct SlowedSite {};
template <int Size>
struct SpedSite {};

template <int Size>
void check_mix(double work_ns) {
    using vesk::pool::detail::site_pacer;
    constexpr double kWarm = 2'000;
    const std::vector<Outcome> o = settle_mix({
        Kind{&site_pacer<SlowedSite<Size>>(), even(work_ns), kWarm, -1, 1, 0.6},
        Kind{&site_pacer<SpedSite<Size>>(), even(work_ns), kWarm, -1, 1, 1.8},
    });
    SCOPED_TRACE(testing::Message() << work_ns << " ns of work");
    EXPECT_LE(o[0].cost_ratio, 1.05) << "the pool slows it: best on the calling thread";
    EXPECT_LE(o[1].cost_ratio, 1.05 * (kWarm + work_ns / 1.8) / work_ns) << "the pool speeds it up";
}

TEST(PoolPacer, CallSitesOfOneSizeKeepVerdictsOfTheirOwn) {
    check_mix<0>(40'000);
    check_mix<1>(300'000);
    check_mix<2>(3'000'000);
}

// A call whose first sixteenth costs almost nothing: an estimate from its first pieces falls far below its
// work, so that the pool seemed to slow it; predicted from whole calls run alone, it goes to the pool as
// the same work in even pieces does.
TEST(PoolPacer, SeesWorkWhoseFirstPiecesAreCheap) {
    constexpr double kWork = 2'000'000, kWarm = 4'000;
    std::vector<double> items(256, kWork / 240);
    for (std::size_t i = 0; i < 16; ++i) items[i] = 200;
    Pacer uneven, even_pieces;
    const Outcome o = settle_mix({Kind{&uneven, items, kWarm}})[0];
    const Outcome want = settle_mix({Kind{&even_pieces, even(kWork, 256), kWarm}})[0];
    EXPECT_GE(o.pooled_share, kAllPooled);
    EXPECT_LE(o.cost_ratio, 1.05 * want.cost_ratio);
    EXPECT_LT(want.cost_ratio, 0.2);
}

// A process's first call is slow (its caches and pages cold), so its first pieces predict calls three times
// as long as they are, and the pool, which slows calls of this size, seems to pay. Calls soon run alone to
// set the prediction right, so the first hundreds of calls cost no more than the calling thread's.
TEST(PoolPacer, ACallFromColdDoesNotHoldItsSizeOnThePool) {
    Pacer pacer;
    const Outcome o = settle_mix({Kind{&pacer, even(200'000), 20'000, -1, 1, 0.8, 3}}, 1 << 30, 256, 0)[0];
    EXPECT_LE(o.pooled_share, 0.1);
    EXPECT_LE(o.cost_ratio, 1.05);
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
