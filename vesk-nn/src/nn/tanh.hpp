// Hyperbolic tangent over float32 arrays, our own so that it vectorises.
//
// Accuracy: each value is computed in double precision (an exp with a degree-11 polynomial after
// ln 2 range reduction, relative error below 1e-14; for |x| < 2^-12 the series x(1 - x^2/3 + 2x^4/15))
// and rounded once to float32, so the result is the correctly rounded tanh except within about 1e-14 of a
// rounding midpoint, where it may be one ulp off (no such input was met over every 97th float in [-12, 12]).
// glibc's tanhf differs from the correctly rounded value for about 5% of inputs, by up to two ulp; we stay
// within two ulp of it. tanh(+-0) keeps the sign of zero, tanh(+-inf) = +-1, NaN passes through unchanged.
#pragma once

#include <cstddef>

namespace vesk::nn {

void tanh_inplace(float* x, std::size_t n);
float tanh_f32(float x);

namespace detail {
// The two compiled forms of tanh_inplace, exposed so tests can compare their bits.
void tanh_inplace_avx2(float* x, std::size_t n);
void tanh_inplace_generic(float* x, std::size_t n);
}  // namespace detail

}  // namespace vesk::nn
