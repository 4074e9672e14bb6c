// ExperienceTable: columnar appends, the three length checks, and clear.
#include <gtest/gtest.h>

#include <vector>

#include "buffer/experience_table.hpp"

namespace {

using vesk::buffer::ExperienceTable;
using F = std::vector<float>;

// The table has obs_dim 3 and act_dim 2. Columns are stored flat, so two observations come back as
// one run of six values in push order.
TEST(ExperienceTable, RowsComeBackInPushOrder) {
    ExperienceTable t(3, 2);
    ASSERT_TRUE(t.push(F{1, 2, 3}, F{0, 0, 0}, F{0.5f, 0.5f}, 0.25f, false, true));
    ASSERT_TRUE(t.push(F{4, 5, 6}, F{1, 1, 1}, F{1, 1}, -1.5f, true, false));
    EXPECT_EQ(t.len(), 2u);
    EXPECT_EQ(t.observations(), (F{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(t.rewards(), (F{0.25f, -1.5f}));
}

// Checks run obs, then next_obs, then action. The first case gets both obs and next_obs wrong and
// names only obs.
TEST(ExperienceTable, LengthChecksInOrderAndNothingAppended) {
    struct Case {
        F obs, next_obs, action;
        const char* message;
    };
    const Case cases[] = {
        {F(2), F(1), F(0), "Shape mismatch: expected obs_dim=3, got obs.len()=2"},
        {F(3), F(4), F(0), "Shape mismatch: expected obs_dim=3, got next_obs.len()=4"},
        {F(3), F(3), F(2), "Shape mismatch: expected act_dim=1, got action.len()=2"},
    };
    ExperienceTable t(3, 1);
    ASSERT_TRUE(t.push(F{1, 2, 3}, F(3), F{1}, 1.0f, false, false));
    for (const auto& c : cases) {
        auto st = t.push(c.obs, c.next_obs, c.action, 0.0f, false, false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(), c.message);
        // A rejected push appends to no column, so length, observations and rewards still hold
        // just the first row.
        EXPECT_EQ(t.len(), 1u);
        EXPECT_EQ(t.observations().size(), 3u);
        EXPECT_EQ(t.rewards().size(), 1u);
    }
}

TEST(ExperienceTable, ClearThenRefill) {
    ExperienceTable t(2, 1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.push(F{1, 2}, F{3, 4}, F{5}, 6.0f, false, false));
    // clear empties every column, and the next push starts the flat arrays again from nothing.
    t.clear();
    EXPECT_EQ(t.len(), 0u);
    EXPECT_TRUE(t.observations().empty());
    EXPECT_TRUE(t.rewards().empty());
    ASSERT_TRUE(t.push(F{7, 8}, F{0, 0}, F{1}, 2.0f, false, false));
    EXPECT_EQ(t.observations(), (F{7, 8}));
    EXPECT_EQ(t.rewards(), (F{2.0f}));
}

// With zero widths, rows are still counted through length and rewards while observations stay
// empty.
TEST(ExperienceTable, ZeroWidthObservations) {
    ExperienceTable t(0, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.push(F{}, F{}, F{}, 1.0f, false, false));
    EXPECT_EQ(t.len(), 3u);
    EXPECT_TRUE(t.observations().empty());
    EXPECT_EQ(t.rewards().size(), 3u);
}

}  // namespace
