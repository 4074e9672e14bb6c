// tanh in float32 over eight or sixteen lanes; one body for every ISA form.
#include "nn/tanh.hpp"

#include "nn/cpu.hpp"
#include "nn/simd.hpp"

namespace vesk::nn {
namespace {

// The body is written for a float vector type F of eight lanes (AVX2, and the baseline ISA) or sixteen
// (AVX-512). Its steps form long dependent chains; sixteen lanes per instruction halve the instructions
// that wait on them, so more of the array is in flight at once.

// The signed 32-bit lanes matching F (what a comparison of two F gives).
template <class F>
using IntOf = decltype(F{} < F{});

template <class F>
[[gnu::always_inline]] inline F splat(float x) {
    F v{};
    for (std::size_t i = 0; i < sizeof(F) / sizeof(float); ++i) v[i] = x;
    return v;
}

// Below this |x| the odd polynomial; from it on the exponential form, whose 2 / (e^2|x| + 1) is then at
// most 0.445, so its rounding errors stay well under an ulp of the result.
constexpr float kPolyLimit = 0.625f;
// Beyond this |x| the float32 tanh rounds to 1 anyway; clamping keeps e^2|x| finite.
constexpr float kClamp = 10.0f;

template <class F>
[[gnu::always_inline]] inline F as_float(IntOf<F> v) {
    return reinterpret_cast<F>(v);
}
template <class F>
[[gnu::always_inline]] inline IntOf<F> as_int(F v) {
    return reinterpret_cast<IntOf<F>>(v);
}

// tanh(a) = a + a * s * P(s), s = a^2, P minimax for 0 <= a < kPolyLimit.
template <class F>
[[gnu::always_inline]] inline F tanh_small(F a) {
    const F s = a * a;
    F p = splat<F>(0x1.18e10ap-9f);
    p = p * s + splat<F>(-0x1.0bf4c6p-7f);
    p = p * s + splat<F>(0x1.638b4ep-6f);
    p = p * s + splat<F>(-0x1.b9ee8ep-5f);
    p = p * s + splat<F>(0x1.111066p-3f);
    p = p * s + splat<F>(-0x1.555554p-2f);
    return a + a * (s * p);
}

// e^y for y in [2 * kPolyLimit, 2 * kClamp]: y = n ln 2 + r with |r| <= ln 2 / 2, e^r = 1 + r + r^2 Q(r)
// (minimax), then 2^n put into the exponent field.
template <class F>
[[gnu::always_inline]] inline F exp_reduced(F y) {
    // Adding 1.5 * 2^23 rounds y / ln 2 to an integer n held in the low mantissa bits.
    const F shifter = splat<F>(0x1.8p23f);
    const F kn = y * splat<F>(0x1.715476p0f) + shifter;
    const F n = kn - shifter;
    // ln 2 in two parts; n * hi is exact for the n met here (|n| < 32), and y - n * hi is exact too.
    const F r = (y - n * splat<F>(0x1.63p-1f)) - n * splat<F>(-0x1.bd0106p-13f);
    F q = splat<F>(0x1.6a2362p-10f);
    q = q * r + splat<F>(0x1.123a74p-7f);
    q = q * r + splat<F>(0x1.5558f4p-5f);
    q = q * r + splat<F>(0x1.55549p-3f);
    q = q * r + splat<F>(0x1.fffffcp-2f);
    const F e_r = splat<F>(1.0f) + (r + (r * r) * q);
    const IntOf<F> n_bits = as_int(kn) - as_int(shifter);
    return as_float<F>(as_int(e_r) + (n_bits << 23));
}

template <class F>
[[gnu::always_inline]] inline F tanh_ps(F x) {
    const IntOf<F> sign_mask = IntOf<F>{} + static_cast<std::int32_t>(0x80000000u);
    const IntOf<F> sign = as_int(x) & sign_mask;
    const F a = as_float<F>(as_int(x) & ~sign_mask);

    // tanh(a) = 1 - 2 / (e^2a + 1) for the larger a; +inf gives 1.
    const F clamped = a < splat<F>(kClamp) ? a : splat<F>(kClamp);
    const F e = exp_reduced(clamped + clamped);
    const F large = splat<F>(1.0f) - splat<F>(2.0f) / (e + splat<F>(1.0f));

    // Both branches work on |x| and the sign goes back last, so tanh(-0) = -0 and tanh is odd to the bit.
    // NaN passes through unchanged.
    const F magnitude = a < splat<F>(kPolyLimit) ? tanh_small(a) : large;
    const F result = as_float<F>(as_int(magnitude) | sign);
    return x == x ? result : x;
}

template <class F>
[[gnu::always_inline]] inline void tanh_body(float* x, std::size_t n) {
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    std::size_t i = 0;
    F v;
    for (; i + lanes <= n; i += lanes) {
        __builtin_memcpy(&v, x + i, sizeof v);
        v = tanh_ps(v);
        __builtin_memcpy(x + i, &v, sizeof v);
    }
    if (i < n) {
        // The tail goes through the same lanes, padded, so every element takes the same path.
        float buf[lanes] = {};
        for (std::size_t j = i; j < n; ++j) buf[j - i] = x[j];
        __builtin_memcpy(&v, buf, sizeof v);
        v = tanh_ps(v);
        __builtin_memcpy(buf, &v, sizeof v);
        for (std::size_t j = i; j < n; ++j) x[j] = buf[j - i];
    }
}

// Element by element, so the vectoriser gives each compiled form the widest vectors it has.
[[gnu::always_inline]] inline void tanh_backward_body(float* d, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = d[i] * (1.0f - y[i] * y[i]);
}

}  // namespace

namespace detail {
[[gnu::target("avx512f")]] void tanh_inplace_avx512(float* x, std::size_t n) { tanh_body<simd::v16f>(x, n); }
[[gnu::target("avx2")]] void tanh_inplace_avx2(float* x, std::size_t n) { tanh_body<simd::v8f>(x, n); }
void tanh_inplace_generic(float* x, std::size_t n) { tanh_body<simd::v8f>(x, n); }
[[gnu::target("avx2")]] void tanh_backward_avx2(float* d, const float* y, std::size_t n) {
    tanh_backward_body(d, y, n);
}
void tanh_backward_generic(float* d, const float* y, std::size_t n) { tanh_backward_body(d, y, n); }
}  // namespace detail

void tanh_inplace(float* x, std::size_t n) {
    if (has_avx512f())
        detail::tanh_inplace_avx512(x, n);
    else if (has_avx2())
        detail::tanh_inplace_avx2(x, n);
    else
        detail::tanh_inplace_generic(x, n);
}

void tanh_backward(float* d, const float* y, std::size_t n) {
    if (has_avx2())
        detail::tanh_backward_avx2(d, y, n);
    else
        detail::tanh_backward_generic(d, y, n);
}

float tanh_f32(float x) {
    tanh_inplace(&x, 1);
    return x;
}

}  // namespace vesk::nn
