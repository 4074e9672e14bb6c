// Token-level KL divergence between a policy and a reference model, per sequence and batched.
#pragma once

#include <cstddef>
#include <span>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"
#include "llm/batching.hpp"

namespace vesk::llm {

// Each sum runs over the tokens in ascending order with one accumulator that starts at -0.0, in the
// element type throughout (float32 forms never widen), exp/expf from the C library, no fused or
// vectorised arithmetic. lp are the policy's log-probabilities, lr the reference's.
//   plain:    sum of exp(lp) * (lp - lr)
//   Schulman: sum of (exp(d) - d) - 1 with d = lp - lr
// Lengths that differ give ShapeMismatch "len={lp}" vs "len={lr}".
Result<double> token_kl(std::span<const double> lp, std::span<const double> lr);
Result<float> token_kl_f32(std::span<const float> lp, std::span<const float> lr);
Result<double> token_kl_schulman(std::span<const double> lp, std::span<const double> lr);
Result<float> token_kl_schulman_f32(std::span<const float> lp, std::span<const float> lr);

// The per-sequence sums above over sequence-major flat inputs: value b covers elements
// [b*seq_len, (b+1)*seq_len). Checks, in order: equal lengths, seq_len > 0, length divisible by
// seq_len. The sums read only private copies of p and r, made block by block (run_staged): half of the
// sequences are summed from each block while it is in cache, the other half after on_copied, once p and r
// are no longer read. From kParallelMinValues input values on, sequences are copied and summed on the
// pool, each within one task, so the result is the same bits on either path and for any number of threads.
Result<UninitVector<double>> token_kl_batched(std::span<const double> p, std::span<const double> r, std::size_t seq_len,
                                              const OnCopied& on_copied = {});
Result<UninitVector<float>> token_kl_batched_f32(std::span<const float> p, std::span<const float> r,
                                                 std::size_t seq_len, const OnCopied& on_copied = {});
Result<UninitVector<double>> token_kl_schulman_batched(std::span<const double> p, std::span<const double> r,
                                                       std::size_t seq_len, const OnCopied& on_copied = {});
Result<UninitVector<float>> token_kl_schulman_batched_f32(std::span<const float> p, std::span<const float> r,
                                                          std::size_t seq_len, const OnCopied& on_copied = {});

}  // namespace vesk::llm
