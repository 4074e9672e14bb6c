// PrioritizedReplayBuffer: proportional prioritized replay with importance-sampling weights.
#include <cstdint>
#include <vector>

#include "buffer/priority.hpp"
#include "buffer/push_row.hpp"
#include "buffer/sample_dict.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

using buffer::PrioritizedReplayBuffer;

template <>
const ClassSpec Class<PrioritizedReplayBuffer>::spec;

namespace {

using Self = PrioritizedReplayBuffer;

constexpr FnDesc kNew{"PrioritizedReplayBuffer", "__new__", {"capacity", "obs_dim", "act_dim", "alpha", "beta"}, 3};
Self construct(const Args& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2);
    double alpha = a.f64_or(3, 0.6), beta = a.f64_or(4, 0.4);
    return unwrap(Self::create(capacity, obs_dim, act_dim, alpha, beta));
}

constexpr FnDesc kPush{"PrioritizedReplayBuffer", "push",
                       {"obs", "action", "reward", "terminated", "truncated", "next_obs", "priority"}, 5};
Ref push(const Args& a) {
    Exclusive<Self> self(a.self());
    PushRow row(a);
    double priority = a.f64_or(6, 1.0);
    row.take_views();
    unwrap(self->push(row.obs, row.next_obs, row.action, row.reward, priority, row.terminated, row.truncated));
    return none();
}

constexpr FnDesc kSample{"PrioritizedReplayBuffer", "sample", {"batch_size", "seed"}, 1};
Ref sample(const Args& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize_or(1, 42);
    auto result = without_gil([&] { return self->sample(batch_size, seed); });
    buffer::PrioritizedBatch batch = unwrap(std::move(result));
    UninitVector<float> weights(batch.weights.begin(), batch.weights.end());
    Dict d = sample_dict(std::move(batch.rows));
    d.set("weights", to_array(std::move(weights)));
    d.set("indices", to_array(std::move(batch.indices)));
    return d.finish();
}

constexpr FnDesc kUpdatePriorities{"PrioritizedReplayBuffer", "update_priorities", {"indices", "priorities"}, 2};
Ref update_priorities(const Args& a) {
    Exclusive<Self> self(a.self());
    auto indices = a.array<std::uint64_t>(0);
    auto priorities = a.array<double>(1);
    auto indices_view = indices.view();
    auto priorities_view = priorities.view();
    const std::vector<std::uint64_t> slots(indices_view.begin(), indices_view.end());
    unwrap(self->update_priorities(slots, priorities_view));
    return none();
}

constexpr FnDesc kSetBeta{"PrioritizedReplayBuffer", "set_beta", {"beta"}, 1};
Ref set_beta(const Args& a) {
    Exclusive<Self> self(a.self());
    self->set_beta(a.f64(0));
    return none();
}

std::size_t length(PyObject* self) { return Shared<Self>(self)->count(); }

PyMethodDef kMethods[] = {
    method<push, kPush>(
        "push",
        "push($self, obs, action, reward, terminated, truncated, next_obs=None, priority=1.0)\n--\n\n"),
    method<sample, kSample>(
        "sample",
        "sample($self, batch_size, seed=42)\n--\n\n"
        "Sample a batch. Returns a dict with numpy arrays + weights + indices."),
    method<update_priorities, kUpdatePriorities>(
        "update_priorities",
        "update_priorities($self, indices, priorities)\n--\n\n"
        "Update priorities for previously sampled indices."),
    method<set_beta, kSetBeta>("set_beta", "set_beta($self, beta)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<PrioritizedReplayBuffer>::spec{
    "PrioritizedReplayBuffer",
    "(capacity, obs_dim, act_dim, alpha=0.6, beta=0.4)",
    "Prioritized experience replay buffer with importance-sampling weights.\n\n"
    "Uses a sum-tree for O(log N) proportional sampling.",
    &new_entry<PrioritizedReplayBuffer, construct, kNew>,
    kMethods,
    nullptr,
    &len_entry<length>,
};

VESK_REGISTER_CLASS(PrioritizedReplayBuffer);

}  // namespace vesk::py
