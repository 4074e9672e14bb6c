// parallel_copy: every element lands, across block boundaries and for sizes that use the pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "common/parallel_copy.hpp"

namespace {

TEST(ParallelCopy, CopiesEveryElement) {
    constexpr std::size_t kBlock = (256 << 10) / sizeof(std::uint32_t);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 37 * kBlock + 5}) {
        std::vector<std::uint32_t> src(n);
        std::iota(src.begin(), src.end(), 7u);
        const auto copy = vesk::parallel_copy<std::uint32_t>(src);
        ASSERT_EQ(copy.size(), n);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), src.begin())) << n;
    }
}

}  // namespace
