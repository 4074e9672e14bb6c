// Block cache: size classes, reuse of released blocks, the bound on what it holds, and many threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/block_cache.hpp"
#include "common/uninit_vector.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using vesk::BlockCache;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The classes are four steps per doubling, each a quarter of the lower power of two: 16, 20, 24,
// 28, 32 KiB and 128, 160, 192, 224, 256 KiB. For example, 16 KiB + 1 rounds up to 20 KiB and 200
// KiB to 224 KiB. A class of 0 means the size is not kept.
TEST(BlockCache, SizeClassesRoundUpByAtMostAQuarter) {
    BlockCache cache(BlockCache::kMaxBlock, 64 * MiB);
    struct Case {
        std::size_t bytes, size;
    };
    for (const Case c :
         {Case{16 * KiB - 1, 0}, Case{16 * KiB, 16 * KiB}, Case{16 * KiB + 1, 20 * KiB}, Case{20 * KiB, 20 * KiB},
          Case{28 * KiB + 1, 32 * KiB}, Case{128 * KiB, 128 * KiB}, Case{128 * KiB + 1, 160 * KiB},
          Case{200 * KiB, 224 * KiB}, Case{16 * MiB, 16 * MiB}, Case{16 * MiB + 1, 0}}) {
        EXPECT_EQ(cache.class_bytes(c.bytes), c.size) << c.bytes;
    }
    // Every size in range maps to the smallest class that holds it.
    std::size_t previous = 0;
    // The step of 4093 bytes makes the samples fall at varied positions within classes, not only
    // on class edges. Each size must fit its class, the waste must be at most a quarter, and the
    // classes must never shrink as the size grows.
    for (std::size_t bytes = 16 * KiB; bytes <= 16 * MiB; bytes += 4093) {
        const std::size_t size = cache.class_bytes(bytes);
        ASSERT_GE(size, bytes);
        ASSERT_LE(size - bytes, bytes / 4);
        ASSERT_GE(size, previous);
        previous = size;
    }
    // A cache that holds less than a class keeps no block of it.
    BlockCache small(BlockCache::kMaxBlock, 100 * KiB);
    EXPECT_EQ(small.class_bytes(96 * KiB), 96 * KiB);
    // 100 KiB rounds up to the 112 KiB class, which exceeds the 100 KiB bound, so the class is 0.
    // 96 KiB is a class of its own and fits.
    EXPECT_EQ(small.class_bytes(100 * KiB), 0u);
}

TEST(BlockCache, ReleasedBlockIsHandedOutAgainForItsClass) {
    BlockCache cache(BlockCache::kMaxBlock, 64 * MiB);
    // 130 KiB falls in the 160 KiB class, so a held block counts 160 KiB, not the requested size.
    void* a = cache.allocate(130 * KiB);
    std::memset(a, 0x5a, 130 * KiB);
    cache.release(a, 130 * KiB);
    EXPECT_EQ(cache.held_blocks(), 1u);
    EXPECT_EQ(cache.held_bytes(), 160 * KiB);
    // Another size of the same class gets the same block; another class does not.
    void* b = cache.allocate(150 * KiB);
    EXPECT_EQ(b, a);
    EXPECT_EQ(cache.held_bytes(), 0u);
    // The only held 160 KiB block went to b, so c must be a fresh block.
    void* c = cache.allocate(130 * KiB);
    EXPECT_NE(c, a);
    cache.release(b, 150 * KiB);
    cache.release(c, 130 * KiB);
    // The most recently released block comes back first.
    EXPECT_EQ(cache.allocate(129 * KiB), c);
    EXPECT_EQ(cache.allocate(129 * KiB), a);
    cache.release(a, 129 * KiB);
    cache.release(c, 129 * KiB);
}

TEST(BlockCache, SmallAndHugeBlocksAreNotKept) {
    // Sizes under 16 KiB or above the 1 MiB limit pass through without being kept. A 0-byte
    // request still yields a non-null pointer.
    BlockCache cache(1 * MiB, 64 * MiB);
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, 16 * KiB - 1, 1 * MiB + 1, 20 * MiB}) {
        void* p = cache.allocate(bytes);
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, bytes);
        cache.release(p, bytes);
        EXPECT_EQ(cache.held_blocks(), 0u) << bytes;
    }
    // A null release is ignored.
    cache.release(nullptr, 64 * KiB);
    EXPECT_EQ(cache.held_blocks(), 0u);
}

TEST(BlockCache, HoldsNoMoreThanItsBoundAndDropsTheOldestFirst) {
    // The 320 KiB bound is exactly five 64 KiB blocks.
    BlockCache cache(BlockCache::kMaxBlock, 320 * KiB);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(cache.allocate(64 * KiB));
    for (void* p : blocks) {
        cache.release(p, 64 * KiB);
        EXPECT_LE(cache.held_bytes(), 320 * KiB);
    }
    EXPECT_EQ(cache.held_blocks(), 5u);
    // A 256 KiB block pushes out the four least recently released 64 KiB blocks and keeps the newest.
    void* big = cache.allocate(256 * KiB);
    cache.release(big, 256 * KiB);
    EXPECT_EQ(cache.held_bytes(), 320 * KiB);
    EXPECT_EQ(cache.held_blocks(), 2u);
    // blocks[4] was the last 64 KiB block released, so it is the one that survived.
    EXPECT_EQ(cache.allocate(64 * KiB), blocks[4]);
    EXPECT_EQ(cache.allocate(256 * KiB), big);
    cache.release(big, 256 * KiB);
    cache.release(blocks[4], 64 * KiB);
}

TEST(BlockCache, EachClassKeepsABoundedNumberOfBlocks) {
    BlockCache cache(BlockCache::kMaxBlock, 64 * MiB);
    const std::size_t n = BlockCache::kBlocksPerClass + 3;
    std::vector<void*> blocks;
    // All n blocks are live at once, so each release puts back a distinct block, and the three
    // releases beyond the per-class count are not kept.
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(cache.allocate(16 * KiB));
    for (void* p : blocks) cache.release(p, 16 * KiB);
    EXPECT_EQ(cache.held_blocks(), BlockCache::kBlocksPerClass);
    EXPECT_EQ(cache.held_bytes(), BlockCache::kBlocksPerClass * 16 * KiB);
}

TEST(BlockCache, ThreadsNeverShareABlock) {
    // Eight threads share one small cache. Sizes from 8 to 300 KiB mix kept and unkept classes,
    // and the 2 MiB bound forces frequent eviction.
    BlockCache cache(BlockCache::kMaxBlock, 2 * MiB);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 gen(static_cast<unsigned>(t));
            std::uniform_int_distribution<std::size_t> size(8 * KiB, 300 * KiB);
            std::vector<std::pair<unsigned char*, std::size_t>> live;
            for (int r = 0; r < kRounds; ++r) {
                if (live.size() < 4) {
                    const std::size_t bytes = size(gen);
                    auto* p = static_cast<unsigned char*>(cache.allocate(bytes));
                    // Mark the first and last byte and a page in between as this thread's.
                    p[0] = p[bytes / 2] = p[bytes - 1] = static_cast<unsigned char>(t);
                    live.emplace_back(p, bytes);
                } else {
                    // Releasing a random live block makes the release order differ from the
                    // allocation order.
                    const std::size_t k = gen() % live.size();
                    auto [p, bytes] = live[k];
                    const auto mark = static_cast<unsigned char>(t);
                    // If the cache had handed this block to another thread while it was live here,
                    // that thread's marks would have overwritten these.
                    if (p[0] != mark || p[bytes / 2] != mark || p[bytes - 1] != mark) ++failures[t];
                    cache.release(p, bytes);
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
                }
            }
            for (auto [p, bytes] : live) cache.release(p, bytes);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    // The bound must still hold after concurrent releases.
    EXPECT_LE(cache.held_bytes(), 2 * MiB);
}

TEST(BlockCache, UninitVectorReusesTheProcessCache) {
    // 40000 floats take 160000 bytes, which falls in the 160 KiB class.
    const std::size_t n = 40000;  // 160 KB of floats
    const float* first;
    {
        vesk::UninitVector<float> v(n);
        first = v.data();
        v.assign(n, 1.0f);
    }
    vesk::UninitVector<float> w(n);
    // The first vector's block went back to the process cache when it was destroyed, and the next
    // vector of the same class gets it.
    EXPECT_EQ(w.data(), first);
    // A vector that outlives a thread returns its block from another thread.
    vesk::UninitVector<float> moved;
    std::thread([&] { moved = vesk::UninitVector<float>(n); }).join();
    const float* other = moved.data();
    // Swapping with an empty temporary frees moved's block on this second thread. The main thread
    // then receives it, so a release on one thread is visible to allocations on another.
    std::thread([&] { vesk::UninitVector<float>().swap(moved); }).join();
    EXPECT_EQ(vesk::UninitVector<float>(n).data(), other);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BlockCache, SanitizerSeesPastTheRequestedSizeAndIntoHeldBlocks) {
    BlockCache cache(BlockCache::kMaxBlock, 64 * MiB);
    auto* p = static_cast<char*>(cache.allocate(130 * KiB));
    EXPECT_FALSE(__asan_address_is_poisoned(p + 130 * KiB - 1));
    // Under AddressSanitizer, the bytes past the requested size within the class block are
    // poisoned.
    EXPECT_TRUE(__asan_address_is_poisoned(p + 130 * KiB));
    cache.release(p, 130 * KiB);
    // A held block is fully poisoned while it sits in the cache.
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    auto* q = static_cast<char*>(cache.allocate(140 * KiB));
    ASSERT_EQ(q, p);
    EXPECT_FALSE(__asan_address_is_poisoned(q + 140 * KiB - 1));
    // On reuse with a larger request, the poisoned region starts at the new size, 140 KiB.
    EXPECT_TRUE(__asan_address_is_poisoned(q + 140 * KiB));
    cache.release(q, 140 * KiB);
}
#endif

}  // namespace
