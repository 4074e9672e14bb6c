// compute_group_advantages and compute_batch_group_advantages.
#include "llm/group_advantages.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/gil.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace group_advantages_binding {

// One group, read in place with the interpreter lock held.
constexpr Decl kGroup{"compute_group_advantages", "rewards",
                      "Compute GRPO group advantages: (reward - mean) / std.\n"
                      "Returns zeros if std < 1e-8."};
Ref compute_group_advantages(const Args<kGroup>& a) {
    auto rewards = a.array<double>(0);
    return to_array(llm::group_advantages(rewards.view()));
}

// Many groups: the core routine copies the rewards block by block, computing half of the groups from the
// copy while it is in cache. The interpreter lock is held until the last value is copied, so no other Python
// thread writes into `rewards` under the copy, and released for the other half of the groups. Core errors
// are ValueError.
constexpr Decl kBatchGroup{"compute_batch_group_advantages", "rewards, group_size",
                           "Compute batched GRPO group advantages for all groups in a single call.\n"
                           "`rewards` is a flat array of shape (n_prompts * group_size,)."};
Ref compute_batch_group_advantages(const Args<kBatchGroup>& a) {
    auto rewards = a.array<double>(0);
    std::uint64_t group_size = a.usize(1);
    auto view = rewards.view();
    auto result = releasing_midway(
        [&](const llm::OnCopied& copied) { return llm::group_advantages_batched(view, group_size, copied); });
    return to_array(unwrap(std::move(result), As::Value));
}

}  // namespace group_advantages_binding
}  // namespace

VESK_REGISTER_FUNCTION(compute_group_advantages);
VESK_REGISTER_FUNCTION(compute_batch_group_advantages);

}  // namespace vesk::py
