// Dense kernels: vectorised across output columns (or, for outputs narrower than a vector, across rows
// or across the left-hand columns), each output element keeping its own sequential sum. The wide blocks
// take the vector of the ISA form (sixteen lanes in the AVX-512 form, eight otherwise), and a block of eight
// columns follows where sixteen lanes leave eight or more over; the narrow paths use eight lanes in every
// form.
#include "nn/kernels.hpp"

#include "nn/cpu.hpp"
#include "nn/simd.hpp"

namespace vesk::nn {
namespace {

using simd::lanes;
using simd::load;
using simd::splat;
using simd::store;
using simd::v8f;

// Columns [n, n + B * lanes<V>) of rows [0, R) of x and y: each vector of w serves R rows. I::keep holds it
// in a register.
template <class I, int R, int B, class V = typename I::vec>
[[gnu::always_inline]] inline void row_block(const float* x, std::size_t K, const float* w, std::size_t N,
                                             std::size_t n, const float* bias, float* y) {
    constexpr std::size_t L = lanes<V>;
    V acc[R][B];
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < B; ++j) acc[i][j] = splat<V>(0.0f);
    for (std::size_t k = 0; k < K; ++k) {
        const float* wk = w + k * N + n;
        for (int j = 0; j < B; ++j) {
            V wv = load<V>(wk + L * j);
            I::keep(wv);
            for (int i = 0; i < R; ++i) acc[i][j] += splat<V>(x[i * K + k]) * wv;
        }
    }
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < B; ++j) {
            if (bias) acc[i][j] += load<V>(bias + n + L * j);
            store(y + i * N + n + L * j, acc[i][j]);
        }
}

// t[i] = column i of the 8 x 8 block whose rows are t[0..8) on entry.
[[gnu::always_inline]] inline void transpose8(v8f t[8]) {
    v8f u[8], v[8];
    for (int i = 0; i < 8; i += 2) {
        u[i] = __builtin_shufflevector(t[i], t[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
        for (int h = 0; h < 2; ++h) {
            v[i + 2 * h] = __builtin_shufflevector(u[i + h], u[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            v[i + 2 * h + 1] = __builtin_shufflevector(u[i + h], u[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int i = 0; i < 4; ++i) {
        t[i] = __builtin_shufflevector(v[i], v[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        t[i + 4] = __builtin_shufflevector(v[i], v[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Columns [n0, n0 + W) of N, W < 8, for rows [r0, r0 + 8): one lane per row, the W sums in registers (W is
// a template argument for that). The lanes of eight k at a time come from eight row loads and a transpose.
template <std::size_t W>
[[gnu::always_inline]] inline void narrow_rows8(const float* x, std::size_t r0, std::size_t K, const float* w,
                                                std::size_t N, std::size_t n0, const float* bias, float* y) {
    v8f acc[W];
    for (std::size_t j = 0; j < W; ++j) acc[j] = splat(0.0f);
    const float* xr = x + r0 * K;
    std::size_t k = 0;
    for (; k + 8 <= K; k += 8) {
        v8f xt[8];
        for (int l = 0; l < 8; ++l) xt[l] = load(xr + l * K + k);
        transpose8(xt);
        for (int i = 0; i < 8; ++i)
            for (std::size_t j = 0; j < W; ++j) acc[j] += xt[i] * splat(w[(k + i) * N + n0 + j]);
    }
    for (; k < K; ++k) {
        v8f xv = {xr[k],         xr[K + k],     xr[2 * K + k], xr[3 * K + k],
                  xr[4 * K + k], xr[5 * K + k], xr[6 * K + k], xr[7 * K + k]};
        for (std::size_t j = 0; j < W; ++j) acc[j] += xv * splat(w[k * N + n0 + j]);
    }
    for (std::size_t j = 0; j < W; ++j) {
        if (bias) acc[j] += splat(bias[n0 + j]);
        for (int l = 0; l < 8; ++l) y[(r0 + l) * N + n0 + j] = acc[j][l];
    }
}

// Columns [n0, N), fewer than eight, of rows [0, rows - rows % 8).
template <std::size_t W = 1>
[[gnu::always_inline]] inline void narrow_columns(const float* x, std::size_t rows, std::size_t K, const float* w,
                                                  std::size_t N, std::size_t n0, const float* bias, float* y) {
    if constexpr (W < 8) {
        if (N - n0 != W) return narrow_columns<W + 1>(x, rows, K, w, N, n0, bias, y);
        for (std::size_t r = 0; r + 8 <= rows; r += 8) narrow_rows8<W>(x, r, K, w, N, n0, bias, y);
    }
}

template <class I>
[[gnu::always_inline]] inline void matmul_body(const float* x, std::size_t rows, std::size_t K, const float* w,
                                               std::size_t N, const float* bias, float* y) {
    // Pairs of rows over four vectors at a time keep eight sums and six loads for eight multiplies; single
    // rows take 64 columns at a time.
    constexpr std::size_t L = lanes<typename I::vec>;
    std::size_t vectors = N - N % L;
    std::size_t wide = N - N % 8;
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        std::size_t n = 0;
        for (; n + 4 * L <= vectors; n += 4 * L) row_block<I, 2, 4>(x + r * K, K, w, N, n, bias, y + r * N);
        for (; n < vectors; n += L) row_block<I, 2, 1>(x + r * K, K, w, N, n, bias, y + r * N);
        if (n < wide) row_block<I, 2, 1, v8f>(x + r * K, K, w, N, n, bias, y + r * N);
    }
    for (; r < rows; ++r) {
        std::size_t n = 0;
        for (; n + 64 <= vectors; n += 64) row_block<I, 1, 64 / L>(x + r * K, K, w, N, n, bias, y + r * N);
        for (; n < vectors; n += L) row_block<I, 1, 1>(x + r * K, K, w, N, n, bias, y + r * N);
        if (n < wide) row_block<I, 1, 1, v8f>(x + r * K, K, w, N, n, bias, y + r * N);
    }
    if (wide == N) return;
    narrow_columns(x, rows, K, w, N, wide, bias, y);
    for (std::size_t r = rows - rows % 8; r < rows; ++r) {
        const float* xr = x + r * K;
        for (std::size_t n = wide; n < N; ++n) {
            float acc = 0.0f;
            for (std::size_t k = 0; k < K; ++k) acc += xr[k] * w[k * N + n];
            y[r * N + n] = bias ? acc + bias[n] : acc;
        }
    }
}

// out[k + i][n, n + B * lanes<V>) for i < R: each vector of d serves R rows of out. I::keep holds it in a
// register.
template <class I, int R, int B, class V = typename I::vec>
[[gnu::always_inline]] inline void outer_block(const float* a, std::size_t rows, std::size_t K, std::size_t k,
                                               const float* d, std::size_t N, std::size_t n, float* out) {
    constexpr std::size_t L = lanes<V>;
    V acc[R][B];
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < B; ++j) acc[i][j] = splat<V>(0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* dr = d + r * N + n;
        for (int j = 0; j < B; ++j) {
            V dv = load<V>(dr + L * j);
            I::keep(dv);
            for (int i = 0; i < R; ++i) acc[i][j] += splat<V>(a[r * K + k + i]) * dv;
        }
    }
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < B; ++j) store(out + (k + i) * N + n + L * j, acc[i][j]);
}

template <class I>
[[gnu::always_inline]] inline void outer_sum_body(const float* a, std::size_t rows, std::size_t K, const float* d,
                                                  std::size_t N, float* out) {
    if (N >= 8) {
        constexpr std::size_t L = lanes<typename I::vec>;
        std::size_t vectors = N - N % L;
        std::size_t wide = N - N % 8;
        // Pairs of k over four vectors at a time keep eight sums and six loads for eight multiplies; single
        // k take 64 columns at a time.
        std::size_t k = 0;
        for (; k + 2 <= K; k += 2) {
            std::size_t n = 0;
            for (; n + 4 * L <= vectors; n += 4 * L) outer_block<I, 2, 4>(a, rows, K, k, d, N, n, out);
            for (; n < vectors; n += L) outer_block<I, 2, 1>(a, rows, K, k, d, N, n, out);
            if (n < wide) outer_block<I, 2, 1, v8f>(a, rows, K, k, d, N, n, out);
        }
        for (; k < K; ++k) {
            std::size_t n = 0;
            for (; n + 64 <= vectors; n += 64) outer_block<I, 1, 64 / L>(a, rows, K, k, d, N, n, out);
            for (; n < vectors; n += L) outer_block<I, 1, 1>(a, rows, K, k, d, N, n, out);
            if (n < wide) outer_block<I, 1, 1, v8f>(a, rows, K, k, d, N, n, out);
        }
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t n = wide; n < N; ++n) {
                float acc = 0.0f;
                for (std::size_t r = 0; r < rows; ++r) acc += a[r * K + k] * d[r * N + n];
                out[k * N + n] = acc;
            }
        }
        return;
    }
    // Narrow outputs: eight consecutive k per vector.
    std::size_t k = 0;
    for (; k + 8 <= K; k += 8) {
        for (std::size_t n = 0; n < N; ++n) {
            v8f acc = splat(0.0f);
            for (std::size_t r = 0; r < rows; ++r) acc += load(a + r * K + k) * splat(d[r * N + n]);
            for (int l = 0; l < 8; ++l) out[(k + l) * N + n] = acc[l];
        }
    }
    for (; k < K; ++k) {
        for (std::size_t n = 0; n < N; ++n) {
            float acc = 0.0f;
            for (std::size_t r = 0; r < rows; ++r) acc += a[r * K + k] * d[r * N + n];
            out[k * N + n] = acc;
        }
    }
}

// Columns [n, n + B * lanes<V>), each summed over the rows in order.
template <int B, class V>
[[gnu::always_inline]] inline void column_block(const float* d, std::size_t rows, std::size_t N, std::size_t n,
                                                float* out) {
    constexpr std::size_t L = lanes<V>;
    V acc[B];
    for (int j = 0; j < B; ++j) acc[j] = splat<V>(0.0f);
    for (std::size_t r = 0; r < rows; ++r)
        for (int j = 0; j < B; ++j) acc[j] += load<V>(d + r * N + n + L * j);
    for (int j = 0; j < B; ++j) store(out + n + L * j, acc[j]);
}

// Eight vectors of columns at a time, then one, then eight columns where sixteen lanes leave them, then the
// last columns one by one.
template <class I>
[[gnu::always_inline]] inline void column_sum_body(const float* d, std::size_t rows, std::size_t N, float* out) {
    using V = typename I::vec;
    constexpr std::size_t L = lanes<V>;
    std::size_t n = 0;
    for (; n + 8 * L <= N; n += 8 * L) column_block<8, V>(d, rows, N, n, out);
    for (; n + L <= N; n += L) column_block<1, V>(d, rows, N, n, out);
    if (n + 8 <= N) {
        column_block<1, v8f>(d, rows, N, n, out);
        n += 8;
    }
    for (; n < N; ++n) {
        float acc = 0.0f;
        for (std::size_t r = 0; r < rows; ++r) acc += d[r * N + n];
        out[n] = acc;
    }
}

}  // namespace

namespace detail {
[[gnu::target("avx512f")]] void matmul_avx512(const float* x, std::size_t rows, std::size_t K, const float* w,
                                              std::size_t N, const float* bias, float* y) {
    matmul_body<simd::Avx512>(x, rows, K, w, N, bias, y);
}
[[gnu::target("avx2")]] void matmul_avx2(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N,
                                         const float* bias, float* y) {
    matmul_body<simd::Avx2>(x, rows, K, w, N, bias, y);
}
void matmul_generic(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N, const float* bias,
                    float* y) {
    matmul_body<simd::Generic>(x, rows, K, w, N, bias, y);
}
[[gnu::target("avx512f")]] void outer_sum_avx512(const float* a, std::size_t rows, std::size_t K, const float* d,
                                                 std::size_t N, float* out) {
    outer_sum_body<simd::Avx512>(a, rows, K, d, N, out);
}
[[gnu::target("avx2")]] void outer_sum_avx2(const float* a, std::size_t rows, std::size_t K, const float* d,
                                            std::size_t N, float* out) {
    outer_sum_body<simd::Avx2>(a, rows, K, d, N, out);
}
void outer_sum_generic(const float* a, std::size_t rows, std::size_t K, const float* d, std::size_t N, float* out) {
    outer_sum_body<simd::Generic>(a, rows, K, d, N, out);
}
[[gnu::target("avx512f")]] void column_sum_avx512(const float* d, std::size_t rows, std::size_t N, float* out) {
    column_sum_body<simd::Avx512>(d, rows, N, out);
}
[[gnu::target("avx2")]] void column_sum_avx2(const float* d, std::size_t rows, std::size_t N, float* out) {
    column_sum_body<simd::Avx2>(d, rows, N, out);
}
void column_sum_generic(const float* d, std::size_t rows, std::size_t N, float* out) {
    column_sum_body<simd::Generic>(d, rows, N, out);
}
}  // namespace detail

void matmul(const float* x, std::size_t rows, std::size_t K, const float* w, std::size_t N, const float* bias,
            float* y) {
    if (has_avx512f())
        detail::matmul_avx512(x, rows, K, w, N, bias, y);
    else if (has_avx2())
        detail::matmul_avx2(x, rows, K, w, N, bias, y);
    else
        detail::matmul_generic(x, rows, K, w, N, bias, y);
}

void outer_sum(const float* a, std::size_t rows, std::size_t K, const float* d, std::size_t N, float* out) {
    if (has_avx512f())
        detail::outer_sum_avx512(a, rows, K, d, N, out);
    else if (has_avx2())
        detail::outer_sum_avx2(a, rows, K, d, N, out);
    else
        detail::outer_sum_generic(a, rows, K, d, N, out);
}

void column_sum(const float* d, std::size_t rows, std::size_t N, float* out) {
    if (has_avx512f())
        detail::column_sum_avx512(d, rows, N, out);
    else if (has_avx2())
        detail::column_sum_avx2(d, rows, N, out);
    else
        detail::column_sum_generic(d, rows, N, out);
}

}  // namespace vesk::nn
