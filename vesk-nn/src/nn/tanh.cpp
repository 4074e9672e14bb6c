// tanh in double precision over vector lanes, rounded to float32; one body for both ISA forms.
#include "nn/tanh.hpp"

#include "nn/cpu.hpp"
#include "nn/simd.hpp"

namespace vesk::nn {
namespace {

using simd::v4d;
using simd::v4l;
using simd::v8f;

typedef float v4f __attribute__((vector_size(16)));

[[gnu::always_inline]] inline v4d splat_d(double x) { return v4d{x, x, x, x}; }

[[gnu::always_inline]] inline v4d tanh_pd(v4d x) {
    const v4l abs_mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                          0x7fffffffffffffffLL};
    v4l bits = reinterpret_cast<v4l>(x);
    v4l sign = bits & ~abs_mask;
    v4d ax = reinterpret_cast<v4d>(bits & abs_mask);

    // Small arguments: the odd series, exact to double rounding for |x| < 2^-12.
    v4d x2 = x * x;
    v4d small = x * (splat_d(1.0) + x2 * (splat_d(-1.0 / 3.0) + x2 * splat_d(2.0 / 15.0)));

    // Otherwise 1 - 2 / (exp(2|x|) + 1); beyond |x| = 20 the double result is 1 anyway.
    v4d y = ax + ax;
    y = y < splat_d(40.0) ? y : splat_d(40.0);
    const double shifter = 0x1.8p52;
    v4d kn = y * splat_d(0x1.71547652b82fep0) + splat_d(shifter);
    v4d n = kn - splat_d(shifter);
    // ln 2 split so that n * ln2_hi is exact for the n met here (n < 64).
    v4d r = (y - n * splat_d(0x1.62e42fefa3800p-1)) - n * splat_d(0x1.ef35793c7673p-45);
    v4d p = splat_d(1.0 / 39916800.0);
    p = p * r + splat_d(1.0 / 3628800.0);
    p = p * r + splat_d(1.0 / 362880.0);
    p = p * r + splat_d(1.0 / 40320.0);
    p = p * r + splat_d(1.0 / 5040.0);
    p = p * r + splat_d(1.0 / 720.0);
    p = p * r + splat_d(1.0 / 120.0);
    p = p * r + splat_d(1.0 / 24.0);
    p = p * r + splat_d(1.0 / 6.0);
    p = p * r + splat_d(0.5);
    p = p * r + splat_d(1.0);
    p = p * r + splat_d(1.0);
    v4l ni = reinterpret_cast<v4l>(kn) - reinterpret_cast<v4l>(splat_d(shifter));
    v4d e = reinterpret_cast<v4d>(reinterpret_cast<v4l>(p) + (ni << 52));
    v4d big = splat_d(1.0) - splat_d(2.0) / (e + splat_d(1.0));
    big = reinterpret_cast<v4d>(reinterpret_cast<v4l>(big) | sign);

    v4d result = ax < splat_d(0x1p-12) ? small : big;
    return x == x ? result : x;
}

[[gnu::always_inline]] inline v8f tanh_ps(v8f x) {
    v4f lo_f = __builtin_shufflevector(x, x, 0, 1, 2, 3);
    v4f hi_f = __builtin_shufflevector(x, x, 4, 5, 6, 7);
    v4f lo = __builtin_convertvector(tanh_pd(__builtin_convertvector(lo_f, v4d)), v4f);
    v4f hi = __builtin_convertvector(tanh_pd(__builtin_convertvector(hi_f, v4d)), v4f);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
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
