// CUSUM detector: the worked examples, burn-in, resets, NaN handling and settings checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "training/cpd.hpp"

namespace {

using vesk::training::CusumDetector;
// Quiet NaN, used to check how update, burn-in and the settings checks handle it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Cusum, BatchStopsAtFirstAlarm) {
    CusumDetector d(0.0, 0.5, 4.0);
    // With mu 0, delta 0.5 and h 4, the zeros leave s_pos at 0. The first 5.0 makes it 5 - 0 - 0.5
    // = 4.5 > 4, so index 2 alarms, the last value is never consumed and count is 3.
    EXPECT_EQ(d.batch_update(std::vector<double>{0.0, 0.0, 5.0, 5.0}), std::optional<std::size_t>(2));
    EXPECT_EQ(d.count(), 3u);
    EXPECT_EQ(d.alarm_count(), 1u);
    EXPECT_EQ(d.s_pos(), 4.5);
    EXPECT_EQ(d.s_neg(), 0.0);

    // An empty batch returns nullopt and counts nothing.
    EXPECT_EQ(d.batch_update(std::vector<double>{}), std::nullopt);
    EXPECT_EQ(d.count(), 3u);

    // The sums are not cleared by an alarm: the same shifted value alarms again.
    EXPECT_TRUE(d.update(5.0));
    EXPECT_EQ(d.alarm_count(), 2u);
    // reset zeroes both sums but keeps count and alarm_count.
    d.reset();
    EXPECT_EQ(d.s_pos(), 0.0);
    EXPECT_EQ(d.s_neg(), 0.0);
    EXPECT_EQ(d.count(), 4u);
    EXPECT_EQ(d.alarm_count(), 2u);
}

// s_pos reaching exactly h does not alarm; the lower sum grows by mu - x - delta.
TEST(Cusum, ThresholdIsStrictAndBothSidesAlarm) {
    CusumDetector up(0.0, 0.0, 1.0);
    EXPECT_FALSE(up.update(1.0));  // s_pos == h is not above it
    EXPECT_TRUE(up.update(0.5));

    CusumDetector down(10.0, 1.0, 3.0);
    EXPECT_FALSE(down.update(7.0));  // s_neg = 3 - 1 = 2
    EXPECT_TRUE(down.update(7.0));   // s_neg = 2 + 3 - 1 = 4
    EXPECT_EQ(down.s_neg(), 4.0);
    EXPECT_EQ(down.s_pos(), 0.0);
}

TEST(Cusum, BurnInEstimatesReference) {
    CusumDetector d = CusumDetector::with_burnin(3, 0.5, 4.0);
    EXPECT_EQ(d.mu_0(), 0.0);
    EXPECT_FALSE(d.is_ready());
    EXPECT_FALSE(d.update(1.0));
    EXPECT_FALSE(d.update(2.0));
    EXPECT_FALSE(d.is_ready());
    // Nothing alarms during burn-in: against the initial reference 0 these values would sum to 0.5
    // + 1.5 + 2.5 = 4.5 > 4. The third value sets the reference to their mean, 2.
    EXPECT_FALSE(d.update(3.0));
    EXPECT_TRUE(d.is_ready());
    EXPECT_EQ(d.mu_0(), 2.0);
    EXPECT_TRUE(d.update(10.0));
    EXPECT_EQ(d.s_pos(), 7.5);
    EXPECT_EQ(d.s_neg(), 0.0);

    // The burn-in restarts from count 0, while alarm_count and the old reference stay until it
    // completes.
    d.reset_with_burnin();
    EXPECT_EQ(d.count(), 0u);
    EXPECT_FALSE(d.is_ready());
    EXPECT_EQ(d.alarm_count(), 1u);
    EXPECT_EQ(d.mu_0(), 2.0);
    d.set_mu(5.0);  // replaced by the estimate when the new burn-in completes
    for (double x : {6.0, 6.0, 9.0}) EXPECT_FALSE(d.update(x));
    // (6 + 6 + 9) / 3 = 7 replaces the set_mu value.
    EXPECT_EQ(d.mu_0(), 7.0);

    // Without burn-in, reset_with_burnin leaves the detector ready and keeps its reference.
    CusumDetector plain(1.0, 0.5, 4.0);
    plain.update(9.0);
    plain.reset_with_burnin();
    EXPECT_TRUE(plain.is_ready());
    EXPECT_EQ(plain.mu_0(), 1.0);
    EXPECT_EQ(plain.count(), 0u);
    EXPECT_EQ(plain.s_pos(), 0.0);
}

TEST(Cusum, SetMuAndNaN) {
    CusumDetector d(0.0, 0.5, 100.0);
    // h 100 keeps this silent: 3.0 gives s_pos 2.5 and -9.0 gives s_neg 8.5.
    d.update(3.0);
    d.update(-9.0);
    ASSERT_GT(d.s_neg(), 0.0);
    d.set_mu(5.0);
    EXPECT_EQ(d.mu_0(), 5.0);
    EXPECT_EQ(d.s_pos(), 0.0);
    EXPECT_EQ(d.s_neg(), 0.0);

    d.update(50.0);
    ASSERT_GT(d.s_pos(), 0.0);
    // A NaN observation never alarms and sets both sums to +0.0.
    EXPECT_FALSE(d.update(kNaN));
    EXPECT_EQ(d.s_pos(), 0.0);
    EXPECT_FALSE(std::signbit(d.s_pos()));
    EXPECT_EQ(d.s_neg(), 0.0);

    // A NaN during burn-in makes the reference NaN: no alarm until set_mu gives a number.
    CusumDetector b = CusumDetector::with_burnin(2, 0.0, 1.0);
    b.update(kNaN);
    b.update(1.0);
    EXPECT_TRUE(std::isnan(b.mu_0()));
    // Comparisons against a NaN reference fail, so even 1e9 stays silent.
    EXPECT_FALSE(b.update(1e9));
    b.set_mu(0.0);
    EXPECT_TRUE(b.update(1e9));
}

// The first failing check is reported, in the order burn-in, delta, h. NaN fails both delta and h,
// while the tiny h 1e-300 passes.
TEST(Cusum, SettingsChecksInOrder) {
    struct Case {
        std::optional<std::uint64_t> burnin;
        double delta, h;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {0, 0.5, 4.0, "burnin must be > 0"},
        {0, -1.0, 0.0, "burnin must be > 0"},
        {std::nullopt, -1.0, 4.0, "delta must be non-negative"},
        {std::nullopt, kNaN, 4.0, "delta must be non-negative"},
        {std::nullopt, -1.0, -1.0, "delta must be non-negative"},
        {std::nullopt, 0.5, 0.0, "h must be positive"},
        {3, 0.5, kNaN, "h must be positive"},
        {std::nullopt, 0.0, 1e-300, nullptr},
        {1, 0.5, 4.0, nullptr},
    };
    for (const auto& c : cases) {
        // A nullopt burnin skips the burn-in check.
        const auto got = CusumDetector::check_settings(c.burnin, c.delta, c.h);
        if (c.message) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().kind(), vesk::CoreError::Kind::Argument);
            EXPECT_EQ(got.error().display(), c.message);
        } else {
            EXPECT_TRUE(got.ok());
        }
    }
}

}  // namespace
