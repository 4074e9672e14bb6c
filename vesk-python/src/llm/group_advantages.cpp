// compute_group_advantages and compute_batch_group_advantages.
#include "llm/group_advantages.hpp"

#include "common/parallel_copy.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {
namespace {

// One group, read in place with the interpreter lock held.
constexpr FnDesc kGroup{nullptr, "compute_group_advantages", {"rewards"}, 1};
Ref compute_group_advantages(const Args& a) {
    auto rewards = a.array<double>(0);
    return to_array(llm::group_advantages(rewards.view()));
}

// Many groups: the rewards are copied (by the pool's threads, while this thread keeps the lock), then the
// groups are computed without the lock on the copy. Core errors are ValueError.
constexpr FnDesc kBatchGroup{nullptr, "compute_batch_group_advantages", {"rewards", "group_size"}, 2};
Ref compute_batch_group_advantages(const Args& a) {
    auto rewards = a.array<double>(0);
    std::uint64_t group_size = a.usize(1);
    auto copy = parallel_copy_to_vector(rewards.view());
    auto result = without_gil([&] { return llm::group_advantages_batched(copy, group_size); });
    if (!result.ok()) throw core_error_to_value_error(result.error());
    return to_array(std::move(result).value());
}

PyMethodDef kComputeGroupAdvantages = function<compute_group_advantages, kGroup>(
    "compute_group_advantages",
    "compute_group_advantages(rewards)\n--\n\n"
    "Compute GRPO group advantages: (reward - mean) / std.\n"
    "Returns zeros if std < 1e-8.");

PyMethodDef kComputeBatchGroupAdvantages = function<compute_batch_group_advantages, kBatchGroup>(
    "compute_batch_group_advantages",
    "compute_batch_group_advantages(rewards, group_size)\n--\n\n"
    "Compute batched GRPO group advantages for all groups in a single call.\n"
    "`rewards` is a flat array of shape (n_prompts * group_size,).");

}  // namespace

VESK_REGISTER_FUNCTION(kComputeGroupAdvantages);
VESK_REGISTER_FUNCTION(kComputeBatchGroupAdvantages);

}  // namespace vesk::py
