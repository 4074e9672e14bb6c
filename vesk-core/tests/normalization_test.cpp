// Running statistics: the worked examples, bit-exact batch/single equivalence and a two-pass reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "training/normalization.hpp"

namespace {

// The elements of any vector, as a std::vector for comparisons.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

// The display text of a refused call's error, or "" when the call succeeded.
template <class R>
std::string refusal(const R& r) {
    return r.ok() ? std::string() : r.error().display();
}

// The values of a normalisation that must succeed.
std::vector<double> values(vesk::Result<vesk::UninitVector<double>> r) {
    EXPECT_EQ(refusal(r), "");
    // On failure this returns an empty vector after recording the failure, so the caller's
    // comparison fails instead of reading a missing value.
    return r.ok() ? vec(r.value()) : std::vector<double>{};
}

using vesk::training::EmaRunningStats;
using vesk::training::RunningStats;
using vesk::training::RunningStatsVec;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RunningStats, WorkedExamples) {
    RunningStats s;
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.mean(), 0.0);
    EXPECT_EQ(s.var(), 0.0);
    EXPECT_EQ(s.std(), 0.0);
    // With no samples every statistic is 0, and normalize returns 0 for any input.
    EXPECT_EQ(s.normalize(5.0), 0.0);

    s.update(1.0);
    EXPECT_EQ(s.normalize(123.0), 0.0);  // one sample: zero deviation
    s.update(3.0);
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.mean(), 2.0);
    // Population variance of {1, 3}: ((1-2)² + (3-2)²) / 2 = 1.
    EXPECT_EQ(s.var(), 1.0);
    EXPECT_EQ(s.std(), 1.0);
    // (4 - 2) / 1 = 2.
    EXPECT_EQ(s.normalize(4.0), 2.0);

    RunningStats four;
    four.batch_update(std::vector<double>{1, 2, 3, 4});
    // The mean is 2.5 and the squared deviations are 2.25 + 0.25 + 0.25 + 2.25 = 5, so 5 / 4 =
    // 1.25.
    EXPECT_EQ(four.var(), 1.25);  // population variance

    four.reset();
    EXPECT_EQ(four.count(), 0u);
    EXPECT_EQ(four.mean(), 0.0);
    EXPECT_EQ(four.var(), 0.0);
}

TEST(RunningStats, BatchEqualsSinglesAndNaNSticks) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> dist(3.0, 10.0);
    std::vector<double> xs(1000);
    for (double& x : xs) x = dist(gen);
    RunningStats one, batch;
    for (double x : xs) one.update(x);
    // An empty batch leaves the count at 0.
    batch.batch_update(std::vector<double>{});
    EXPECT_EQ(batch.count(), 0u);
    batch.batch_update(xs);
    EXPECT_EQ(batch.count(), one.count());
    // Exact equality: the batch path must reproduce the single-update arithmetic bit for bit over
    // 1000 samples.
    EXPECT_EQ(batch.mean(), one.mean());
    EXPECT_EQ(batch.var(), one.var());

    // One NaN sample leaves the mean, the variance and every later normalisation NaN.
    one.update(kNaN);
    EXPECT_TRUE(std::isnan(one.mean()));
    EXPECT_TRUE(std::isnan(one.var()));
    EXPECT_TRUE(std::isnan(one.normalize(1.0)));
}

TEST(EmaRunningStats, WorkedExamples) {
    EmaRunningStats s(0.5);
    EXPECT_EQ(s.normalize(7.0), 0.0);
    // The first sample sets the mean outright and the variance to 0.
    s.update(2.0);
    EXPECT_EQ(s.mean(), 2.0);
    EXPECT_EQ(s.var(), 0.0);
    EXPECT_EQ(s.count(), 1u);
    s.update(4.0);
    // With alpha 0.5 the mean moves halfway from 2 to 4.
    EXPECT_EQ(s.mean(), 3.0);
    EXPECT_EQ(s.var(), 1.0);

    EmaRunningStats b(0.5);
    // A batch gives the same mean, variance and count as the two single updates.
    b.batch_update(std::vector<double>{2.0, 4.0});
    EXPECT_EQ(b.mean(), 3.0);
    EXPECT_EQ(b.var(), 1.0);
    EXPECT_EQ(b.count(), 2u);

    b.reset();
    // reset keeps alpha but clears the count and the mean.
    EXPECT_EQ(b.alpha(), 0.5);
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(b.mean(), 0.0);
    b.update(9.0);  // seeds the mean again
    EXPECT_EQ(b.mean(), 9.0);
}

TEST(EmaRunningStats, NaNSamples) {
    EmaRunningStats first(0.5);
    first.update(kNaN);
    EXPECT_TRUE(std::isnan(first.mean()));
    // After a NaN first sample the variance is still 0, and a zero variance makes normalize return
    // 0 without using the NaN mean.
    EXPECT_EQ(first.var(), 0.0);
    EXPECT_EQ(first.normalize(1.0), 0.0);
    first.update(1.0);
    // The second sample carries the NaN mean into the variance.
    EXPECT_TRUE(std::isnan(first.var()));
    EXPECT_TRUE(std::isnan(first.normalize(1.0)));
}

TEST(EmaRunningStats, ConstructorChecksAndDerivedAlpha) {
    // Both ends of the open interval are refused, and so is NaN.
    for (double bad : {0.0, 1.0, -0.1, kNaN, 1.5})
        EXPECT_EQ(refusal(EmaRunningStats::check_alpha(bad)), "alpha must be in (0, 1)");
    EXPECT_TRUE(EmaRunningStats::check_alpha(0.3).ok());
    EXPECT_EQ(refusal(EmaRunningStats::check_window(0)), "window must be >= 1");
    EXPECT_TRUE(EmaRunningStats::check_window(1).ok());
    for (double bad : {0.0, -2.0, kNaN})
        EXPECT_EQ(refusal(EmaRunningStats::check_halflife(bad)), "halflife must be > 0");
    // The pinned values fit 2 / (window + 1): 2 / 4 = 0.5 and 2 / 2 = 1.
    EXPECT_EQ(EmaRunningStats::alpha_from_window(3), 0.5);
    EXPECT_EQ(EmaRunningStats::alpha_from_window(1), 1.0);
    // They also fit 1 - 0.5^(1/halflife): halflife 1 gives 0.5; 1/64 gives 1 - 2^-64, which rounds
    // to 1.0; infinity gives 1 - 1 = 0.
    EXPECT_EQ(EmaRunningStats::alpha_from_halflife(1.0), 0.5);
    EXPECT_EQ(EmaRunningStats::alpha_from_halflife(1.0 / 64), 1.0);
    EXPECT_EQ(EmaRunningStats::alpha_from_halflife(std::numeric_limits<double>::infinity()), 0.0);

    // The boundary alphas the derived constructors reach.
    EmaRunningStats follow(1.0), keep(0.0);
    // The constructor takes 0.0 and 1.0 although check_alpha refuses them. With alpha 1 the mean
    // follows each sample and ends at -2; with alpha 0 it keeps the seeding sample 1. Both
    // variances stay 0.
    for (double x : {1.0, 5.0, -2.0}) {
        follow.update(x);
        keep.update(x);
    }
    EXPECT_EQ(follow.mean(), -2.0);
    EXPECT_EQ(follow.var(), 0.0);
    EXPECT_EQ(keep.mean(), 1.0);
    EXPECT_EQ(keep.var(), 0.0);
}

TEST(RunningStatsVec, WorkedExamples) {
    RunningStatsVec s(2);
    ASSERT_TRUE(s.update(std::vector<double>{1.0, 10.0}).ok());
    ASSERT_TRUE(s.update(std::vector<double>{3.0, 30.0}).ok());
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.mean(), (std::vector<double>{2.0, 20.0}));
    // In component 1, {10, 30} has mean 20 and variance ((-10)² + 10²) / 2 = 100.
    EXPECT_EQ(s.var(), (std::vector<double>{1.0, 100.0}));
    EXPECT_EQ(s.std(), (std::vector<double>{1.0, 10.0}));
    // (4 - 2) / 1 = 2 and (0 - 20) / 10 = -2.
    EXPECT_EQ(values(s.normalize(std::vector<double>{4.0, 0.0})), (std::vector<double>{2.0, -2.0}));

    RunningStatsVec b(2);
    // Rows are laid out one after another, so two rows of two give the same statistics as the two
    // updates above.
    ASSERT_TRUE(b.batch_update(std::vector<double>{1.0, 10.0, 3.0, 30.0}, 2).ok());
    EXPECT_EQ(b.count(), 2u);
    EXPECT_EQ(b.mean(), s.mean());
    EXPECT_EQ(b.var(), s.var());

    RunningStatsVec fresh(3);
    EXPECT_EQ(fresh.mean(), (std::vector<double>(3, 0.0)));
    EXPECT_EQ(fresh.var(), (std::vector<double>(3, 0.0)));
    EXPECT_EQ(fresh.std(), (std::vector<double>(3, 0.0)));
    // Unlike the scalar RunningStats, a zero standard deviation is floored at 1e-8 here, so 1 /
    // 1e-8 = 1e8.
    EXPECT_EQ(values(fresh.normalize(std::vector<double>{1.0, 2.0, 3.0})), (std::vector<double>{1e8, 2e8, 3e8}));

    s.reset();
    EXPECT_EQ(s.dim(), 2u);
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.mean(), (std::vector<double>(2, 0.0)));
    EXPECT_EQ(s.var(), (std::vector<double>(2, 0.0)));
}

TEST(RunningStatsVec, RefusedCallsChangeNothing) {
    RunningStatsVec s(2);
    ASSERT_TRUE(s.update(std::vector<double>{1.0, 2.0}).ok());
    EXPECT_EQ(refusal(s.update(std::vector<double>(3))), "expected 2 dimensions, got 3");
    EXPECT_EQ(refusal(s.normalize(std::vector<double>(1))), "expected 2 dimensions, got 1");
    EXPECT_EQ(refusal(s.batch_update(std::vector<double>(5), 2)), "expected 4 elements (batch_size=2 * dim=2), got 5");
    EXPECT_EQ(refusal(s.normalize_batch(std::vector<double>(5), 2)),
              "expected 4 elements (batch_size=2 * dim=2), got 5");
    // A length mismatch is an Argument error.
    EXPECT_EQ(s.update(std::vector<double>(3)).error().kind(), vesk::CoreError::Kind::Argument);
    // batch_size * dim beyond 64 bits matches no length, not even a wrapped one.
    EXPECT_FALSE(s.batch_update(std::vector<double>{}, std::uint64_t{1} << 63).ok());
    // In the call above, 2^63 * 2 wraps to 0, the length actually given, and is still refused.
    // None of the refused calls changed the count or the mean.
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ(s.mean(), (std::vector<double>{1.0, 2.0}));
}

TEST(RunningStatsVec, NaNStaysInItsComponent) {
    RunningStatsVec s(2);
    ASSERT_TRUE(s.update(std::vector<double>{kNaN, 1.0}).ok());
    ASSERT_TRUE(s.update(std::vector<double>{0.0, 3.0}).ok());
    EXPECT_TRUE(std::isnan(s.mean()[0]));
    EXPECT_TRUE(std::isnan(s.var()[0]));
    // Component 1 is unaffected: {1, 3} gives mean 2 and variance 1.
    EXPECT_EQ(s.mean()[1], 2.0);
    EXPECT_EQ(s.var()[1], 1.0);
    const std::vector<double> out = values(s.normalize(std::vector<double>{0.0, 4.0}));
    EXPECT_TRUE(std::isnan(out[0]));  // NaN minus NaN mean, over max(NaN, 1e-8) = 1e-8
    EXPECT_EQ(out[1], 2.0);
}

// Large enough for the pool: the split over components must not change a bit.
TEST(RunningStatsVec, BatchMatchesRowByRowAndTwoPassReference) {
    const std::size_t rows = 4096, dim = 376;
    std::mt19937_64 gen(11);
    std::normal_distribution<double> dist(0.5, 4.0);
    std::vector<double> data(rows * dim);
    for (double& x : data) x = dist(gen);

    RunningStatsVec batch(dim), single(dim);
    // Both start from one row, so the batch merges into statistics that already hold a sample.
    ASSERT_TRUE(batch.update(std::vector<double>(data.begin(), data.begin() + dim)).ok());
    ASSERT_TRUE(single.update(std::vector<double>(data.begin(), data.begin() + dim)).ok());
    ASSERT_TRUE(batch.batch_update(data, rows).ok());
    for (std::size_t r = 0; r < rows; ++r)
        ASSERT_TRUE(single.update(std::span<const double>(data.data() + r * dim, dim)).ok());
    EXPECT_EQ(batch.count(), rows + 1);
    // Exact equality on all 376 components.
    EXPECT_EQ(batch.mean(), single.mean());
    EXPECT_EQ(batch.var(), single.var());

    // Two-pass mean and population variance of all rows seen.
    const auto mean = batch.mean();
    const auto var = batch.var();
    for (std::size_t i = 0; i < dim; ++i) {
        // Row 0 counts twice, once from the single update and once in the batch, hence rows + 1
        // samples.
        long double m = data[i];
        for (std::size_t r = 0; r < rows; ++r) m += data[r * dim + i];
        m /= rows + 1;
        long double v = (data[i] - m) * (data[i] - m);
        for (std::size_t r = 0; r < rows; ++r) v += (data[r * dim + i] - m) * (data[r * dim + i] - m);
        v /= rows + 1;
        ASSERT_NEAR(mean[i], static_cast<double>(m), 1e-12);
        // The tolerance is relative, since the variance differs from one component to the next.
        ASSERT_NEAR(var[i], static_cast<double>(v), 1e-10 * static_cast<double>(v));
    }

    // Normalising a batch leaves the count at rows + 1.
    const std::vector<double> flat = values(batch.normalize_batch(data, rows));
    ASSERT_EQ(flat.size(), data.size());
    EXPECT_EQ(batch.count(), rows + 1);
    // Row 7 of the batch result equals that row normalised alone.
    EXPECT_EQ(std::vector<double>(flat.begin() + 7 * dim, flat.begin() + 8 * dim),
              values(batch.normalize(std::span<const double>(data.data() + 7 * dim, dim))));
}

TEST(RunningStatsVec, DimensionZero) {
    RunningStatsVec s(0);
    const std::vector<double> empty;
    // An empty row is a valid sample at dimension 0.
    ASSERT_TRUE(s.update(empty).ok());
    EXPECT_EQ(s.count(), 1u);
    // Empty rows still count as samples; a huge batch_size returns at once.
    ASSERT_TRUE(s.batch_update(empty, 5).ok());
    EXPECT_EQ(s.count(), 6u);
    // 0 * max is 0, so the empty input matches and the result is empty.
    EXPECT_TRUE(values(s.normalize_batch(empty, std::numeric_limits<std::uint64_t>::max())).empty());
    // 6 + (max - 6) brings the count exactly to its maximum.
    ASSERT_TRUE(s.batch_update(empty, std::numeric_limits<std::uint64_t>::max() - 6).ok());
    EXPECT_EQ(s.count(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(s.batch_update(empty, 1).ok());  // the count would wrap
    EXPECT_EQ(s.count(), std::numeric_limits<std::uint64_t>::max());
    // A batch_size of 0 at dimension 0 expects no elements, so one element is refused.
    EXPECT_EQ(refusal(s.batch_update(std::vector<double>{1.0}, 0)),
              "expected 0 elements (batch_size=0 * dim=0), got 1");
    EXPECT_TRUE(s.mean().empty());
}

}  // namespace
