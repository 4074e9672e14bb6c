// Hyperbolic tangent over float32 arrays, our own so that it vectorises (eight float32 lanes).
//
// Accuracy: every result is within 1 ulp of the correctly rounded tanh, and 99.87% of all float32 inputs
// get the correctly rounded value (checked over all 2^32 bit patterns against tanhl). For |x| < 0.625 an
// odd minimax polynomial, x + x^3 P(x^2); above, 1 - 2 / (e^2|x| + 1) with a float32 exp (range reduction
// by ln 2, minimax polynomial on |r| <= ln 2 / 2). Both forms work on |x| and take the sign of x last, so
// tanh is odd to the bit and tanh(-0) = -0; tanh(+-inf) = +-1, |x| >= 9.02 gives +-1 exactly, NaN passes
// through unchanged, denormals come back unchanged. Only IEEE add, subtract, multiply, divide, compare,
// select and integer bit operations are used, so the AVX-512, the AVX2 and the generic form give identical
// bits.
#pragma once

#include <cstddef>

namespace vesk::nn {

void tanh_inplace(float* x, std::size_t n);
float tanh_f32(float x);

// d[i] = d[i] * (1 - y[i] * y[i]) for i < n: a gradient taken back through tanh, from its outputs y.
void tanh_backward(float* d, const float* y, std::size_t n);

namespace detail {
// The compiled forms of tanh_inplace, exposed so tests can compare their bits.
void tanh_inplace_avx512(float* x, std::size_t n);
void tanh_inplace_avx2(float* x, std::size_t n);
void tanh_inplace_generic(float* x, std::size_t n);
void tanh_backward_avx2(float* d, const float* y, std::size_t n);
void tanh_backward_generic(float* d, const float* y, std::size_t n);
}  // namespace detail

}  // namespace vesk::nn
