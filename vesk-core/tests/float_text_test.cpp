// Float texts: shortest round-trip for error messages, fixed decimals for status lines.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/float_text.hpp"

namespace {

TEST(FloatText, ShortestFixedNotation) {
    const struct {
        double value;
        const char* want;
    } cases[] = {
        {2.0, "2"},
        {1.5, "1.5"},
        {-0.1, "-0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    // Each row compares with a char pointer converted to std::string by EXPECT_EQ, so the test
    // checks text content, not pointer identity.
    for (const auto& c : cases) EXPECT_EQ(vesk::float_text(c.value), c.want);
    // DBL_MAX has 309 integer digits, so plain notation with no exponent and no fraction is
    // exactly 309 characters.
    EXPECT_EQ(vesk::float_text(std::numeric_limits<double>::max()).size(), 309u);
    // The smallest subnormal, about 4.9e-324, written without an exponent begins with the sign and
    // a long run of zeros, so only that prefix is checked.
    EXPECT_EQ(vesk::float_text(-std::numeric_limits<double>::denorm_min()).substr(0, 5), "-0.00");
}

TEST(FloatText, FixedDecimals) {
    const struct {
        double value;
        const char* want;
    } cases[] = {
        {0.0, "0.0000"},
        {-0.0, "-0.0000"},
        {-1e-9, "-0.0000"},
        {0.012345, "0.0123"},
        {-0.04999, "-0.0500"},
        {1.03125, "1.0312"},  // an exact tie rounds to even
        {1.09375, "1.0938"},
        {2.4000000000000004, "2.4000"},
        {1e20, "100000000000000000000.0000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(vesk::fixed_text(c.value, 4), c.want) << c.want;
    // -DBL_MAX gives 1 sign + 309 digits + 1 point + 4 decimals = 315 characters.
    EXPECT_EQ(vesk::fixed_text(-std::numeric_limits<double>::max(), 4).size(), 315u);
    // With zero decimals no point is printed, and ties still go to even: 0.5 gives "0" and 1.5
    // gives "2".
    EXPECT_EQ(vesk::fixed_text(0.5, 0), "0");
    EXPECT_EQ(vesk::fixed_text(1.5, 0), "2");
}

}  // namespace
