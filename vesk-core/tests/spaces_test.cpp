// The flat dimension of action and observation spaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "env/spaces.hpp"
#include "panic_message.hpp"

namespace {

using namespace vesk::env;

// flat_dim counts the values in a flattened sample. A box multiplies its shape, so an empty shape
// gives 1 and a zero extent gives 0. Multi-discrete counts its entries, and a dict sums its
// entries' sizes.
TEST(Spaces, FlatDim) {
    const struct {
        ObsSpace space;
        std::uint64_t want;
    } cases[] = {
        {DiscreteSpace{7}, 1},
        {BoxSpace{{}, {}, {2, 3}}, 6},
        {BoxSpace{{}, {}, {}}, 1},
        {BoxSpace{{}, {}, {4, 0}}, 0},
        {MultiDiscreteSpace{{3, 3, 2}}, 3},
        {MultiDiscreteSpace{{}}, 0},
        {DictSpace{{{"a", 2}, {"b", 3}}}, 5},
        {DictSpace{{}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(flat_dim(c.space), c.want);
    // ActionSpace goes through the same flat_dim: a two-element box gives 2 and a discrete space
    // gives 1.
    EXPECT_EQ(flat_dim(ActionSpace{BoxSpace{{-1, -1}, {1, 1}, {2}}}), 2u);
    EXPECT_EQ(flat_dim(ActionSpace{DiscreteSpace{2}}), 1u);
}

TEST(Spaces, FlatDimBeyond64BitsPanics) {
    const std::uint64_t big = std::uint64_t{1} << 33;
    // 2^33 * 2^33 is 2^66, and max + 1 wraps; both panic rather than return a wrapped size.
    EXPECT_EQ(vesk::panic_message([&] {
                  (void)flat_dim(ObsSpace{BoxSpace{{}, {}, {big, big}}});
              }),
              "flat dimension of the box overflows");
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(vesk::panic_message([&] {
                  (void)flat_dim(ObsSpace{DictSpace{{{"a", max}, {"b", 1}}}});
              }),
              "flat dimension of the dict overflows");
}

}  // namespace
