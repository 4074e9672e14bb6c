// Zeroed arrays small and large: zeros until written, large blocks on 2 MiB boundaries, moves keep the data.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "common/zeroed_array.hpp"

namespace {

TEST(ZeroedArray, ReadsZerosAndKeepsWrites) {
    // Element counts: none, one, 1000, one below 2 MiB of doubles (262143), exactly 2 MiB
    // (262144), and 5 MiB plus three elements.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, (std::size_t{2} << 20) / 8 - 1,
                          (std::size_t{2} << 20) / 8, (std::size_t{5} << 20) / 8 + 3}) {
        vesk::ZeroedArray<double> a(n);
        ASSERT_EQ(a.size(), n);
        // Samples every 4093rd element instead of reading all of them.
        for (std::size_t i = 0; i < n; i += 4093) EXPECT_EQ(a[i], 0.0);
        if (n == 0) continue;
        EXPECT_EQ(a[n - 1], 0.0);
        // Only arrays of at least 2 MiB must start on a 2 MiB boundary.
        if (n * sizeof(double) >= (std::size_t{2} << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % (std::uintptr_t{2} << 20), 0u);
        }
        a[n - 1] = 2.5;
        a[0] = 1.5;
        vesk::ZeroedArray<double> b = std::move(a);
        EXPECT_EQ(b[0], 1.5);
        // When n is 1, a[0] = 1.5 overwrote the 2.5 in the same slot.
        if (n > 1) {
            EXPECT_EQ(b[n - 1], 2.5);
        }
        // The moved-from array takes a new value and reads zeros again.
        a = vesk::ZeroedArray<double>(3);
        EXPECT_EQ(a[2], 0.0);
    }
}

TEST(ZeroedArray, ImpossibleSizeIsBadAlloc) {
    // 2^62 doubles need more bytes than std::size_t holds. The uint8 count fits but cannot be
    // allocated; both must throw bad_alloc.
    EXPECT_THROW(vesk::ZeroedArray<double>(~std::size_t{0} / 4), std::bad_alloc);
    EXPECT_THROW(vesk::ZeroedArray<std::uint8_t>(~std::size_t{0} - 100), std::bad_alloc);
}

}  // namespace
