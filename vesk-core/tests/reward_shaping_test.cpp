// Reward shaping and goal potentials: worked examples, boundary flags, zero signs and check order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "training/reward_shaping.hpp"

namespace {

// The elements of any vector, as a std::vector for comparisons.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    // The elements are copied into a std::vector so that EXPECT_EQ compares values whatever
    // container the function returned.
    return {v.begin(), v.end()};
}

using namespace vesk::training;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ShapeRewards, WorkedExampleAndBoundaryFlags) {
    // Row 0 traced: (1 + 0.5*1) - 0 = 1.5. Row 1 would shape to (1 + 0.5*3) - 2 = 0.5, but its
    // done of 1.0 leaves the raw reward 1.0.
    auto r = shape_rewards_pbrs(std::vector<double>{1.0, 1.0}, std::vector<double>{0.0, 2.0},
                                std::vector<double>{1.0, 3.0}, 0.5, std::vector<double>{0.0, 1.0});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(vec(r.value()), (std::vector<double>{1.5, 1.0}));

    // Only exactly 1.0 leaves the reward unshaped.
    const std::vector<double> dones{0.5, 2.0, kNaN, -1.0, -0.0, 1.0};
    const std::size_t n = dones.size();
    // Each shaped row is (1 + 0.5*2) - 0.25 = 1.75, so 0.5, 2.0, NaN, -1.0 and -0.0 all count as
    // not done.
    auto s = shape_rewards_pbrs(std::vector<double>(n, 1.0), std::vector<double>(n, 0.25), std::vector<double>(n, 2.0),
                                0.5, dones);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(vec(s.value()), (std::vector<double>{1.75, 1.75, 1.75, 1.75, 1.75, 1.0}));

    // Inputs that are all empty have matching lengths, so the call succeeds and returns an empty
    // result.
    auto empty = shape_rewards_pbrs({}, {}, {}, 0.9, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

TEST(ShapeRewards, EvaluationOrder) {
    // (r + gamma*phi') - phi: (0.1 + 0.2) - 0.3 is 2^-54; other groupings give 2^-55 or 0.
    auto r = shape_rewards_pbrs(std::vector<double>{0.1}, std::vector<double>{0.3}, std::vector<double>{0.4}, 0.5,
                                std::vector<double>{0.0});
    EXPECT_EQ(r.value()[0], 0x1p-54);
}

TEST(ShapeRewards, LengthMismatch) {
    // Only phi_current is short, yet the message reports every other length against the rewards
    // length of 3.
    auto r = shape_rewards_pbrs(std::vector<double>(3), std::vector<double>(2), std::vector<double>(3), 0.9,
                                std::vector<double>(3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Shape mismatch: expected all slices length 3, got phi_current=2, phi_next=3, dones=3");
}

TEST(GoalPotentials, WorkedExample) {
    // Two rows of four values. With goal_start 2 and goal_dim 2, row 0 uses (3, 4) and row 1 uses
    // (1, 1).
    const std::vector<double> obs{0, 0, 3, 4, 1, 1, 1, 1};
    const std::vector<double> goal{0, 0};
    // The potential is -scale times the Euclidean distance to the goal: row 0 gives -sqrt(9 + 16)
    // = -5 and row 1 gives -sqrt(2).
    auto one = goal_distance_potentials(obs, goal, 4, 2, 2, 1.0);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(vec(one.value()), (std::vector<double>{-5.0, -std::sqrt(2.0)}));
    auto two = goal_distance_potentials(obs, goal, 4, 2, 2, 2.0);
    EXPECT_EQ(vec(two.value()), (std::vector<double>{-10.0, -2.0 * std::sqrt(2.0)}));

    // Zero observations are divisible by obs_dim 4, so no rows is valid and gives no potentials.
    auto empty = goal_distance_potentials({}, goal, 4, 0, 2, 1.0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

TEST(GoalPotentials, EmptyGoalGivesSignedZero) {
    // The sum starts at -0.0: sqrt(-0.0) * (-scale) is +0.0 for a positive scale, -0.0 for a negative one.
    const std::vector<double> obs{1, 2, 3, 4};
    // goal_dim 0 still gives one potential per row: four values with obs_dim 2 make two rows.
    auto pos = goal_distance_potentials(obs, {}, 2, 1, 0, 3.0);
    ASSERT_TRUE(pos.ok());
    ASSERT_EQ(pos.value().size(), 2u);
    for (double v : pos.value()) {
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(std::signbit(v));
    }
    auto neg = goal_distance_potentials(obs, {}, 2, 1, 0, -3.0);
    for (double v : neg.value()) EXPECT_TRUE(std::signbit(v));
}

TEST(GoalPotentials, ChecksInOrder) {
    struct Case {
        std::size_t obs_len, goal_len;
        std::uint64_t obs_dim, goal_start, goal_dim;
        std::string message;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each case passes every check before the one it is meant to fail, which pins the order: goal
    // length, then obs_dim nonzero, then divisibility, then the goal range. The last case uses
    // goal_start max with goal_dim 1, whose unsigned sum wraps to 0, and the range check must
    // still reject it.
    const Case cases[] = {
        {8, 3, 0, 0, 2, "Shape mismatch: expected goal.len() == goal_dim=2, got goal.len()=3"},
        {8, 2, 0, 0, 2, "Shape mismatch: expected obs_dim > 0, got obs_dim=0"},
        {7, 2, 4, 0, 2, "Shape mismatch: expected observations.len() divisible by obs_dim=4, got observations.len()=7"},
        {8, 2, 4, 3, 2, "Shape mismatch: expected goal_start + goal_dim <= obs_dim=4, got goal_start=3, goal_dim=2"},
        {8, 1, 4, max, 1,
         "Shape mismatch: expected goal_start + goal_dim <= obs_dim=4, got goal_start=18446744073709551615, "
         "goal_dim=1"},
    };
    for (const auto& c : cases) {
        // std::vector<double>(n) holds n zeros; only the lengths matter for these errors.
        auto r = goal_distance_potentials(std::vector<double>(c.obs_len), std::vector<double>(c.goal_len), c.obs_dim,
                                          c.goal_start, c.goal_dim, 1.0);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().display(), c.message);
    }
}

}  // namespace
