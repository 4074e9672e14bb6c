// compute_token_kl and its float32 and Schulman forms, single-sequence and batched.
#include "llm/kl.hpp"

#include "common/parallel_copy.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {
namespace {

template <class T>
using SingleCore = Result<T> (*)(std::span<const T>, std::span<const T>);
template <class T>
using BatchedCore = Result<UninitVector<T>> (*)(std::span<const T>, std::span<const T>, std::size_t);

// One sequence, read in place with the interpreter lock held; a length mismatch is RuntimeError.
template <class T, SingleCore<T> Core>
Ref token_kl(const Args& a) {
    auto policy = a.array<T>(0);
    auto ref = a.array<T>(1);
    auto policy_view = policy.view();
    auto ref_view = ref.view();
    return to_py(unwrap(Core(policy_view, ref_view)));
}

// A batch: both inputs are copied (by the pool's threads, while this thread keeps the lock), then the
// sums run without the lock on the copies only. Core errors are ValueError.
template <class T, BatchedCore<T> Core>
Ref batch_token_kl(const Args& a) {
    auto policy = a.array<T>(0);
    auto ref = a.array<T>(1);
    std::uint64_t seq_len = a.usize(2);
    auto policy_copy = parallel_copy_to_vector(policy.view());
    auto ref_copy = parallel_copy_to_vector(ref.view());
    auto result = without_gil([&] { return Core(policy_copy, ref_copy, seq_len); });
    if (!result.ok()) throw core_error_to_value_error(result.error());
    return to_array(std::move(result).value());
}

constexpr FnDesc kKl{nullptr, "compute_token_kl", {"log_probs_policy", "log_probs_ref"}, 2};
constexpr FnDesc kKlF32{nullptr, "compute_token_kl_f32", {"log_probs_policy", "log_probs_ref"}, 2};
constexpr FnDesc kKlSchulman{nullptr, "compute_token_kl_schulman", {"log_probs_policy", "log_probs_ref"}, 2};
constexpr FnDesc kKlSchulmanF32{nullptr, "compute_token_kl_schulman_f32", {"log_probs_policy", "log_probs_ref"}, 2};
constexpr FnDesc kBatchKl{nullptr, "compute_batch_token_kl", {"log_probs_policy", "log_probs_ref", "seq_len"}, 3};
constexpr FnDesc kBatchKlF32{nullptr, "compute_batch_token_kl_f32", {"log_probs_policy", "log_probs_ref", "seq_len"}, 3};
constexpr FnDesc kBatchKlSchulman{
    nullptr, "compute_batch_token_kl_schulman", {"log_probs_policy", "log_probs_ref", "seq_len"}, 3};
constexpr FnDesc kBatchKlSchulmanF32{
    nullptr, "compute_batch_token_kl_schulman_f32", {"log_probs_policy", "log_probs_ref", "seq_len"}, 3};

PyMethodDef kComputeTokenKl = function<token_kl<double, llm::token_kl>, kKl>(
    "compute_token_kl",
    "compute_token_kl(log_probs_policy, log_probs_ref)\n--\n\n"
    "Compute token-level KL divergence: sum(exp(log_p) * (log_p - log_q)).");

PyMethodDef kComputeTokenKlF32 = function<token_kl<float, llm::token_kl_f32>, kKlF32>(
    "compute_token_kl_f32",
    "compute_token_kl_f32(log_probs_policy, log_probs_ref)\n--\n\n"
    "Compute token-level KL divergence (f32): sum(exp(log_p) * (log_p - log_q)).");

PyMethodDef kComputeTokenKlSchulman = function<token_kl<double, llm::token_kl_schulman>, kKlSchulman>(
    "compute_token_kl_schulman",
    "compute_token_kl_schulman(log_probs_policy, log_probs_ref)\n--\n\n"
    "Compute token-level KL divergence using Schulman (2020) estimator.");

PyMethodDef kComputeTokenKlSchulmanF32 = function<token_kl<float, llm::token_kl_schulman_f32>, kKlSchulmanF32>(
    "compute_token_kl_schulman_f32",
    "compute_token_kl_schulman_f32(log_probs_policy, log_probs_ref)\n--\n\n"
    "Compute token-level KL divergence using Schulman estimator (f32).");

PyMethodDef kComputeBatchTokenKl = function<batch_token_kl<double, llm::token_kl_batched>, kBatchKl>(
    "compute_batch_token_kl",
    "compute_batch_token_kl(log_probs_policy, log_probs_ref, seq_len)\n--\n\n"
    "Batched token-level KL divergence: process all sequences in a single call.\n\n"
    "`log_probs_policy` and `log_probs_ref` are flat arrays of shape (batch * seq_len,).\n"
    "Returns an array of shape (batch,) with per-sequence KL values.");

PyMethodDef kComputeBatchTokenKlSchulman =
    function<batch_token_kl<double, llm::token_kl_schulman_batched>, kBatchKlSchulman>(
        "compute_batch_token_kl_schulman",
        "compute_batch_token_kl_schulman(log_probs_policy, log_probs_ref, seq_len)\n--\n\n"
        "Batched token-level KL divergence using the Schulman (2020) estimator.\n\n"
        "`log_probs_policy` and `log_probs_ref` are flat arrays of shape (batch * seq_len,).\n"
        "Returns an array of shape (batch,) with per-sequence KL values.");

PyMethodDef kComputeBatchTokenKlF32 = function<batch_token_kl<float, llm::token_kl_batched_f32>, kBatchKlF32>(
    "compute_batch_token_kl_f32",
    "compute_batch_token_kl_f32(log_probs_policy, log_probs_ref, seq_len)\n--\n\n"
    "Batched token-level KL divergence (f32).");

PyMethodDef kComputeBatchTokenKlSchulmanF32 =
    function<batch_token_kl<float, llm::token_kl_schulman_batched_f32>, kBatchKlSchulmanF32>(
        "compute_batch_token_kl_schulman_f32",
        "compute_batch_token_kl_schulman_f32(log_probs_policy, log_probs_ref, seq_len)\n--\n\n"
        "Batched token-level KL divergence using Schulman estimator (f32).");

}  // namespace

VESK_REGISTER_FUNCTION(kComputeTokenKl);
VESK_REGISTER_FUNCTION(kComputeTokenKlF32);
VESK_REGISTER_FUNCTION(kComputeTokenKlSchulman);
VESK_REGISTER_FUNCTION(kComputeTokenKlSchulmanF32);
VESK_REGISTER_FUNCTION(kComputeBatchTokenKl);
VESK_REGISTER_FUNCTION(kComputeBatchTokenKlSchulman);
VESK_REGISTER_FUNCTION(kComputeBatchTokenKlF32);
VESK_REGISTER_FUNCTION(kComputeBatchTokenKlSchulmanF32);

}  // namespace vesk::py
