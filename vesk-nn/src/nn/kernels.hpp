// The dense kernels of the MLP engine. Every output element is one sum taken in a fixed order (ascending
// over the reduced index, from 0.0f), whatever the batch size, the vector width or the CPU, so a row's
// result never depends on the rows around it. Matrices are row-major.
#pragma once

#include <cstddef>

namespace vesk::nn {

// y[r][n] = (sum over k of x[r][k] * w[k][n]) + bias[n], for x [rows][K] and w [K][N]; no bias term when
// bias is null.
void matmul(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N, const float* bias,
            float* y);

// out[k][n] = sum over r of a[r][k] * d[r][n], for a [rows][K] and d [rows][N]: the weight gradient of a
// batch of rows.
void outer_sum(const float* a, std::size_t rows, std::size_t K, const float* d, std::size_t N, float* out);

// out[n] = sum over r of d[r][n]: the bias gradient.
void column_sum(const float* d, std::size_t rows, std::size_t N, float* out);

namespace detail {
// The compiled forms behind matmul, outer_sum and column_sum, exposed so tests can compare their bits.
void matmul_avx512(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N, const float* bias,
                   float* y);
void matmul_avx2(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N, const float* bias,
                 float* y);
void matmul_generic(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N, const float* bias,
                    float* y);
void outer_sum_avx512(const float* a, std::size_t rows, std::size_t K, const float* d, std::size_t N, float* out);
void outer_sum_avx2(const float* a, std::size_t rows, std::size_t K, const float* d, std::size_t N, float* out);
void outer_sum_generic(const float* a, std::size_t rows, std::size_t K, const float* d, std::size_t N, float* out);
void column_sum_avx512(const float* d, std::size_t rows, std::size_t N, float* out);
void column_sum_avx2(const float* d, std::size_t rows, std::size_t N, float* out);
void column_sum_generic(const float* d, std::size_t rows, std::size_t N, float* out);
}  // namespace detail

}  // namespace vesk::nn
