// Token-level KL sums against values computed independently (Python with the C library's exp/expf),
// and the batched forms against the per-sequence ones, bit for bit, on both paths and any pool size.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "llm/kl.hpp"

namespace {

using vesk::llm::token_kl;
using vesk::llm::token_kl_batched;
using vesk::llm::token_kl_batched_f32;
using vesk::llm::token_kl_f32;
using vesk::llm::token_kl_schulman;
using vesk::llm::token_kl_schulman_batched;
using vesk::llm::token_kl_schulman_batched_f32;
using vesk::llm::token_kl_schulman_f32;

// Signature shared by the four single-sequence sums, so one helper can drive the float64 and
// float32, plain and Schulman forms alike.
template <class T>
using Single = vesk::Result<T> (*)(std::span<const T>, std::span<const T>);
// Signature of the batched forms: flat policy and reference spans, a sequence length, and a
// callback run once the inputs have been copied.
template <class T>
using Batched = vesk::Result<vesk::UninitVector<T>> (*)(std::span<const T>, std::span<const T>, std::size_t,
                                                        const vesk::llm::OnCopied&);

// Returns the raw bit pattern, so comparisons demand exact equality and tell -0.0 from +0.0;
// 8-byte types map to uint64_t and anything else to uint32_t.
template <class T>
auto bits(T v) {
    if constexpr (sizeof(T) == 8)
        return std::bit_cast<std::uint64_t>(v);
    else
        return std::bit_cast<std::uint32_t>(v);
}

// Shared fixtures of equal length, used in both precisions and, for the Schulman sum, in swapped
// order by the known-answer tests.
const std::vector<double> kLp = {-0.1, -2.5, -0.003, -7.25, -1.0, -0.6931471805599453, -3.3, -12.0, -0.25};
const std::vector<double> kLr = {-0.2, -2.0, -0.5, -7.0, -1.5, -0.1, -4.0, -11.0, -0.25};

// Converts element by element, rounding each double to the nearest float, so the float32 tests see
// the same inputs rounded once.
std::vector<float> narrow(const std::vector<double>& v) { return {v.begin(), v.end()}; }

TEST(TokenKl, KnownAnswersFloat64) {
    struct Case {
        const char* name;
        Single<double> fn;
        std::vector<double> lp, lr;
        double want;
    };
    // Each expected value is a hexadecimal float, so the literal names the exact bits; swapping
    // the arguments changes the Schulman sum, which shows the two inputs are not treated alike.
    const Case cases[] = {
        {"plain", token_kl, kLp, kLr, 0x1.d4f1aac05623fp-2},
        {"schulman", token_kl_schulman, kLp, kLr, 0x1.436c471fa889dp+0},
        {"schulman swapped", token_kl_schulman, kLr, kLp, 0x1.87e69b71d7620p+0},
        {"plain one token", token_kl, {0.0}, {-1.0}, 1.0},
        {"schulman one token", token_kl_schulman, {0.0}, {-1.0}, 0x1.6fc2a2c515da4p-1},
        {"schulman one token swapped", token_kl_schulman, {-1.0}, {0.0}, 0x1.78b56362cef38p-2},
    };
    for (const Case& c : cases) {
        auto got = c.fn(c.lp, c.lr);
        ASSERT_TRUE(got.ok()) << c.name;
        // value() is read only after ASSERT_TRUE has stopped the test on an error result.
        EXPECT_EQ(bits(got.value()), bits(c.want)) << c.name << ": " << got.value();
    }
}

// The float32 sums differ from a float64 computation rounded at the end (0x1.d4f1acp-2 and
// 0x1.436c48p+0), so these also show that nothing is widened.
TEST(TokenKl, KnownAnswersFloat32) {
    auto plain = token_kl_f32(narrow(kLp), narrow(kLr));
    auto schulman = token_kl_schulman_f32(narrow(kLp), narrow(kLr));
    ASSERT_TRUE(plain.ok() && schulman.ok());
    EXPECT_EQ(bits(plain.value()), bits(0x1.d4f1bp-2f));
    EXPECT_EQ(bits(schulman.value()), bits(0x1.436c44p+0f));
}

// Runs the sign and non-finite checks for one precision; plain and Schulman share the zero cases,
// while a -infinity policy log-probability separates them: NaN for the plain sum, +infinity for
// the Schulman one.
template <class T>
void check_signs_and_non_finite(Single<T> plain, Single<T> schulman) {
    const std::vector<T> empty;
    for (Single<T> fn : {plain, schulman}) {
        auto e = fn(empty, empty);
        ASSERT_TRUE(e.ok());
        // bits() is needed here because -0.0 == +0.0 holds under ==.
        EXPECT_EQ(bits(e.value()), bits(T(-0.0))) << "empty input sums to -0.0";
        const std::vector<T> same = {T(-0.5), T(-3), T(0), T(-20)};
        auto s = fn(same, same);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(bits(s.value()), bits(T(0.0))) << "identical inputs sum to +0.0";
    }
    // Only the second token differs, with the policy at -infinity, so the finite first token
    // cannot mask the non-finite result.
    const std::vector<T> lp = {T(-1), -std::numeric_limits<T>::infinity()};
    const std::vector<T> lr = {T(-1), T(-2)};
    EXPECT_TRUE(std::isnan(plain(lp, lr).value()));
    EXPECT_EQ(schulman(lp, lr).value(), std::numeric_limits<T>::infinity());
}

TEST(TokenKl, SignOfZeroAndNonFiniteInputs) {
    check_signs_and_non_finite<double>(token_kl, token_kl_schulman);
    check_signs_and_non_finite<float>(token_kl_f32, token_kl_schulman_f32);
}

// The first argument's length is reported as the expected one and the second's as the one got, in
// both precisions.
TEST(TokenKl, LengthMismatchNamesPolicyLengthFirst) {
    const std::vector<double> five(5, -1.0), four(4, -1.0);
    auto r = token_kl(five, four);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Shape mismatch: expected len=5, got len=4");
    auto f = token_kl_schulman_f32(narrow({-1, -1, -1}), narrow({-1, -1}));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().display(), "Shape mismatch: expected len=3, got len=2");
}

TEST(BatchedTokenKl, ShapeChecksInOrder) {
    struct Case {
        std::size_t np, nr, seq_len;
        const char* want;  // nullptr: succeeds
    };
    // The checks run in the order listed: a length mismatch is reported even when seq_len is 0,
    // and seq_len 0 is reported before divisibility. Empty inputs with any positive seq_len give
    // zero sequences, but 4 tokens with seq_len 8 are rejected rather than rounded down to none.
    const Case cases[] = {
        {6, 4, 0, "Shape mismatch: expected len=6, got len=4"},
        {0, 0, 0, "Shape mismatch: expected seq_len > 0, got 0"},
        {6, 6, 4, "Shape mismatch: expected len divisible by 4, got len=6"},
        {4, 4, 8, "Shape mismatch: expected len divisible by 8, got len=4"},
        {0, 0, 1, nullptr},
        {0, 0, 5, nullptr},
    };
    for (const Case& c : cases) {
        // The double Schulman form and the float plain form get the same shapes, so both
        // precisions and both kinds of sum must report the same messages.
        const std::vector<double> p(c.np, -1.0), r(c.nr, -2.0);
        auto got = token_kl_schulman_batched(p, r, c.seq_len);
        const std::vector<float> pf(c.np, -1.0f), rf(c.nr, -2.0f);
        auto got_f = token_kl_batched_f32(pf, rf, c.seq_len);
        if (c.want == nullptr) {
            ASSERT_TRUE(got.ok() && got_f.ok());
            EXPECT_TRUE(got.value().empty());
            EXPECT_TRUE(got_f.value().empty());
        } else {
            ASSERT_FALSE(got.ok());
            ASSERT_FALSE(got_f.ok());
            EXPECT_EQ(got.error().display(), c.want);
            EXPECT_EQ(got_f.error().display(), c.want);
        }
    }
}

// Fills n values drawn between -9 and 0 from a seeded Rng, so every run sees the same data.
template <class T>
std::vector<T> random_log_probs(std::size_t n, std::uint64_t seed) {
    vesk::Rng rng(seed);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(rng.uniform_f64(-9.0, 0.0));
    return v;
}

// Every batched value must be the single-sequence sum of its slice, bit for bit.
template <class T>
void expect_matches_single(Single<T> single, Batched<T> batched, std::size_t n, std::size_t seq_len) {
    // The seeds depend on n, so each shape gets its own data, and p and r differ from each other.
    const auto p = random_log_probs<T>(n, 11 + n);
    const auto r = random_log_probs<T>(n, 12 + n);
    // The callback is empty, since only the results are compared here.
    auto got = batched(p, r, seq_len, {});
    ASSERT_TRUE(got.ok());
    // n is a multiple of seq_len in every shape used, so n / seq_len is the number of sequences.
    ASSERT_EQ(got.value().size(), n / seq_len);
    for (std::size_t b = 0; b < n / seq_len; ++b) {
        // Sequence b covers tokens [b * seq_len, (b + 1) * seq_len) of both inputs.
        const std::span<const T> ps(p.data() + b * seq_len, seq_len), rs(r.data() + b * seq_len, seq_len);
        ASSERT_EQ(bits(got.value()[b]), bits(single(ps, rs).value()))
            << "n=" << n << " seq_len=" << seq_len << " b=" << b;
    }
}

template <class T>
void expect_all_sizes_match(Single<T> single, Batched<T> batched) {
    // (n, seq_len): one sequence, the largest sequential input, the smallest parallel one, many short
    // sequences and a few long ones; sequences longer than a staged block, a last block of fewer
    // sequences than the others, and runs of blocks that do not divide the batch.
    const std::pair<std::size_t, std::size_t> shapes[] = {
        {7, 7},     {4095, 4095},      {4095, 5},        {4096, 4096},        {4096, 1},
        {4096, 16}, {3 * 5 * 1021, 3}, {8 * 9000, 9000}, {1051 * 1000, 1000}, {2049 * 1023, 2049},
    };
    // For example, 3 * 5 * 1021 tokens with seq_len 3 make 5105 sequences, and 2049 * 1023 tokens
    // with seq_len 2049 make 1023.
    for (auto [n, seq_len] : shapes) expect_matches_single(single, batched, n, seq_len);
}

TEST(BatchedTokenKl, EqualsSingleSequenceSumsOnBothPaths) {
    expect_all_sizes_match<double>(token_kl, token_kl_batched);
    expect_all_sizes_match<double>(token_kl_schulman, token_kl_schulman_batched);
    expect_all_sizes_match<float>(token_kl_f32, token_kl_batched_f32);
    expect_all_sizes_match<float>(token_kl_schulman_f32, token_kl_schulman_batched_f32);
}

// The callback comes once, on the calling thread, after the last read of the inputs: inputs overwritten
// from then on leave every sum as it was.
TEST(BatchedTokenKl, InputsAreNotReadAfterTheCopyCallback) {
    // With seq_len 1000, these sizes give 4, 64 and 2000 sequences.
    for (std::size_t n : {std::size_t{4000}, std::size_t{64 * 1000}, std::size_t{2000 * 1000}}) {
        auto p = random_log_probs<double>(n, 21), r = random_log_probs<double>(n, 22);
        // The reference result comes from a call whose inputs stay untouched.
        const auto want = token_kl_batched(p, r, 1000).value();
        int calls = 0;
        const auto caller = std::this_thread::get_id();
        auto got = token_kl_batched(p, r, 1000, [&] {
            ++calls;
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // After this, any read of p would carry NaN into a sum and any read of r would see
            // zeros, so an equal result shows that no read came later.
            std::fill(p.begin(), p.end(), std::numeric_limits<double>::quiet_NaN());
            std::fill(r.begin(), r.end(), 0.0);
        });
        EXPECT_EQ(calls, 1) << n;
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value(), want) << n;
    }
}

// The same 64 sequences of 1000 tokens are summed under arenas of 1, 2, 3 and 8 threads and by
// four threads at once; every result must equal the first one exactly.
TEST(BatchedTokenKl, SameBitsForAnyPoolSizeAndConcurrentCallers) {
    const vesk::pool::ShareAlways share;  // the pool splits the work whatever it has learnt
    const std::size_t n = 64 * 1000, seq_len = 1000;
    const auto p = random_log_probs<float>(n, 5), r = random_log_probs<float>(n, 6);
    const auto want = token_kl_schulman_batched_f32(p, r, seq_len).value();
    for (int threads : {1, 2, 3, 8}) {
        // Each arena limits the pool to that many threads while the call runs inside execute.
        tbb::task_arena arena(threads);
        arena.execute([&] { EXPECT_EQ(token_kl_schulman_batched_f32(p, r, seq_len).value(), want) << threads; });
    }
    std::vector<std::thread> callers;
    std::vector<vesk::UninitVector<float>> results(4);
    // Each thread writes only its own slot of results, and the vector is sized before the threads
    // start, so it never reallocates under them.
    for (std::size_t t = 0; t < results.size(); ++t) {
        callers.emplace_back([&, t] { results[t] = token_kl_schulman_batched_f32(p, r, seq_len).value(); });
    }
    for (auto& c : callers) c.join();
    for (const auto& got : results) EXPECT_EQ(got, want);
}

}  // namespace
