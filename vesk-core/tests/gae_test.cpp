// GAE: hand-computed values, a plain reference loop, batched == single per environment bit for bit,
// float32 arithmetic, and results independent of how the pool splits the environments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "common/pool.hpp"
#include "training/gae.hpp"

namespace {

using vesk::training::gae_batched;
using vesk::training::gae_batched_f32;
using vesk::training::gae_single_env;

// The recurrence written plainly, forwards over arrays: the reference the routines must match to the bit.
template <class T>
void reference_gae(const std::vector<T>& r, const std::vector<T>& v, const std::vector<T>& d, T last, T gamma, T lam,
                   std::vector<T>& adv, std::vector<T>& ret) {
    // The index i runs forwards while t runs from n-1 down to 0, because each advantage depends on
    // the one after it. The exact grouping of every product and sum is part of the contract: the
    // routines must reproduce these roundings bit for bit.
    const std::size_t n = r.size();
    adv.assign(n, T(0));
    ret.assign(n, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t t = n - 1 - i;
        // A fractional done scales both the bootstrap and the carried advantage. For example, 0.5
        // gives mask 0.5.
        const T mask = T(1) - d[t];
        const T next_value = t + 1 == n ? last : v[t + 1];
        const T delta = ((gamma * next_value) * mask + r[t]) - v[t];
        // The last step has no carried advantage, so its advantage is delta alone; every earlier
        // step adds the discounted, masked advantage of t+1.
        adv[t] = t + 1 == n ? delta : adv[t + 1] * ((gamma * lam) * mask) + delta;
    }
    // Returns are formed in a second pass, once every advantage is final.
    for (std::size_t t = 0; t < n; ++t) ret[t] = adv[t] + v[t];
}

template <class T>
std::vector<T> random_values(std::size_t n, unsigned seed, double lo, double hi) {
    // Values are drawn as doubles and then narrowed to T. A float and a double call with the same
    // seed therefore start from the same draws.
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T> out(n);
    for (auto& x : out) x = static_cast<T>(dist(gen));
    return out;
}

// Dones of 0 and 1 mostly, with some fractional values.
template <class T>
std::vector<T> random_dones(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::vector<T> out(n);
    for (auto& x : out) {
        // k runs over 0..19: done is 1, 0.5 or 0.25 for one value each, so about 1 in 20 per
        // value, and 0 for the other 17.
        const auto k = gen() % 20;
        x = k == 0 ? T(1) : k == 1 ? T(0.5) : k == 2 ? T(0.25) : T(0);
    }
    return out;
}

// Env-major trajectories of n_envs * n_steps steps (plus `surplus` unread ones) and one bootstrap per env.
template <class T>
struct Inputs {
    std::vector<T> r, v, d, last;
};

template <class T>
Inputs<T> random_inputs(std::size_t n_envs, std::size_t n_steps, std::size_t surplus, unsigned seed) {
    // Only r, v and d carry the surplus; last has exactly one bootstrap per environment. Seeds
    // seed..seed+3 give each array its own stream.
    const std::size_t n = n_envs * n_steps + surplus;
    return {random_values<T>(n, seed, -1, 1), random_values<T>(n, seed + 1, -2, 2), random_dones<T>(n, seed + 2),
            random_values<T>(n_envs, seed + 3, -2, 2)};
}

template <class V>
std::vector<typename V::value_type> as_std(const V& v) {
    // Copies a span or vector result into a std::vector, so EXPECT_EQ compares element by element.
    return {v.begin(), v.end()};
}

TEST(Gae, HandComputedValues) {
    struct Case {
        const char* what;
        std::vector<double> r, v, d;
        double last, gamma, lam;
        std::vector<double> adv;
    };
    const Case cases[] = {
        // delta = 0.5*4*1 + 1 - 0.5 = 2.5
        {"one step", {1}, {0.5}, {0}, 4, 0.5, 0.5, {2.5}},
        {"one step, done", {1}, {0.5}, {1}, 4, 0.5, 0.5, {0.5}},
        // t=1: 0.5*4 + 1 - 2 = 1; t=0: delta = 0.5*2 + 1 - 0 = 2, A = 1*0.25 + 2
        {"two steps", {1, 1}, {0, 2}, {0, 0}, 4, 0.5, 0.5, {2.25, 1}},
        // done 0.5 halves the bootstrap (1 -> 0.5) and the carried advantage (0.25 -> 0.125)
        {"half done", {1, 1}, {0, 2}, {0.5, 0}, 4, 0.5, 0.5, {1.625, 1}},
        // done 1 at t=0: A = r - V whatever follows
        {"done cuts", {3, 1}, {1, 2}, {1, 0}, 4, 0.5, 0.5, {2, 1}},
        // lam = 0: A = delta
        {"lam 0", {1, 2, 3}, {1, 1, 1}, {0, 0, 0}, 2, 0.5, 0, {0.5, 1.5, 3}},
        // gamma = lam = 1, no dones: A_t = r_t + ... + r_{T-1} + B - V_t
        {"undiscounted", {1, 2, 3}, {4, 5, 6}, {0, 0, 0}, 10, 1, 1, {12, 10, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = gae_single_env(c.r, c.v, c.d, c.last, c.gamma, c.lam);
        EXPECT_EQ(as_std(out.advantages), c.adv);
        for (std::size_t t = 0; t < c.r.size(); ++t) EXPECT_EQ(out.returns[t], c.adv[t] + c.v[t]);
        // With done 1 at t=0 the mask removes the bootstrap and the carry, so A = r - V and the
        // return equals r exactly. In "done cuts", A = 3 - 1 = 2 and the return is 3.
        if (c.d[0] == 1) {
            EXPECT_EQ(out.returns[0], c.r[0]);
        }
    }
}

TEST(Gae, SingleMatchesReferenceAndIgnoresSurplus) {
    const std::size_t n = 1000;
    auto r = random_values<double>(n, 1, -1, 1);
    auto v = random_values<double>(n + 5, 2, -3, 3);
    auto d = random_dones<double>(n + 9, 3);
    std::vector<double> adv, ret;
    // v and d are longer than r; the reference gets only their first n entries, and the routine
    // must read no more than that.
    reference_gae<double>(r, {v.begin(), v.begin() + n}, {d.begin(), d.begin() + n}, 0.7, 0.99, 0.95, adv, ret);
    auto out = gae_single_env(r, v, d, 0.7, 0.99, 0.95);
    EXPECT_EQ(as_std(out.advantages), adv);
    EXPECT_EQ(as_std(out.returns), ret);

    // The step count comes from the rewards: empty rewards give empty output even though v is not
    // empty.
    auto empty = gae_single_env({}, v, {}, 1.0, 0.99, 0.95);
    EXPECT_TRUE(empty.advantages.empty());
    EXPECT_TRUE(empty.returns.empty());
}

// Batched output of environment e equals the single routine on e's slice, bit for bit.
void expect_env_equals_single(const Inputs<double>& in, std::size_t n_steps, double gamma, double lam,
                              const vesk::training::GaeResult<double>& out, std::size_t e) {
    // In the env-major layout, environment e owns indices [e*n_steps, (e+1)*n_steps) and bootstrap
    // last[e].
    const std::size_t off = e * n_steps;
    auto one = gae_single_env(std::span(in.r).subspan(off, n_steps), std::span(in.v).subspan(off, n_steps),
                              std::span(in.d).subspan(off, n_steps), in.last[e], gamma, lam);
    EXPECT_TRUE(std::equal(one.advantages.begin(), one.advantages.end(), out.advantages.begin() + off)) << "env " << e;
    EXPECT_TRUE(std::equal(one.returns.begin(), one.returns.end(), out.returns.begin() + off)) << "env " << e;
}

void expect_batched_equals_single(std::size_t n_envs, std::size_t n_steps, std::size_t surplus) {
    const auto in = random_inputs<double>(n_envs, n_steps, surplus, 10);
    auto out = gae_batched(in.r, in.v, in.d, in.last, n_steps, 0.99, 0.9);
    // Output is sized n_envs * n_steps, not the input length, so surplus inputs do not lengthen
    // it.
    ASSERT_EQ(out.advantages.size(), n_envs * n_steps);
    ASSERT_EQ(out.returns.size(), n_envs * n_steps);
    for (std::size_t e = 0; e < n_envs; ++e) expect_env_equals_single(in, n_steps, 0.99, 0.9, out, e);
}

TEST(Gae, BatchedEqualsSinglePerEnv) {
    expect_batched_equals_single(1, 300, 0);
    expect_batched_equals_single(7, 50, 13);  // surplus elements are ignored
    // One step per environment: each advantage is just delta computed from that environment's
    // bootstrap.
    expect_batched_equals_single(3, 1, 0);
}

TEST(Gae, BatchedWithNoWorkReturnsEmpty) {
    const std::vector<double> some = {1, 2, 3};
    struct Case {
        std::vector<double> last;
        std::uint64_t n_steps;
    };
    // The environment count here is the size of last: no environments, zero steps, or both all
    // mean no work.
    const Case cases[] = {{{}, 3}, {{1.0}, 0}, {{}, 0}};
    for (const Case& c : cases) {
        auto out = gae_batched(some, some, some, c.last, c.n_steps, 0.9, 0.9);
        EXPECT_TRUE(out.advantages.empty());
        EXPECT_TRUE(out.returns.empty());
        // No input is read: empty inputs are fine too.
        auto f = gae_batched_f32({}, {}, {}, std::vector<float>(c.last.begin(), c.last.end()), c.n_steps, 0.9f, 0.9f);
        EXPECT_TRUE(f.advantages.empty());
    }
}

// Every operation in float32: equal to the float reference loop, and not the float64 results narrowed.
TEST(Gae, Float32ComputesInFloat32) {
    const std::size_t n_envs = 4, n_steps = 500;
    const auto [r, v, d, last] = random_inputs<float>(n_envs, n_steps, 0, 20);
    const float gamma = 0.99f, lam = 0.95f;
    auto out = gae_batched_f32(r, v, d, last, n_steps, gamma, lam);

    auto widen = [](const std::vector<float>& x) { return std::vector<double>(x.begin(), x.end()); };
    // The same float inputs widened exactly to double. Narrowing the double results must differ
    // somewhere from the float run, which shows the f32 routine does not compute in double.
    auto out64 = gae_batched(widen(r), widen(v), widen(d), widen(last), n_steps, gamma, lam);
    std::size_t differs = 0;
    for (std::size_t e = 0; e < n_envs; ++e) {
        const std::size_t off = e * n_steps;
        std::vector<float> adv, ret;
        // Reference runs in float on each environment's slice; ASSERT stops at the first
        // environment that mismatches.
        reference_gae<float>({r.begin() + off, r.begin() + off + n_steps}, {v.begin() + off, v.begin() + off + n_steps},
                             {d.begin() + off, d.begin() + off + n_steps}, last[e], gamma, lam, adv, ret);
        ASSERT_TRUE(std::equal(adv.begin(), adv.end(), out.advantages.begin() + off)) << "env " << e;
        ASSERT_TRUE(std::equal(ret.begin(), ret.end(), out.returns.begin() + off)) << "env " << e;
        for (std::size_t t = 0; t < n_steps; ++t) {
            differs += static_cast<float>(out64.advantages[off + t]) != out.advantages[off + t];
        }
    }
    EXPECT_GT(differs, 0u);
}

// Many environments, enough to run on the pool: the same bits with one worker, a few, or all.
TEST(Gae, ResultsDoNotDependOnThePoolSplit) {
    const vesk::pool::ShareAlways share;  // the pool splits the work whatever it has learnt
    // 301 * 997 steps per routine, far more than one task. Both precisions run from the same seed,
    // so their inputs come from the same draws.
    const std::size_t n_envs = 301, n_steps = 997;
    const auto in = random_inputs<double>(n_envs, n_steps, 0, 30);
    const auto in32 = random_inputs<float>(n_envs, n_steps, 0, 30);
    auto run = [&] {
        return std::pair(gae_batched(in.r, in.v, in.d, in.last, n_steps, 0.99, 0.95),
                         gae_batched_f32(in32.r, in32.v, in32.d, in32.last, n_steps, 0.99f, 0.95f));
    };
    decltype(run()) base;
    // The one-thread arena gives the baseline; 2, 3 and 8 threads must then reproduce it exactly.
    tbb::task_arena one(1);
    one.execute([&] { base = run(); });
    for (int threads : {2, 3, 8}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            auto [out, out32] = run();
            EXPECT_EQ(out.advantages, base.first.advantages) << threads << " threads";
            EXPECT_EQ(out.returns, base.first.returns) << threads << " threads";
            EXPECT_EQ(out32.advantages, base.second.advantages) << threads << " threads";
            EXPECT_EQ(out32.returns, base.second.returns) << threads << " threads";
        });
    }
    // First, middle and last environment are checked against the single routine, which ties the
    // pooled result to the sequential definition.
    for (std::size_t e : {std::size_t{0}, std::size_t{150}, n_envs - 1}) {
        expect_env_equals_single(in, n_steps, 0.99, 0.95, base.first, e);
    }
}

TEST(Gae, LengthChecks) {
    using vesk::training::gae_check_batched_lengths;
    using vesk::training::gae_check_single_lengths;
    EXPECT_TRUE(gae_check_single_lengths(3, 3, 5).ok());
    EXPECT_EQ(gae_check_single_lengths(3, 2, 3).error().display(),
              "Shape mismatch: expected values.len()>=3, got values.len()=2");
    EXPECT_EQ(gae_check_single_lengths(3, 3, 0).error().display(),
              "Shape mismatch: expected dones.len()>=3, got dones.len()=0");

    // values may be longer than needed (13 against 12), and the result is the needed length n_envs
    // * n_steps.
    EXPECT_EQ(gae_check_batched_lengths(12, 13, 12, 3, 4).value(), 12u);
    EXPECT_EQ(gae_check_batched_lengths(0, 0, 0, 0, 4).value(), 0u);
    EXPECT_EQ(gae_check_batched_lengths(12, 11, 12, 3, 4).error().display(),
              "Shape mismatch: expected values.len()>=12, got values.len()=11");
    // 4 * 2^62 = 2^64 wraps in uint64. The overflow is reported before any length comparison, even
    // though every length here is too short.
    EXPECT_EQ(gae_check_batched_lengths(1, 1, 1, 4, std::uint64_t{1} << 62).error().display(),
              "Buffer error: n_envs 4 * n_steps 4611686018427387904 overflows");
}

}  // namespace
