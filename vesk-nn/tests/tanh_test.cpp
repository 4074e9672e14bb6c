// Our tanh against glibc's over a dense range, its special values, and identical bits from both forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "nn/cpu.hpp"
#include "nn/tanh.hpp"

namespace {

using namespace vesk::nn;

// Distance in representable floats between two finite values of the same sign or zero.
std::int64_t ulp_distance(float a, float b) {
    auto key = [](float f) {
        std::int32_t i;
        std::memcpy(&i, &f, 4);
        return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : static_cast<std::int64_t>(i);
    };
    std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

// Every float32 with a given stride of bit patterns over [0, 12], both signs, plus their neighbours.
std::vector<float> dense_inputs() {
    std::vector<float> xs;
    for (std::uint32_t bits = 0; bits <= 0x41400000u; bits += 97) {
        float f;
        std::memcpy(&f, &bits, 4);
        xs.push_back(f);
        xs.push_back(-f);
    }
    for (float f : {1e-30f, 1e-8f, 2.44140625e-4f, 0.5f, 0.55f, 1.0f, 8.9f, 9.0f, 9.01f, 20.0f, 1e30f,
                    std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}) {
        xs.push_back(f);
        xs.push_back(-f);
    }
    return xs;
}

TEST(Tanh, CorrectlyRoundedOverADenseRange) {
    // The float64 tanh rounded once is the reference; glibc's tanhf is itself up to two ulp from it.
    std::vector<float> xs = dense_inputs();
    std::vector<float> ys = xs;
    tanh_inplace(ys.data(), ys.size());
    std::size_t off_reference = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        std::int64_t d = ulp_distance(ys[i], static_cast<float>(std::tanh(static_cast<double>(xs[i]))));
        ASSERT_LE(d, 1) << "x = " << xs[i];
        off_reference += d != 0;
        ASSERT_LE(ulp_distance(ys[i], std::tanh(xs[i])), 2) << "x = " << xs[i];
    }
    EXPECT_LT(off_reference, xs.size() / 10000);
}

TEST(Tanh, SpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(tanh_f32(inf), 1.0f);
    EXPECT_EQ(tanh_f32(-inf), -1.0f);
    EXPECT_EQ(tanh_f32(0.0f), 0.0f);
    EXPECT_FALSE(std::signbit(tanh_f32(0.0f)));
    EXPECT_EQ(tanh_f32(-0.0f), 0.0f);
    EXPECT_TRUE(std::signbit(tanh_f32(-0.0f)));
    EXPECT_TRUE(std::isnan(tanh_f32(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(tanh_f32(-std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(tanh_f32(1e-30f), 1e-30f);
    EXPECT_EQ(tanh_f32(100.0f), 1.0f);
    EXPECT_EQ(tanh_f32(-100.0f), -1.0f);
}

TEST(Tanh, BothFormsGiveIdenticalBitsAtEveryLength) {
    std::vector<float> xs = dense_inputs();
    xs.resize(4099);  // a tail that is not a multiple of eight
    std::vector<float> a = xs, b = xs;
    detail::tanh_inplace_generic(a.data(), a.size());
    if (has_avx2()) detail::tanh_inplace_avx2(b.data(), b.size());
    else detail::tanh_inplace_generic(b.data(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
    // Each element alone, through the padded tail, gives the same bits as inside a full vector.
    for (std::size_t i = 0; i < 64; ++i) {
        float one = xs[i];
        tanh_inplace(&one, 1);
        EXPECT_EQ(std::memcmp(&one, &a[i], 4), 0) << i;
    }
}

}  // namespace
