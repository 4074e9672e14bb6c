// Pool-split copies equal a plain copy at every size, around the chunk and inline thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "common/parallel_copy.hpp"

namespace {

TEST(ParallelCopy, CopiesEveryByteAtAnySize) {
    const std::size_t sizes[] = {
        0, 1, 7, 4096, (1u << 21) - 1, 1u << 21, (1u << 21) + 3, (3u << 20) + 12345, (16u << 20) + 1};
    // The source has 16 spare bytes past the largest size, so a copy starting at offset 3 stays
    // inside it.
    std::vector<std::uint8_t> src(sizes[std::size(sizes) - 1] + 16);
    std::iota(src.begin(), src.end(), std::uint8_t{0});
    // iota on bytes repeats every 256 values; flipping one byte every 4093 makes a chunk copied
    // from a wrong offset differ from the source.
    for (std::size_t off = 0; off < src.size(); off += 4093) src[off] ^= 0x5a;  // break the period
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        // One 0xee guard byte on each side shows the copy writes neither before nor after its n
        // bytes.
        std::vector<std::uint8_t> dst(n + 2, 0xee);
        vesk::parallel_copy_bytes(dst.data() + 1, src.data() + 3, n);
        EXPECT_EQ(dst.front(), 0xee);
        EXPECT_EQ(dst.back(), 0xee);
        EXPECT_TRUE(std::equal(dst.begin() + 1, dst.end() - 1, src.begin() + 3));
    }
    std::vector<double> d(1u << 20);
    std::iota(d.begin(), d.end(), 0.5);
    auto owned = vesk::parallel_copy_to_vector<double>(d);
    EXPECT_TRUE(std::equal(owned.begin(), owned.end(), d.begin(), d.end()));
}

}  // namespace
