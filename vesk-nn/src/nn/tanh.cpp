// tanh in float32 over eight lanes; one body for both ISA forms.
#include "nn/tanh.hpp"

#include "nn/cpu.hpp"
#include "nn/simd.hpp"

namespace vesk::nn {
namespace {

using simd::splat;
using simd::v8f;
using simd::v8i;

// Below this |x| the odd polynomial; from it on the exponential form, whose 2 / (e^2|x| + 1) is then at
// most 0.445, so its rounding errors stay well under an ulp of the result.
constexpr float kPolyLimit = 0.625f;
// Beyond this |x| the float32 tanh rounds to 1 anyway; clamping keeps e^2|x| finite.
constexpr float kClamp = 10.0f;

[[gnu::always_inline]] inline v8f as_float(v8i v) { return reinterpret_cast<v8f>(v); }
[[gnu::always_inline]] inline v8i as_int(v8f v) { return reinterpret_cast<v8i>(v); }

// tanh(a) = a + a * s * P(s), s = a^2, P minimax for 0 <= a < kPolyLimit.
[[gnu::always_inline]] inline v8f tanh_small(v8f a) {
    const v8f s = a * a;
    v8f p = splat(0x1.18e10ap-9f);
    p = p * s + splat(-0x1.0bf4c6p-7f);
    p = p * s + splat(0x1.638b4ep-6f);
    p = p * s + splat(-0x1.b9ee8ep-5f);
    p = p * s + splat(0x1.111066p-3f);
    p = p * s + splat(-0x1.555554p-2f);
    return a + a * (s * p);
}

// e^y for y in [2 * kPolyLimit, 2 * kClamp]: y = n ln 2 + r with |r| <= ln 2 / 2, e^r = 1 + r + r^2 Q(r)
// (minimax), then 2^n put into the exponent field.
[[gnu::always_inline]] inline v8f exp_reduced(v8f y) {
    // Adding 1.5 * 2^23 rounds y / ln 2 to an integer n held in the low mantissa bits.
    const v8f shifter = splat(0x1.8p23f);
    const v8f kn = y * splat(0x1.715476p0f) + shifter;
    const v8f n = kn - shifter;
    // ln 2 in two parts; n * hi is exact for the n met here (|n| < 32), and y - n * hi is exact too.
    const v8f r = (y - n * splat(0x1.63p-1f)) - n * splat(-0x1.bd0106p-13f);
    v8f q = splat(0x1.6a2362p-10f);
    q = q * r + splat(0x1.123a74p-7f);
    q = q * r + splat(0x1.5558f4p-5f);
    q = q * r + splat(0x1.55549p-3f);
    q = q * r + splat(0x1.fffffcp-2f);
    const v8f e_r = splat(1.0f) + (r + (r * r) * q);
    const v8i n_bits = as_int(kn) - as_int(shifter);
    return as_float(as_int(e_r) + (n_bits << 23));
}

[[gnu::always_inline]] inline v8f tanh_ps(v8f x) {
    const v8i sign_mask = v8i{} + static_cast<std::int32_t>(0x80000000u);
    const v8i sign = as_int(x) & sign_mask;
    const v8f a = as_float(as_int(x) & ~sign_mask);

    // tanh(a) = 1 - 2 / (e^2a + 1) for the larger a; +inf gives 1.
    const v8f clamped = a < splat(kClamp) ? a : splat(kClamp);
    const v8f e = exp_reduced(clamped + clamped);
    const v8f large = splat(1.0f) - splat(2.0f) / (e + splat(1.0f));

    // Both branches work on |x| and the sign goes back last, so tanh(-0) = -0 and tanh is odd to the bit.
    // NaN passes through unchanged.
    const v8f magnitude = a < splat(kPolyLimit) ? tanh_small(a) : large;
    const v8f result = as_float(as_int(magnitude) | sign);
    return x == x ? result : x;
}

[[gnu::always_inline]] inline void tanh_body(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) simd::store(x + i, tanh_ps(simd::load(x + i)));
    if (i < n) {
        // The tail goes through the same lanes, padded, so every element takes the same path.
        float buf[8] = {};
        for (std::size_t j = i; j < n; ++j) buf[j - i] = x[j];
        simd::store(buf, tanh_ps(simd::load(buf)));
        for (std::size_t j = i; j < n; ++j) x[j] = buf[j - i];
    }
}

}  // namespace

namespace detail {
[[gnu::target("avx2")]] void tanh_inplace_avx2(float* x, std::size_t n) { tanh_body(x, n); }
void tanh_inplace_generic(float* x, std::size_t n) { tanh_body(x, n); }
}  // namespace detail

void tanh_inplace(float* x, std::size_t n) {
    if (has_avx2())
        detail::tanh_inplace_avx2(x, n);
    else
        detail::tanh_inplace_generic(x, n);
}

float tanh_f32(float x) {
    tanh_inplace(&x, 1);
    return x;
}

}  // namespace vesk::nn
