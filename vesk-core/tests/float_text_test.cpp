// Shortest round-trip float text used in error messages.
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
    for (const auto& c : cases) EXPECT_EQ(vesk::float_text(c.value), c.want);
    EXPECT_EQ(vesk::float_text(std::numeric_limits<double>::max()).size(), 309u);
    EXPECT_EQ(vesk::float_text(-std::numeric_limits<double>::denorm_min()).substr(0, 5), "-0.00");
}

}  // namespace
