// compute_token_kl and its float32 and Schulman forms, single-sequence and batched.
#include "llm/kl.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/gil.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace kl_binding {

template <class T>
using SingleCore = Result<T> (*)(std::span<const T>, std::span<const T>);
template <class T>
using BatchedCore = Result<UninitVector<T>> (*)(std::span<const T>, std::span<const T>, std::size_t,
                                                const llm::OnCopied&);

// One sequence, read in place with the interpreter lock held; a length mismatch is RuntimeError.
template <const Decl& D, class T, SingleCore<T> Core>
Ref token_kl(const Args<D>& a) {
    auto policy = a.template array<T>(0);
    auto ref = a.template array<T>(1);
    auto policy_view = policy.view();
    auto ref_view = ref.view();
    return to_py(unwrap(Core(policy_view, ref_view)));
}

// A batch: the core routine copies both inputs block by block, summing half of the sequences from the copies
// while they are in cache. The interpreter lock is held until the last value is copied, so no other Python
// thread writes into either array under the copy, and released for the other half of the sums. Core errors
// are ValueError.
template <const Decl& D, class T, BatchedCore<T> Core>
Ref batch_token_kl(const Args<D>& a) {
    auto policy = a.template array<T>(0);
    auto ref = a.template array<T>(1);
    std::uint64_t seq_len = a.usize(2);
    auto policy_view = policy.view();
    auto ref_view = ref.view();
    auto result =
        releasing_midway([&](const llm::OnCopied& copied) { return Core(policy_view, ref_view, seq_len, copied); });
    return to_array(unwrap(std::move(result), As::Value));
}

constexpr const char* kSingle = "log_probs_policy, log_probs_ref";
constexpr const char* kBatched = "log_probs_policy, log_probs_ref, seq_len";

constexpr Decl kKl{"compute_token_kl", kSingle,
                   "Compute token-level KL divergence: sum(exp(log_p) * (log_p - log_q))."};
constexpr Decl kKlF32{"compute_token_kl_f32", kSingle,
                      "Compute token-level KL divergence (f32): sum(exp(log_p) * (log_p - log_q))."};
constexpr Decl kKlSchulman{"compute_token_kl_schulman", kSingle,
                           "Compute token-level KL divergence using Schulman (2020) estimator."};
constexpr Decl kKlSchulmanF32{"compute_token_kl_schulman_f32", kSingle,
                              "Compute token-level KL divergence using Schulman estimator (f32)."};
constexpr Decl kBatchKl{"compute_batch_token_kl", kBatched,
                        "Batched token-level KL divergence: process all sequences in a single call.\n\n"
                        "`log_probs_policy` and `log_probs_ref` are flat arrays of shape (batch * seq_len,).\n"
                        "Returns an array of shape (batch,) with per-sequence KL values."};
constexpr Decl kBatchKlSchulman{"compute_batch_token_kl_schulman", kBatched,
                                "Batched token-level KL divergence using the Schulman (2020) estimator.\n\n"
                                "`log_probs_policy` and `log_probs_ref` are flat arrays of shape (batch * seq_len,).\n"
                                "Returns an array of shape (batch,) with per-sequence KL values."};
constexpr Decl kBatchKlF32{"compute_batch_token_kl_f32", kBatched, "Batched token-level KL divergence (f32)."};
constexpr Decl kBatchKlSchulmanF32{"compute_batch_token_kl_schulman_f32", kBatched,
                                   "Batched token-level KL divergence using Schulman estimator (f32)."};

constexpr auto compute_token_kl = token_kl<kKl, double, llm::token_kl>;
constexpr auto compute_token_kl_f32 = token_kl<kKlF32, float, llm::token_kl_f32>;
constexpr auto compute_token_kl_schulman = token_kl<kKlSchulman, double, llm::token_kl_schulman>;
constexpr auto compute_token_kl_schulman_f32 = token_kl<kKlSchulmanF32, float, llm::token_kl_schulman_f32>;
constexpr auto compute_batch_token_kl = batch_token_kl<kBatchKl, double, llm::token_kl_batched>;
constexpr auto compute_batch_token_kl_schulman =
    batch_token_kl<kBatchKlSchulman, double, llm::token_kl_schulman_batched>;
constexpr auto compute_batch_token_kl_f32 = batch_token_kl<kBatchKlF32, float, llm::token_kl_batched_f32>;
constexpr auto compute_batch_token_kl_schulman_f32 =
    batch_token_kl<kBatchKlSchulmanF32, float, llm::token_kl_schulman_batched_f32>;

}  // namespace kl_binding
}  // namespace

VESK_REGISTER_FUNCTION(compute_token_kl);
VESK_REGISTER_FUNCTION(compute_token_kl_f32);
VESK_REGISTER_FUNCTION(compute_token_kl_schulman);
VESK_REGISTER_FUNCTION(compute_token_kl_schulman_f32);
VESK_REGISTER_FUNCTION(compute_batch_token_kl);
VESK_REGISTER_FUNCTION(compute_batch_token_kl_schulman);
VESK_REGISTER_FUNCTION(compute_batch_token_kl_f32);
VESK_REGISTER_FUNCTION(compute_batch_token_kl_schulman_f32);

}  // namespace vesk::py
