// PrioritizedReplayBuffer: proportional prioritized replay with importance-sampling weights.
#include <cstdint>
#include <vector>

#include "buffer/priority.hpp"
#include "src/buffer/push_row.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

using buffer::PrioritizedReplayBuffer;

// Declared ahead of the bindings and defined after them.
template <>
const ClassSpec Class<PrioritizedReplayBuffer>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace prioritized_replay_buffer_binding {

using Self = PrioritizedReplayBuffer;

constexpr Decl kNew{"__new__", "capacity, obs_dim, act_dim, alpha=0.6, beta=0.4"};
// alpha and beta are read as doubles and passed to create with no check here; its result goes
// through unwrap.
Self construct(const Args<kNew>& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2);
    double alpha = a.f64(3), beta = a.f64(4);
    return unwrap(Self::create(capacity, obs_dim, act_dim, alpha, beta));
}

constexpr Decl kPush{"push", "obs, action, reward, terminated, truncated, next_obs=None, priority=1.0"};
Ref push(const Args<kPush>& a) {
    Exclusive<Self> self(a.self());
    PushRow row(a);
    // priority is converted before take_views, as PushRow requires for further parameters, so
    // conversion errors come in argument order.
    double priority = a.f64(6);
    row.take_views();
    // The core push takes next_obs second and puts priority between reward and the flags.
    unwrap(self->push(row.obs, row.next_obs, row.action, row.reward, priority, row.terminated, row.truncated));
    return none();
}

constexpr Decl kSample{"sample", "batch_size, seed=42",
                       "Sample a batch. Returns a dict with numpy arrays + weights + indices."};
Ref sample(const Args<kSample>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    // The lock is released only while sampling, and the result is unwrapped after the lock is
    // retaken.
    auto result = without_gil([&] { return self->sample(batch_size, seed); });
    buffer::PrioritizedBatch batch = unwrap(std::move(result));
    // The weights are copied into a float vector so that they can become a numpy array alongside
    // the row data.
    UninitVector<float> weights(batch.weights.begin(), batch.weights.end());
    Dict d = sample_dict(std::move(batch.rows));
    d.set("weights", to_array(std::move(weights)));
    // The indices are returned so that callers can pass them back to update_priorities.
    d.set("indices", to_array(std::move(batch.indices)));
    return d.finish();
}

constexpr Decl kUpdatePriorities{"update_priorities", "indices, priorities",
                                 "Update priorities for previously sampled indices."};
// The borrow is exclusive because priorities change; the indices are copied into a vector, while
// the priorities are passed as a view.
Ref update_priorities(const Args<kUpdatePriorities>& a) {
    Exclusive<Self> self(a.self());
    auto indices = a.array<std::uint64_t>(0);
    auto priorities = a.array<double>(1);
    auto indices_view = indices.view();
    auto priorities_view = priorities.view();
    const std::vector<std::uint64_t> slots(indices_view.begin(), indices_view.end());
    unwrap(self->update_priorities(slots, priorities_view));
    return none();
}

constexpr Decl kSetBeta{"set_beta", "beta"};
Ref set_beta(const Args<kSetBeta>& a) {
    Exclusive<Self> self(a.self());
    // This binding passes beta on with no check.
    self->set_beta(a.f64(0));
    return none();
}

// len() reports count() under a shared borrow.
std::size_t length(PyObject* self) { return Shared<Self>(self)->count(); }

PyMethodDef kMethods[] = {
    method<push>(), method<sample>(), method<update_priorities>(), method<set_beta>(), kEndMethods,
};

}  // namespace prioritized_replay_buffer_binding
}  // namespace

// State saving goes through the generic saved_state for this type.
template <>
const ClassSpec Class<PrioritizedReplayBuffer>::spec{
    .name = "PrioritizedReplayBuffer",
    .doc =
        "Prioritized experience replay buffer with importance-sampling weights.\n\n"
        "Uses a sum-tree for O(log N) proportional sampling.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state<PrioritizedReplayBuffer>(),
};

VESK_REGISTER_CLASS(PrioritizedReplayBuffer);

}  // namespace vesk::py
