// Our tanh against a long double reference over a dense range, its special values, and identical bits from
// every form.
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

// Every float32 with a given stride of bit patterns over [0, 12], both signs, plus the edges of the two
// forms, the clamp and a few others.
std::vector<float> dense_inputs() {
    std::vector<float> xs;
    for (std::uint32_t bits = 0; bits <= 0x41400000u; bits += 97) {
        float f;
        std::memcpy(&f, &bits, 4);
        xs.push_back(f);
        xs.push_back(-f);
    }
    for (float f : {1e-30f, 1e-8f, 2.44140625e-4f, 0.5f, 0.55f, 0.625f, 1.0f, 8.9f, 9.0f, 9.01f, 9.02f, 10.0f, 20.0f,
                    1e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}) {
        for (float g : {std::nextafter(f, 0.0f), f, std::nextafter(f, 1e38f)}) {
            xs.push_back(g);
            xs.push_back(-g);
        }
    }
    return xs;
}

// tanhl rounded once to float32: the correctly rounded tanh but for inputs within about 2^-40 of a
// rounding midpoint.
float reference(float x) { return static_cast<float>(std::tanh(static_cast<long double>(x))); }

TEST(Tanh, WithinOneUlpOfTheCorrectlyRoundedValue) {
    std::vector<float> xs = dense_inputs();
    std::vector<float> ys = xs;
    tanh_inplace(ys.data(), ys.size());
    std::size_t off_reference = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        std::int64_t d = ulp_distance(ys[i], reference(xs[i]));
        ASSERT_LE(d, 1) << "x = " << xs[i];
        ASSERT_EQ(std::signbit(ys[i]), std::signbit(xs[i])) << "x = " << xs[i];
        off_reference += d != 0;
    }
    // Over all float32 inputs 0.13% are not correctly rounded.
    EXPECT_LT(off_reference, xs.size() / 200);
}

TEST(Tanh, OddToTheBit) {
    std::vector<float> xs = dense_inputs();
    std::vector<float> ys = xs;
    tanh_inplace(ys.data(), ys.size());
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
        ASSERT_EQ(xs[i + 1], -xs[i]);
        ASSERT_EQ(ys[i + 1], -ys[i]) << "x = " << xs[i];
    }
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
    // A NaN comes back with its payload and sign.
    for (std::uint32_t bits : {0x7fc00001u, 0xffc12345u, 0x7f800001u}) {
        float nan;
        std::memcpy(&nan, &bits, 4);
        float y = tanh_f32(nan);
        std::uint32_t out;
        std::memcpy(&out, &y, 4);
        EXPECT_EQ(out, bits);
    }
    EXPECT_EQ(tanh_f32(1e-30f), 1e-30f);
    // Denormals and the smallest normals come back unchanged.
    for (float x : {std::numeric_limits<float>::denorm_min(), 1e-40f, std::numeric_limits<float>::min()}) {
        EXPECT_EQ(tanh_f32(x), x);
        EXPECT_EQ(tanh_f32(-x), -x);
    }
    EXPECT_EQ(tanh_f32(100.0f), 1.0f);
    EXPECT_EQ(tanh_f32(-100.0f), -1.0f);
    EXPECT_EQ(tanh_f32(std::numeric_limits<float>::max()), 1.0f);
    EXPECT_EQ(tanh_f32(-std::numeric_limits<float>::max()), -1.0f);
    // From 9.02 on every value is exactly +-1.
    for (float x = 9.02f; x < 40.0f; x = std::nextafter(x, inf) + x * 1e-4f) {
        ASSERT_EQ(tanh_f32(x), 1.0f) << x;
        ASSERT_EQ(tanh_f32(-x), -1.0f) << x;
    }
}

TEST(Tanh, EveryFormGivesIdenticalBitsAtEveryLength) {
    // Every seventh dense input: both signs over the whole range, in a length that leaves a tail.
    const std::vector<float> dense = dense_inputs();
    std::vector<float> xs;
    for (std::size_t i = 0; i < dense.size(); i += 7) xs.push_back(dense[i]);
    while (xs.size() % 16 != 11) xs.pop_back();
    std::vector<float> a = xs;
    detail::tanh_inplace_generic(a.data(), a.size());
    struct Form {
        const char* name;
        bool available;
        void (*run)(float*, std::size_t);
    };
    for (const Form& form : {Form{"avx2", has_avx2(), detail::tanh_inplace_avx2},
                             Form{"avx512", has_avx512f(), detail::tanh_inplace_avx512}}) {
        if (!form.available) continue;
        std::vector<float> b = xs;
        form.run(b.data(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << form.name;
    }
    // Each element alone, through the padded tail, gives the same bits as inside a full vector.
    for (std::size_t i = 0; i < 64; ++i) {
        float one = xs[i];
        tanh_inplace(&one, 1);
        EXPECT_EQ(std::memcmp(&one, &a[i], 4), 0) << i;
    }
}

TEST(Tanh, BackwardIsTheScalarFormulaInEveryForm) {
    const std::vector<float> dense = dense_inputs();
    std::vector<float> y, d;
    for (std::size_t i = 0; i < 1003; ++i) {
        y.push_back(tanh_f32(dense[i * 9973 % dense.size()]));
        d.push_back(dense[i * 7919 % dense.size()]);
    }
    std::vector<float> ref = d;
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = ref[i] * (1.0f - y[i] * y[i]);
    std::vector<float> all = d, gen = d;
    tanh_backward(all.data(), y.data(), all.size());
    detail::tanh_backward_generic(gen.data(), y.data(), gen.size());
    EXPECT_EQ(std::memcmp(all.data(), ref.data(), ref.size() * 4), 0);
    EXPECT_EQ(std::memcmp(gen.data(), ref.data(), ref.size() * 4), 0);
}

}  // namespace
