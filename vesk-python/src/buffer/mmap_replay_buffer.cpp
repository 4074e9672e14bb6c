// MmapReplayBuffer: the two-tier replay buffer with its memory-mapped spill file.
#include <cstdint>
#include <string>

#include "buffer/mmap.hpp"
#include "buffer/push_row.hpp"
#include "buffer/sample_dict.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<buffer::MmapStore>::spec;

namespace {

using Self = buffer::MmapStore;

constexpr FnDesc kNew{"MmapReplayBuffer", "__new__", {"hot_capacity", "total_capacity", "obs_dim", "act_dim", "cold_path"}, 5};
Self construct(const Args& a) {
    std::uint64_t hot_capacity = a.usize(0), total_capacity = a.usize(1), obs_dim = a.usize(2), act_dim = a.usize(3);
    std::string cold_path = a.string(4);
    return unwrap(Self::create(hot_capacity, total_capacity, obs_dim, act_dim, std::move(cold_path)));
}

constexpr FnDesc kPush{"MmapReplayBuffer", "push", {"obs", "action", "reward", "terminated", "truncated", "next_obs"}, 5};
Ref push(const Args& a) {
    Exclusive<Self> self(a.self());
    PushRow row(a);
    row.take_views();
    unwrap(self->push(row.obs, row.next_obs, row.action, row.reward, row.terminated, row.truncated));
    return none();
}

constexpr FnDesc kPushBatch{"MmapReplayBuffer", "push_batch", {"obs", "next_obs", "actions", "rewards", "terminated", "truncated"}, 6};
Ref push_batch(const Args& a) {
    Exclusive<Self> self(a.self());
    auto obs = a.array<float>(0);
    auto next_obs = a.array<float>(1);
    auto actions = a.array<float>(2);
    auto rewards = a.array<float>(3);
    auto terminated = a.array<float>(4);
    auto truncated = a.array<float>(5);
    auto obs_view = obs.view();
    auto next_view = next_obs.view();
    auto actions_view = actions.view();
    auto rewards_view = rewards.view();
    auto term_view = terminated.view();
    auto trunc_view = truncated.view();
    unwrap(self->push_batch(obs_view, next_view, actions_view, rewards_view, term_view, trunc_view));
    return none();
}

// Keeps the interpreter lock and borrows exclusively: the sample may remap the spill file.
constexpr FnDesc kSample{"MmapReplayBuffer", "sample", {"batch_size", "seed"}, 2};
Ref sample(const Args& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    return sample_dict(unwrap(self->sample(batch_size, seed))).finish();
}

Ref close(PyObject* self) {
    unwrap(Exclusive<Self>(self)->close());
    return none();
}

std::size_t length(PyObject* self) { return Shared<Self>(self)->len(); }

PyMethodDef kMethods[] = {
    method<push, kPush>("push", "push($self, obs, action, reward, terminated, truncated, next_obs=None)\n--\n\n"),
    method<push_batch, kPushBatch>("push_batch",
                                   "push_batch($self, obs, next_obs, actions, rewards, terminated, truncated)\n--\n\n"
                                   "Push multiple transitions at once from flat numpy arrays."),
    method<sample, kSample>("sample", "sample($self, batch_size, seed)\n--\n\n"),
    method_noargs<close>("close", "close($self)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<buffer::MmapStore>::spec{
    "MmapReplayBuffer",
    "(hot_capacity, total_capacity, obs_dim, act_dim, cold_path)",
    "Memory-mapped replay buffer that spills to disk when RAM is exceeded.\n\n"
    "Hot (recent) data stays in memory; cold (overflow) data is memory-mapped\n"
    "from a file for lazy on-demand paging.",
    &new_entry<buffer::MmapStore, construct, kNew>,
    kMethods,
    nullptr,
    &len_entry<length>,
};

VESK_REGISTER_CLASS(buffer::MmapStore);

}  // namespace vesk::py
