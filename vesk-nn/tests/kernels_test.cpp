// Dense kernels against sequential loops: identical bits for every shape path, every compiled form the CPU
// runs, and results of a row that do not depend on the rows around it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/rng.hpp"
#include "nn/cpu.hpp"
#include "nn/kernels.hpp"

namespace {

using namespace vesk::nn;

std::vector<float> random_values(std::size_t n, std::uint64_t seed) {
    vesk::Rng rng(seed);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(rng.uniform_f64(-1.5, 1.5));
    return v;
}

// The sums the kernels promise, written plainly: ascending index from 0.0f.
std::vector<float> matmul_ref(const std::vector<float>& x, std::size_t rows, std::size_t K, const std::vector<float>& w,
                              std::size_t N, const float* bias) {
    std::vector<float> y(rows * N);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t n = 0; n < N; ++n) {
            float acc = 0.0f;
            for (std::size_t k = 0; k < K; ++k) acc += x[r * K + k] * w[k * N + n];
            y[r * N + n] = bias ? acc + bias[n] : acc;
        }
    return y;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

struct Shape {
    std::size_t rows, K, N;
};
// Wide blocks of eight, four and one vectors for pairs and for single rows (and k), the eight columns
// sixteen lanes leave over, narrow columns with and without full groups of eight rows, and with eight k at
// a time, one at a time, or both.
const Shape kShapes[] = {{1, 4, 64}, {3, 64, 64}, {17, 64, 2}, {9, 5, 1},  {8, 64, 43}, {33, 7, 100},
                         {2, 3, 7},  {0, 4, 64},  {16, 1, 8},  {16, 9, 7}, {5, 7, 24},  {3, 3, 136}};

// A compiled form of the three kernels.
struct Form {
    const char* name;
    decltype(&detail::matmul_generic) matmul;
    decltype(&detail::outer_sum_generic) outer_sum;
    decltype(&detail::column_sum_generic) column_sum;
};

// The forms this CPU runs.
std::vector<Form> forms() {
    std::vector<Form> f{{"generic", detail::matmul_generic, detail::outer_sum_generic, detail::column_sum_generic}};
    if (has_avx2()) f.push_back({"avx2", detail::matmul_avx2, detail::outer_sum_avx2, detail::column_sum_avx2});
    if (has_avx512f())
        f.push_back({"avx512", detail::matmul_avx512, detail::outer_sum_avx512, detail::column_sum_avx512});
    return f;
}

TEST(Kernels, MatmulMatchesSequentialSumsOnEveryPath) {
    for (const Shape& s : kShapes) {
        auto x = random_values(s.rows * s.K, 1);
        auto w = random_values(s.K * s.N, 2);
        auto b = random_values(s.N, 3);
        for (const float* bias : {static_cast<const float*>(b.data()), static_cast<const float*>(nullptr)}) {
            auto ref = matmul_ref(x, s.rows, s.K, w, s.N, bias);
            std::vector<float> y(ref.size());
            matmul(x.data(), s.rows, s.K, w.data(), s.N, bias, y.data());
            EXPECT_TRUE(same_bits(y, ref)) << s.rows << "x" << s.K << "x" << s.N;
            for (const Form& f : forms()) {
                std::vector<float> g(ref.size());
                f.matmul(x.data(), s.rows, s.K, w.data(), s.N, bias, g.data());
                EXPECT_TRUE(same_bits(g, ref)) << f.name << " " << s.rows << "x" << s.K << "x" << s.N;
            }
        }
    }
}

TEST(Kernels, ARowDoesNotDependOnTheBatch) {
    const std::size_t K = 64, N = 2;
    auto x = random_values(40 * K, 4);
    auto w = random_values(K * N, 5);
    std::vector<float> all(40 * N);
    matmul(x.data(), 40, K, w.data(), N, nullptr, all.data());
    for (std::size_t r : {0u, 7u, 8u, 39u}) {
        float one[2];
        matmul(x.data() + r * K, 1, K, w.data(), N, nullptr, one);
        EXPECT_EQ(std::memcmp(one, all.data() + r * N, sizeof one), 0) << r;
    }
}

TEST(Kernels, OuterAndColumnSumsMatchSequentialSums) {
    for (const Shape& s : kShapes) {
        auto a = random_values(s.rows * s.K, 6);
        auto d = random_values(s.rows * s.N, 7);
        std::vector<float> ref(s.K * s.N);
        for (std::size_t k = 0; k < s.K; ++k)
            for (std::size_t n = 0; n < s.N; ++n) {
                float acc = 0.0f;
                for (std::size_t r = 0; r < s.rows; ++r) acc += a[r * s.K + k] * d[r * s.N + n];
                ref[k * s.N + n] = acc;
            }
        std::vector<float> out(ref.size(), 9.0f);
        outer_sum(a.data(), s.rows, s.K, d.data(), s.N, out.data());
        EXPECT_TRUE(same_bits(out, ref)) << s.rows << "x" << s.K << "x" << s.N;

        std::vector<float> col(s.N), col_ref(s.N, 0.0f);
        for (std::size_t r = 0; r < s.rows; ++r)
            for (std::size_t n = 0; n < s.N; ++n) col_ref[n] += d[r * s.N + n];
        column_sum(d.data(), s.rows, s.N, col.data());
        EXPECT_TRUE(same_bits(col, col_ref)) << s.rows << "x" << s.N;

        for (const Form& f : forms()) {
            std::vector<float> form_out(ref.size(), 9.0f), form_col(s.N);
            f.outer_sum(a.data(), s.rows, s.K, d.data(), s.N, form_out.data());
            f.column_sum(d.data(), s.rows, s.N, form_col.data());
            EXPECT_TRUE(same_bits(form_out, ref)) << f.name << " " << s.rows << "x" << s.K << "x" << s.N;
            EXPECT_TRUE(same_bits(form_col, col_ref)) << f.name << " " << s.rows << "x" << s.N;
        }
    }
}

}  // namespace
