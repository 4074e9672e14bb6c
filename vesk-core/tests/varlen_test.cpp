// VarLenStore: sequences of mixed lengths read back as independent copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "buffer/varlen.hpp"

namespace {

using vesk::buffer::VarLenStore;
using Seq = std::vector<std::uint32_t>;

// An empty store counts nothing, and get(0) yields an empty optional instead of failing.
TEST(VarLenStore, EmptyStoreHasNothingToGet) {
    VarLenStore store;
    EXPECT_EQ(store.num_sequences(), 0u);
    EXPECT_EQ(store.total_elements(), 0u);
    EXPECT_FALSE(store.get(0).has_value());
}

TEST(VarLenStore, MixedLengthsIncludingEmptyReadBackInOrder) {
    // Includes an empty sequence and the largest uint32 value. Element counts are 3 + 0 + 2 + 1 =
    // 6.
    const std::vector<Seq> pushed = {{7, 8, 9}, {}, {4294967295u, 1}, {5}};
    VarLenStore store;
    for (const auto& s : pushed) store.push(s);

    EXPECT_EQ(store.num_sequences(), 4u);
    EXPECT_EQ(store.total_elements(), 6u);
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        auto got = store.get(i);
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(*got, pushed[i]) << i;
    }
    EXPECT_FALSE(store.get(4).has_value());
    // Any index past the end, up to SIZE_MAX, yields nothing.
    EXPECT_FALSE(store.get(SIZE_MAX).has_value());
}

TEST(VarLenStore, GetReturnsACopy) {
    VarLenStore store;
    store.push(Seq{1, 2});
    auto first = store.get(0);
    (*first)[0] = 99;
    EXPECT_EQ(*store.get(0), (Seq{1, 2}));
}

}  // namespace
