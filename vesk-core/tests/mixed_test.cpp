// Mixed sampling: the split, the two seeds, and the checks in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "buffer/mixed.hpp"

namespace {

using vesk::buffer::RingBuffer;
using vesk::buffer::SampledBatch;

// Builds a ring of the given shape holding `rows` rows. Row i has every obs and next_obs value
// base + i, every action -i, reward base + i, terminated for even i and truncated for multiples of
// 3. The bases 1000 and 2000 keep rows from the two rings apart.
RingBuffer make_ring(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim, int rows, float base) {
    RingBuffer r = RingBuffer::create(capacity, obs_dim, act_dim).value();
    for (int i = 0; i < rows; ++i) {
        std::vector<float> obs(obs_dim, base + static_cast<float>(i)), act(act_dim, -static_cast<float>(i));
        EXPECT_TRUE(r.push(obs, obs, base + static_cast<float>(i), act, i % 2 == 0, i % 3 == 0).ok());
    }
    return r;
}

// Rows [first, first + part.batch_size) of `mixed` equal `part` in every column.
void expect_rows(const SampledBatch& mixed, std::uint64_t first, const SampledBatch& part) {
    const std::uint64_t od = mixed.obs_dim, ad = mixed.act_dim, n = part.batch_size;
    // Copies a slice into doubles, so columns of any element type compare with one EXPECT_EQ.
    auto range = [](const auto& v, std::uint64_t from, std::uint64_t len) {
        return std::vector<double>(v.begin() + from, v.begin() + from + len);
    };
    EXPECT_EQ(range(mixed.obs, first * od, n * od), range(part.obs, 0, n * od));
    EXPECT_EQ(range(mixed.next_obs, first * od, n * od), range(part.next_obs, 0, n * od));
    EXPECT_EQ(range(mixed.actions, first * ad, n * ad), range(part.actions, 0, n * ad));
    EXPECT_EQ(range(mixed.rewards, first, n), range(part.rewards, 0, n));
    EXPECT_EQ(range(mixed.terminated, first, n), range(part.terminated, 0, n));
    EXPECT_EQ(range(mixed.truncated, first, n), range(part.truncated, 0, n));
}

TEST(SampleMixed, SplitAndSeeds) {
    RingBuffer a = make_ring(50, 3, 2, 40, 1000.0f), b = make_ring(200, 3, 2, 150, 2000.0f);
    // A column only a has, to show that the mixed batch carries no extra columns.
    ASSERT_TRUE(a.register_column("extra", 2).ok());
    struct Case {
        double ratio;
        std::uint64_t batch, n_a;
    };
    // 0.07 * 100 is 7.000000000000001 in float64: the ceiling takes 8 with no tolerance.
    const Case cases[] = {{0.3, 10, 3}, {0.05, 10, 1}, {0.07, 100, 8}, {0.0, 10, 0}, {1.0, 10, 10}, {0.999, 10, 10}};
    // The first n_a rows come from a, sampled with the given seed, and the rest from b, with that
    // seed plus 0x9E3779B97F4A7C15. A ratio of 0.05 gives ceil(0.5) = 1 row from a, and 0.999
    // gives ceil(9.99) = 10, leaving b none.
    for (const Case& c : cases) {
        auto got = vesk::buffer::sample_mixed(a, b, c.batch, 42, c.ratio);
        ASSERT_TRUE(got.ok()) << c.ratio;
        const SampledBatch& m = got.value();
        EXPECT_EQ(m.batch_size, c.batch);
        EXPECT_TRUE(m.extra.empty());
        // Each part must equal what sampling that ring alone returns, so the split keeps the
        // ring's own draw order and seed.
        if (c.n_a > 0) expect_rows(m, 0, a.sample(c.n_a, 42).value());
        if (c.n_a < c.batch) expect_rows(m, c.n_a, b.sample(c.batch - c.n_a, 42 + 0x9E3779B97F4A7C15ULL).value());
    }
    // The second seed wraps around 2^64; the same ring may be passed twice.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    auto twice = vesk::buffer::sample_mixed(a, a, 10, top, 0.5);
    ASSERT_TRUE(twice.ok());
    expect_rows(twice.value(), 0, a.sample(5, top).value());
    // The largest seed plus 0x9E3779B97F4A7C15 wraps modulo 2^64 to 0x9E3779B97F4A7C14.
    expect_rows(twice.value(), 5, a.sample(5, 0x9E3779B97F4A7C14ULL).value());
}

TEST(SampleMixed, ChecksInOrder) {
    // All four rings have capacity 8: empty holds no rows, full holds 8, small holds 2, and wide
    // has obs_dim 4 where the others have 3.
    RingBuffer empty = make_ring(8, 3, 2, 0, 0.0f), full = make_ring(8, 3, 2, 8, 0.0f);
    RingBuffer small = make_ring(8, 3, 2, 2, 0.0f), wide = make_ring(8, 4, 2, 8, 0.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const RingBuffer *a, *b;
        std::uint64_t batch;
        double ratio;
        const char* want;  // nullptr: succeeds
    };
    // The ratio is checked before emptiness, NaN included. Emptiness follows the ratio, not the
    // split, so 0.9 of 4 takes all 4 rows from a yet still rejects an empty b. Each part's size is
    // checked against its own ring. Wide is accepted with ratio 1.0, where b gives no rows.
    const Case cases[] = {
        {&empty, &empty, 4, 1.5, "Buffer error: ratio must be in [0.0, 1.0], got 1.5"},
        {&empty, &empty, 4, -0.1, "Buffer error: ratio must be in [0.0, 1.0], got -0.1"},
        {&empty, &empty, 4, nan, "Buffer error: ratio must be in [0.0, 1.0], got NaN"},
        {&full, &full, 4, 2.0, "Buffer error: ratio must be in [0.0, 1.0], got 2"},
        {&empty, &empty, 4, 0.5, "Buffer error: buffer_a is empty but ratio > 0"},
        {&full, &empty, 4, 0.5, "Buffer error: buffer_b is empty but ratio < 1.0"},
        {&small, &empty, 4, 0.9, "Buffer error: buffer_b is empty but ratio < 1.0"},
        {&small, &full, 10, 0.5, "Buffer error: batch_size 5 > buffer len 2"},
        {&full, &full, 0, 0.5, "Buffer error: batch_size is 0 or both buffers empty"},
        {&full, &small, 10, 0.5, "Buffer error: batch_size 5 > buffer len 2"},
        {&full, &wide, 4, 0.5, "Shape mismatch: expected obs_dim=3, act_dim=2, got obs_dim=4, act_dim=2"},
        {&full, &wide, 4, 1.0, nullptr},
        {&empty, &full, 4, 0.0, nullptr},
        {&full, &empty, 4, 1.0, nullptr},
    };
    // On success, only the batch size is checked.
    for (const Case& c : cases) {
        auto got = vesk::buffer::sample_mixed(*c.a, *c.b, c.batch, 7, c.ratio);
        if (c.want) {
            ASSERT_FALSE(got.ok()) << c.want;
            EXPECT_EQ(got.error().display(), c.want);
        } else {
            ASSERT_TRUE(got.ok()) << c.ratio;
            EXPECT_EQ(got.value().batch_size, c.batch);
        }
    }
}

}  // namespace
