// compute_group_advantages and compute_batch_group_advantages.
#include "llm/group_advantages.hpp"

#include "common/parallel_copy.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {

// One group, read in place with the interpreter lock held.
constexpr Decl kGroup{"compute_group_advantages", "rewards",
                      "Compute GRPO group advantages: (reward - mean) / std.\n"
                      "Returns zeros if std < 1e-8."};
Ref compute_group_advantages(const Args<kGroup>& a) {
    auto rewards = a.array<double>(0);
    return to_array(llm::group_advantages(rewards.view()));
}

// Many groups: the rewards are copied (by the pool's threads, while this thread keeps the lock), then the
// groups are computed without the lock on the copy. Core errors are ValueError.
constexpr Decl kBatchGroup{"compute_batch_group_advantages", "rewards, group_size",
                           "Compute batched GRPO group advantages for all groups in a single call.\n"
                           "`rewards` is a flat array of shape (n_prompts * group_size,)."};
Ref compute_batch_group_advantages(const Args<kBatchGroup>& a) {
    auto rewards = a.array<double>(0);
    std::uint64_t group_size = a.usize(1);
    auto copy = parallel_copy_to_vector(rewards.view());
    auto result = without_gil([&] { return llm::group_advantages_batched(copy, group_size); });
    return to_array(unwrap(std::move(result), As::Value));
}

}  // namespace

VESK_REGISTER_FUNCTION(compute_group_advantages);
VESK_REGISTER_FUNCTION(compute_batch_group_advantages);

}  // namespace vesk::py
