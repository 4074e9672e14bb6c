// Weight-vector updates: worked examples, float32 rounding order, aliasing and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

#include "training/weights.hpp"

namespace {

using namespace vesk::training;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Polyak gives tau*source + (1-tau)*target: 0.5*2 + 0.5*0 = 1. Reptile gives meta +
// tau*(source-meta): 1 + 0.5*(3-1) = 2 and 1 + 0.5*(5-1) = 3.
TEST(Weights, PolyakAndReptileExamples) {
    std::vector<float> target{0.0f, 0.0f};
    ASSERT_TRUE(polyak_update(target, std::vector<float>{2.0f, 4.0f}, 0.5f).ok());
    EXPECT_EQ(target, (std::vector<float>{1.0f, 2.0f}));

    std::vector<float> meta{1.0f, 1.0f};
    ASSERT_TRUE(reptile_update(meta, std::vector<float>{3.0f, 5.0f}, 0.5f).ok());
    EXPECT_EQ(meta, (std::vector<float>{2.0f, 3.0f}));

    // Empty target and source have matching length 0 and succeed with nothing to update.
    std::vector<float> empty;
    EXPECT_TRUE(polyak_update(empty, empty, 0.3f).ok());
}

TEST(Weights, PolyakEdgeTaus) {
    // tau 1 copies the source except where 0 * target is NaN; tau 0 keeps the target likewise.
    std::vector<float> t1{5.0f, kInf, -3.0f};
    // With tau 1 the infinite target is multiplied by 1 - 1 = 0, and 0 * inf is NaN.
    ASSERT_TRUE(polyak_update(t1, std::vector<float>{1.0f, 2.0f, 3.0f}, 1.0f).ok());
    EXPECT_EQ(t1[0], 1.0f);
    EXPECT_TRUE(std::isnan(t1[1]));
    EXPECT_EQ(t1[2], 3.0f);

    std::vector<float> t0{5.0f, 6.0f};
    // With tau 0 the infinite source is multiplied by 0, giving NaN; the finite element keeps its
    // 6.
    ASSERT_TRUE(polyak_update(t0, std::vector<float>{kInf, 1.0f}, 0.0f).ok());
    EXPECT_TRUE(std::isnan(t0[0]));
    EXPECT_EQ(t0[1], 6.0f);
}

TEST(Weights, Float32RoundingOrder) {
    // Every product and sum is its own float32 rounding (volatile keeps the reference from being fused).
    std::vector<float> target(64), source(64);
    for (int i = 0; i < 64; ++i) {
        target[i] = 0.3f + 0.017f * static_cast<float>(i);
        source[i] = -1.1f + 0.031f * static_cast<float>(i);
    }
    // Both copies start from the same target, so each result is checked against the same inputs.
    std::vector<float> p = target, r = target;
    ASSERT_TRUE(polyak_update(p, source, 0.1f).ok());
    ASSERT_TRUE(reptile_update(r, source, 0.1f).ok());
    volatile float tau = 0.1f;
    // u is 1 - tau rounded once to float32, not an exact 0.9, as the function must also compute
    // it.
    volatile float u = 1.0f - tau;
    for (int i = 0; i < 64; ++i) {
        volatile float a = tau * source[i];
        volatile float b = u * target[i];
        EXPECT_EQ(p[i], a + b) << i;
        volatile float d = source[i] - target[i];
        volatile float e = d * tau;
        // Reptile's order is the difference first, then times tau, then added to the target.
        EXPECT_EQ(r[i], target[i] + e) << i;
    }
}

TEST(Weights, SourceOverlappingTargetReadsTheOriginal) {
    // The source is the target shifted by one element, in both directions: each element must be
    // updated from the source's values as they were before the call.
    for (int shift : {1, -1}) {
        std::vector<float> buf(40);
        std::iota(buf.begin(), buf.end(), 1.0f);
        // shift 1 puts the source at index 6, shift -1 at index 4. Each source overlaps the target
        // span 5..34 in all but one element.
        const std::size_t n = 30, t0 = 5, s0 = t0 + shift;
        // Copied before any call, so the reference uses the values as they were.
        const std::vector<float> src_copy(buf.begin() + s0, buf.begin() + s0 + n);
        std::vector<float> expect_polyak(buf.begin() + t0, buf.begin() + t0 + n);
        ASSERT_TRUE(polyak_update(expect_polyak, src_copy, 0.25f).ok());

        // Each function works on its own copy of buf, so one update cannot disturb the other.
        std::vector<float> b1 = buf;
        ASSERT_TRUE(
            polyak_update(std::span<float>(b1.data() + t0, n), std::span<const float>(b1.data() + s0, n), 0.25f).ok());
        EXPECT_EQ(std::vector<float>(b1.begin() + t0, b1.begin() + t0 + n), expect_polyak) << shift;

        std::vector<float> expect_reptile(buf.begin() + t0, buf.begin() + t0 + n);
        ASSERT_TRUE(reptile_update(expect_reptile, src_copy, 0.25f).ok());
        std::vector<float> b2 = buf;
        ASSERT_TRUE(
            reptile_update(std::span<float>(b2.data() + t0, n), std::span<const float>(b2.data() + s0, n), 0.25f).ok());
        EXPECT_EQ(std::vector<float>(b2.begin() + t0, b2.begin() + t0 + n), expect_reptile) << shift;
    }
    // The very same array as source: tau*x + (1-tau)*x per element.
    std::vector<float> same{1.0f, 2.0f, 3.0f};
    // tau 0.5 gives 0.5*x + 0.5*x, which is exactly x for these values.
    ASSERT_TRUE(polyak_update(same, same, 0.5f).ok());
    EXPECT_EQ(same, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(Weights, LengthMismatchWritesNothing) {
    std::vector<float> target{1.0f, 2.0f, 3.0f};
    const std::vector<float> source{9.0f, 9.0f};
    auto st = polyak_update(target, source, 0.5f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Shape mismatch: expected target.len()=3, got source.len()=2");
    auto st2 = reptile_update(target, source, 0.5f);
    ASSERT_FALSE(st2.ok());
    EXPECT_EQ(st2.error().display(), "Shape mismatch: expected target.len()=3, got source.len()=2");
    // Checked after both failed calls: neither wrote into the target.
    EXPECT_EQ(target, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// The spans view the vectors in `vs`, which outlive the call.
vesk::Result<std::vector<float>> average(const std::vector<std::vector<float>>& vs) {
    std::vector<std::span<const float>> spans(vs.begin(), vs.end());
    return average_vectors(spans);
}

TEST(Weights, AverageVectors) {
    auto r = average({{1.0f, 2.0f}, {3.0f, 4.0f}});
    ASSERT_TRUE(r.ok());
    // Element-wise mean: (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3.
    EXPECT_EQ(r.value(), (std::vector<float>{2.0f, 3.0f}));

    // Summed in list order in float32: (0 + 1) + 1e8 = 1e8, then - 1e8 = 0. Any other order gives 1/3.
    auto order = average({{1.0f}, {1e8f}, {-1e8f}});
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(order.value(), (std::vector<float>{0.0f}));

    auto three = average({{1.0f}, {1.0f}, {2.0f}});
    // The float32 sum 4 is divided once by 3, so the result is exactly 4.0f / 3.0f.
    EXPECT_EQ(three.value()[0], 4.0f / 3.0f);

    auto none = average({});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "Buffer error: cannot average zero weight vectors");

    auto bad = average({{1.0f, 2.0f}, {1.0f, 2.0f}, {1.0f, 2.0f, 3.0f}, {1.0f}});
    ASSERT_FALSE(bad.ok());
    // The length comes from vectors[0]. Only the first mismatch, vectors[2], is named, though
    // vectors[3] is also wrong.
    EXPECT_EQ(bad.error().display(), "Shape mismatch: expected all vectors length 2, got vectors[2].len()=3");
}

}  // namespace
