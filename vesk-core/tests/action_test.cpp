// Actions and action batches: the three batch forms and how continuous rows are cut from one block.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "env/action.hpp"

namespace {

using vesk::env::Action;
using vesk::env::ActionBatch;
using vesk::env::ActionRef;

// The span is copied into a vector so that EXPECT_EQ can compare the contents and print them when
// they differ.
std::vector<float> values_of(ActionRef a) { return {a.values().begin(), a.values().end()}; }

TEST(Action, ViewsAndOwnedCopies) {
    const Action d = Action::discrete(7);
    const ActionRef dr = d;
    EXPECT_TRUE(dr.is_discrete());
    EXPECT_EQ(dr.index(), 7u);
    EXPECT_TRUE(dr.values().empty());

    const Action c = Action::continuous({0.5f, -1.5f});
    const ActionRef cr = c;
    EXPECT_FALSE(cr.is_discrete());
    // Equal data pointers show that the view reads the owning action's storage and holds no copy,
    // while to_action below makes an owned copy.
    EXPECT_EQ(cr.values().data(), c.values().data());
    const Action copy = cr.to_action();
    EXPECT_FALSE(copy.is_discrete());
    EXPECT_EQ(values_of(copy), (std::vector<float>{0.5f, -1.5f}));
    EXPECT_EQ(ActionRef::discrete(3).to_action().index(), 3u);

    // An empty continuous action (no storage behind it) is still continuous.
    for (const ActionRef empty : {ActionRef(Action::continuous({})), ActionRef::continuous({})}) {
        EXPECT_FALSE(empty.is_discrete());
        EXPECT_TRUE(empty.values().empty());
        // An empty continuous view reports index 0.
        EXPECT_EQ(empty.index(), 0u);
        EXPECT_FALSE(empty.to_action().is_discrete());
    }
}

TEST(ActionBatch, DiscreteIndicesAndActionSequences) {
    const std::vector<std::uint32_t> indices{1, 0, 4};
    const ActionBatch batch = ActionBatch::discrete(indices);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_TRUE(batch[2].is_discrete());
    EXPECT_EQ(batch[2].index(), 4u);

    const std::vector<Action> actions{Action::discrete(1), Action::continuous({2.0f})};
    const ActionBatch of = ActionBatch::of(actions);
    ASSERT_EQ(of.size(), 2u);
    EXPECT_EQ(of[0].index(), 1u);
    EXPECT_EQ(values_of(of[1]), std::vector<float>{2.0f});
}

TEST(ActionBatch, ContinuousRows) {
    const std::vector<float> block{0, 1, 2, 3, 4, 5, 6};
    const struct {
        std::size_t rows, width;
        std::vector<std::vector<float>> want;
    } cases[] = {
        {3, 2, {{0, 1}, {2, 3}, {4, 5}}},
        {4, 2, {{0, 1}, {2, 3}, {4, 5}, {6}}},      // the last row cut short
        {5, 2, {{0, 1}, {2, 3}, {4, 5}, {6}, {}}},  // rows past the block are empty
        {7, 1, {{0}, {1}, {2}, {3}, {4}, {5}, {6}}},
        {3, 0, {{}, {}, {}}},
        {2, 5, {{0, 1, 2, 3, 4}, {5, 6}}},
    };
    // Row i covers block[i*width, (i+1)*width), clipped to the block's seven values. For example,
    // with rows = 4 and width = 2, row 3 spans [6, 8) and keeps only {6}. With width = 0, every
    // row is empty.
    for (const auto& c : cases) {
        const ActionBatch batch = ActionBatch::continuous(block, c.rows, c.width);
        ASSERT_EQ(batch.size(), c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) {
            EXPECT_FALSE(batch[i].is_discrete());
            EXPECT_EQ(values_of(batch[i]), c.want[i]) << "rows " << c.rows << " width " << c.width << " row " << i;
        }
    }
    // A huge row index never reads outside the block.
    const ActionBatch wide = ActionBatch::continuous(block, SIZE_MAX, SIZE_MAX / 2);
    EXPECT_EQ(values_of(wide[0]), block);
    // This row starts at (SIZE_MAX-1)*(SIZE_MAX/2), which is far beyond 2^64. If that product
    // wrapped, the start could fall inside the block, so an empty row shows that it does not wrap.
    EXPECT_TRUE(wide[SIZE_MAX - 1].values().empty());
}

}  // namespace
