// Scratch blocks: large blocks kept for the next call of about their size, within the bound; streamed copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "common/scratch_blocks.hpp"
#include "common/stream_copy.hpp"

namespace {

using vesk::ScratchBlock;

constexpr std::size_t MiB = std::size_t{1} << 20;

void drain() {
    vesk::release_held_scratch();
    ASSERT_EQ(vesk::held_scratch_blocks(), 0u);
    ASSERT_EQ(vesk::held_scratch_bytes(), 0u);
}

TEST(ScratchBlock, LargeBlockIsKeptForTheNextCallOfAboutItsSize) {
    drain();
    void* first;
    {
        ScratchBlock a(100 * MiB);
        first = a.data();
        std::memset(a.data(), 0x5a, a.size());
    }
    EXPECT_EQ(vesk::held_scratch_blocks(), 1u);
    {
        // Up to an eighth smaller a request gets the kept block; the kept block stays whole.
        ScratchBlock b(90 * MiB);
        EXPECT_EQ(b.data(), first);
        EXPECT_EQ(vesk::held_scratch_blocks(), 0u);
    }
    {
        ScratchBlock larger(101 * MiB), smaller(60 * MiB);
        EXPECT_NE(larger.data(), first);
        EXPECT_NE(smaller.data(), first);
    }
    EXPECT_LE(vesk::held_scratch_bytes(), ScratchBlock::kMaxHeldBytes);
    drain();
}

TEST(ScratchBlock, HeldBytesStayWithinTheBound) {
    drain();
    {
        std::vector<std::unique_ptr<ScratchBlock>> blocks;
        for (std::size_t mib : {200, 180, 160, 140, 30}) blocks.push_back(std::make_unique<ScratchBlock>(mib * MiB));
    }
    // Released in order 200, 180, 160, 140, 30 MiB: the 160 pushes out the 200 (540 MiB > 512), the rest fit.
    EXPECT_EQ(vesk::held_scratch_blocks(), 4u);
    EXPECT_EQ(vesk::held_scratch_bytes(), 510 * MiB);
    // A block beyond the bound is never kept, and pushes out nothing.
    { ScratchBlock huge(ScratchBlock::kMaxHeldBytes + MiB); }
    EXPECT_EQ(vesk::held_scratch_bytes(), 510 * MiB);
    drain();
}

TEST(ScratchBlock, SmallBlocksComeFromTheBlockCache) {
    drain();
    { ScratchBlock small(MiB); }
    EXPECT_EQ(vesk::held_scratch_blocks(), 0u);
}

TEST(StreamCopy, EqualsMemcpyForAnyAlignmentAndLength) {
    std::vector<std::uint8_t> src(5000);
    std::iota(src.begin(), src.end(), std::uint8_t{7});
    for (std::size_t dst_offset : {0, 1, 8, 15}) {
        for (std::size_t src_offset : {0, 3}) {
            for (std::size_t bytes : {0, 1, 15, 16, 17, 33, 4096, 4097}) {
                std::vector<std::uint8_t> got(bytes + 32, 0xee), want(bytes + 32, 0xee);
                vesk::stream_copy_bytes(got.data() + dst_offset, src.data() + src_offset, bytes);
                std::memcpy(want.data() + dst_offset, src.data() + src_offset, bytes);
                EXPECT_EQ(got, want) << dst_offset << " " << src_offset << " " << bytes;
            }
        }
    }
}

}  // namespace
