// Random shifts against a pad-and-crop reference driven by the same generator draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/rng.hpp"
#include "training/augmentation.hpp"

namespace {

// The elements of any vector, as a std::vector for comparisons.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

using vesk::training::random_shift_images;

// The values repeat every 1000 so they stay exactly representable, and all of them are at least
// 1.0. A zero in the output can therefore only come from padding. For example, index 1003 maps to
// 2.5.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) * 0.5f + 1.0f;
    return v;
}

// Pads every image with `pad` zeros per side and crops the H x W window at (dy0, dx0), drawn per image.
std::vector<float> pad_and_crop(const std::vector<float>& in, std::size_t B, std::size_t C, std::size_t H,
                                std::size_t W, std::size_t pad, std::uint64_t seed) {
    // The reference builds its own generator from the same seed and draws dy0 and then dx0 for
    // each image. Matching it pins the function to that draw order, with one offset shared by all
    // channels of an image.
    vesk::Rng rng(seed);
    const std::size_t PH = H + 2 * pad, PW = W + 2 * pad;
    std::vector<float> out(in.size());
    std::vector<float> padded(C * PH * PW);
    for (std::size_t b = 0; b < B; ++b) {
        // below(2*pad+1) gives an offset in [0, 2*pad], and an offset equal to pad means no shift.
        const std::size_t dy0 = rng.below(2 * pad + 1);
        const std::size_t dx0 = rng.below(2 * pad + 1);
        std::fill(padded.begin(), padded.end(), 0.0f);
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t y = 0; y < H; ++y)
                for (std::size_t x = 0; x < W; ++x)
                    padded[(c * PH + y + pad) * PW + x + pad] = in[((b * C + c) * H + y) * W + x];
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t y = 0; y < H; ++y)
                for (std::size_t x = 0; x < W; ++x)
                    out[((b * C + c) * H + y) * W + x] = padded[(c * PH + y + dy0) * PW + x + dx0];
    }
    return out;
}

TEST(RandomShift, MatchesPadAndCrop) {
    struct Case {
        std::size_t B, C, H, W, pad;
        std::uint64_t seed;
    };
    // In the pad-5 case the offsets lie in [0, 10], so an image comes out all zero whenever |dy0 -
    // 5| >= 3 or |dx0 - 5| >= 3.
    const Case cases[] = {
        {4, 3, 8, 8, 2, 1},      {5, 1, 5, 7, 3, 42},
        {3, 2, 6, 4, 1, 7},      {6, 2, 3, 3, 5, 9},  // pad beyond the image: many all-zero images
        {64, 3, 40, 40, 4, 123},                      // large enough for the pool
        {1, 1, 1, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.B << "x" << c.C << "x" << c.H << "x" << c.W << " pad " << c.pad);
        const auto in = ramp(c.B * c.C * c.H * c.W);
        auto r = random_shift_images(in, c.B, c.C, c.H, c.W, c.pad, c.seed);
        ASSERT_TRUE(r.ok()) << r.error().display();
        // This checks the whole output element by element against the reference.
        EXPECT_EQ(vec(r.value()), pad_and_crop(in, c.B, c.C, c.H, c.W, c.pad, c.seed));
        // Same seed, same output.
        EXPECT_EQ(vec(random_shift_images(in, c.B, c.C, c.H, c.W, c.pad, c.seed).value()), vec(r.value()));
    }
}

// The first seed whose two draws in [0, 2] are (dy0, dx0).
std::uint64_t seed_for(std::uint64_t dy0, std::uint64_t dx0) {
    // The search is linear. It uses below(3) because pad = 1 in the test below gives 2*1 + 1 = 3
    // choices.
    for (std::uint64_t s = 0;; ++s) {
        vesk::Rng rng(s);
        const auto a = rng.below(3);
        const auto b = rng.below(3);
        if (a == dy0 && b == dx0) return s;
    }
}

TEST(RandomShift, TwoByTwoShifts) {
    const std::vector<float> in{1, 2, 3, 4};
    struct Case {
        int dy, dx;
        std::vector<float> want;
    };
    // Output pixel (y, x) takes input pixel (y+dy, x+dx), or 0 where that falls outside the image.
    // For example, with dy = 1 and dx = 0, row 0 gets input row 1 ({3, 4}) and row 1 reads below
    // the image, giving zeros.
    const Case cases[] = {
        {1, 0, {3, 4, 0, 0}}, {0, 1, {2, 0, 4, 0}}, {-1, -1, {0, 0, 0, 1}},
        {0, 0, {1, 2, 3, 4}}, {1, 1, {4, 0, 0, 0}}, {-1, 0, {0, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        // Adding 1 maps each shift in [-1, 1] to the offset draw in [0, 2].
        const auto seed = seed_for(c.dy + 1, c.dx + 1);
        auto r = random_shift_images(in, 1, 1, 2, 2, 1, seed);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(vec(r.value()), c.want) << c.dy << "," << c.dx;
    }
}

// With pad 0 the only offset is 0, so the output must be a bit-for-bit copy.
TEST(RandomShift, PadZeroIsAnExactCopy) {
    std::vector<float> in = ramp(2 * 3 * 4 * 5);
    in[7] = std::numeric_limits<float>::quiet_NaN();
    in[8] = -0.0f;
    auto r = random_shift_images(in, 2, 3, 4, 5, 0, 99);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), in.size());
    // memcmp is used because a float comparison would fail on NaN (NaN != NaN) and would not tell
    // -0.0 from 0.0.
    EXPECT_EQ(std::memcmp(r.value().data(), in.data(), in.size() * sizeof(float)), 0);
}

// These pads lie at and around 2^63, where 2*pad+1 no longer fits in 64 bits. For example, 2^63
// doubled wraps to 0, so the count would become 1. The call must still succeed, and the test
// expects every value to be zero.
TEST(RandomShift, HugePadGivesZeros) {
    const auto in = ramp(2 * 1 * 3 * 3);
    for (std::uint64_t pad :
         {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(), (std::uint64_t{1} << 63) - 1}) {
        auto r = random_shift_images(in, 2, 1, 3, 3, pad, 5);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(vec(r.value()), std::vector<float>(in.size(), 0.0f)) << pad;
    }
}

// The product must be computed with overflow detection. Here big*big = 2^64 would wrap to 0, and
// (2^63+1)*2 would wrap to 2, each matching the given length.
TEST(RandomShift, LengthAndProductChecks) {
    const std::uint64_t big = std::uint64_t{1} << 32;
    struct Case {
        std::size_t len;
        std::uint64_t B, C, H, W;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {7, 2, 1, 2, 2, "Shape mismatch: expected B*C*H*W = 2*1*2*2 = 8, got images.len() = 7"},
        {0, 1, 1, 2, 2, "Shape mismatch: expected B*C*H*W = 1*1*2*2 = 4, got images.len() = 0"},
        // Products that wrap to the array length must not pass.
        {0, big, big, 1, 1,
         "Shape mismatch: expected B*C*H*W = 4294967296*4294967296*1*1 = (beyond 64 bits), got images.len() = 0"},
        {2, (std::uint64_t{1} << 63) + 1, 2, 1, 1,
         "Shape mismatch: expected B*C*H*W = 9223372036854775809*2*1*1 = (beyond 64 bits), got images.len() = 2"},
        // A zero factor makes the product 0 whatever the others are.
        {0, 0, big, big, big, nullptr},
        {0, big, big, 0, 1, nullptr},
    };
    for (const auto& c : cases) {
        // The pad and seed are fixed because only the shape decides these outcomes.
        auto r = random_shift_images(std::vector<float>(c.len, 1.0f), c.B, c.C, c.H, c.W, 2, 1);
        if (c.message) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.message);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_TRUE(r.value().empty());
        }
    }
}

}  // namespace
