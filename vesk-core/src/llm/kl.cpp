// Token-level KL sums: one sequential loop per sequence; batches are split across sequences only.
#include "llm/kl.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "llm/batching.hpp"
#include "llm/staged_input.hpp"

namespace vesk::llm {
namespace {

// With p a log-probability, exp(p) weights the log-ratio: p = 0 and r = -1 give 1 * 1 = 1.
struct Plain {
    // std::exp on float resolves to expf: float32 arithmetic end to end.
    template <class T>
    static T term(T p, T r) {
        return std::exp(p) * (p - r);
    }
};

struct Schulman {
    template <class T>
    static T term(T p, T r) {
        const T d = p - r;
        // The grouping (exp(d) - d) - 1 is kept as written, since regrouping can change the last
        // bit; d = 0 gives exactly 0, and d = 1 gives about 0.718.
        return (std::exp(d) - d) - T(1);
    }
};

template <class Est, class T>
T sequence_sum(const T* p, const T* r, std::size_t n) {
    // An empty sequence, possible only through the single-sequence forms, sums to -0.0.
    T acc = T(-0.0);
    // Strictly one addition after another in token order, so the result does not depend on how a
    // compiler or the pool could split the loop.
    for (std::size_t i = 0; i < n; ++i) acc = acc + Est::term(p[i], r[i]);
    return acc;
}

// The policy's length comes first, the reference's second, the same order as in the error messages
// documented for these functions.
CoreError length_mismatch(std::size_t np, std::size_t nr) {
    return CoreError::shape_mismatch("len=" + std::to_string(np), "len=" + std::to_string(nr));
}

template <class Est, class T>
Result<T> single(std::span<const T> lp, std::span<const T> lr) {
    // Equal lengths are the only check, so two empty spans are accepted and give -0.0.
    if (lp.size() != lr.size()) return length_mismatch(lp.size(), lr.size());
    return sequence_sum<Est>(lp.data(), lr.data(), lp.size());
}

template <class Est, class T>
Result<UninitVector<T>> batched(std::span<const T> p, std::span<const T> r, std::size_t seq_len,
                                const OnCopied& on_copied) {
    const std::size_t n = p.size();
    if (n != r.size()) return length_mismatch(n, r.size());
    // seq_len is checked before the modulo below, which would otherwise divide by zero; equal
    // lengths are already known here.
    if (seq_len == 0) return CoreError::shape_mismatch("seq_len > 0", "0");
    if (n % seq_len != 0) {
        return CoreError::shape_mismatch("len divisible by " + std::to_string(seq_len), "len=" + std::to_string(n));
    }
    const std::size_t batch = n / seq_len;
    // Each input gets its own copy; every read in the sums below goes through these copies.
    StagedInput<T> p_copy(p), r_copy(r);
    UninitVector<T> out(batch);
    // Both inputs share one scratch block: p's values first, r's right after count values, which
    // is why run_staged is given 2 * sizeof(T) per value. For 3 sequences of length 4, count is
    // 12, p fills scratch[0, 12) and r fills [12, 24).
    auto stage = [&](std::size_t first, std::size_t last, std::byte* scratch) {
        const std::size_t lo = first * seq_len, count = (last - first) * seq_len;
        T* ps = reinterpret_cast<T*>(scratch);
        return std::pair{p_copy.stage(lo, count, ps), r_copy.stage(lo, count, ps + count)};
    };
    auto stage_for_later = [&](std::size_t first, std::size_t last) {
        p_copy.stage_for_later(first * seq_len, (last - first) * seq_len);
        r_copy.stage_for_later(first * seq_len, (last - first) * seq_len);
    };
    // For sequences staged for later, the pointers come from the copies at the sequence's value
    // offset instead of from scratch.
    auto staged = [&](std::size_t first, std::size_t) {
        return std::pair{p_copy.staged(first * seq_len), r_copy.staged(first * seq_len)};
    };
    // values point at sequence first of the block, so offsets are relative, (b - first) * seq_len,
    // while out is indexed by the absolute b; each sequence is summed by one call and never split.
    auto sum = [&](std::size_t first, std::size_t last, std::pair<const T*, const T*> values) {
        for (std::size_t b = first; b < last; ++b) {
            const std::size_t at = (b - first) * seq_len;
            out[b] = sequence_sum<Est>(values.first + at, values.second + at, seq_len);
        }
    };
    // The threshold counts the values of one input, not of both: 64 sequences of 64 tokens make n
    // = 4096 and run on the pool.
    run_staged<2 * sizeof(T)>(batch, seq_len, n >= kParallelMinValues, on_copied, stage, stage_for_later, staged, sum);
    return out;
}

}  // namespace

// Each public form only picks the estimator and the element type; the f32 forms instantiate the
// templates with float, so no step widens to double.
Result<double> token_kl(std::span<const double> lp, std::span<const double> lr) { return single<Plain>(lp, lr); }
Result<float> token_kl_f32(std::span<const float> lp, std::span<const float> lr) { return single<Plain>(lp, lr); }
Result<double> token_kl_schulman(std::span<const double> lp, std::span<const double> lr) {
    return single<Schulman>(lp, lr);
}
Result<float> token_kl_schulman_f32(std::span<const float> lp, std::span<const float> lr) {
    return single<Schulman>(lp, lr);
}

Result<UninitVector<double>> token_kl_batched(std::span<const double> p, std::span<const double> r, std::size_t seq_len,
                                              const OnCopied& on_copied) {
    return batched<Plain>(p, r, seq_len, on_copied);
}
Result<UninitVector<float>> token_kl_batched_f32(std::span<const float> p, std::span<const float> r,
                                                 std::size_t seq_len, const OnCopied& on_copied) {
    return batched<Plain>(p, r, seq_len, on_copied);
}
Result<UninitVector<double>> token_kl_schulman_batched(std::span<const double> p, std::span<const double> r,
                                                       std::size_t seq_len, const OnCopied& on_copied) {
    return batched<Schulman>(p, r, seq_len, on_copied);
}
Result<UninitVector<float>> token_kl_schulman_batched_f32(std::span<const float> p, std::span<const float> r,
                                                          std::size_t seq_len, const OnCopied& on_copied) {
    return batched<Schulman>(p, r, seq_len, on_copied);
}

}  // namespace vesk::llm
