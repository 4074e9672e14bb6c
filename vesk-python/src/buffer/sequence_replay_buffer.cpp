// SequenceReplayBuffer: episode-aware replay with batches of contiguous windows.
#include <cstdint>

#include "buffer/episode_push.hpp"
#include "buffer/sample_dict.hpp"
#include "buffer/sequence.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

using buffer::SequenceReplayBuffer;

template <>
const ClassSpec Class<SequenceReplayBuffer>::spec;

namespace {

using Self = SequenceReplayBuffer;

constexpr FnDesc kNew{"SequenceReplayBuffer", "__new__", {"capacity", "obs_dim", "act_dim"}, 3};
Self construct(const Args& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2);
    return unwrap(Self::create(capacity, obs_dim, act_dim));
}

Ref num_complete_episodes(PyObject* self) { return to_py(Shared<Self>(self)->num_complete_episodes()); }

constexpr FnDesc kPush{"SequenceReplayBuffer", "push",
                       {"obs", "next_obs", "action", "reward", "terminated", "truncated"}, 6};

constexpr FnDesc kSampleSequences{"SequenceReplayBuffer", "sample_sequences", {"batch_size", "seq_len", "seed"}, 3};
Ref sample_sequences(const Args& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seq_len = a.usize(1), seed = a.usize(2);
    auto result = without_gil([&] { return self->sample_sequences(batch_size, seq_len, seed); });
    buffer::SequenceBatch b = unwrap(std::move(result));
    Dict d;
    d.set("obs", reshape_3d(to_array(std::move(b.obs)), batch_size, seq_len, b.obs_dim));
    d.set("next_obs", reshape_3d(to_array(std::move(b.next_obs)), batch_size, seq_len, b.obs_dim));
    d.set("actions", reshape_3d(to_array(std::move(b.actions)), batch_size, seq_len, b.act_dim));
    d.set("rewards", reshape_2d(to_array(std::move(b.rewards)), batch_size, seq_len));
    d.set("terminated", reshape_2d(to_array(std::move(b.terminated)), batch_size, seq_len));
    d.set("truncated", reshape_2d(to_array(std::move(b.truncated)), batch_size, seq_len));
    return d.finish();
}

constexpr FnDesc kSample{"SequenceReplayBuffer", "sample", {"batch_size", "seed"}, 2};
Ref sample(const Args& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    auto batch = without_gil([&] { return self->sample(batch_size, seed); });
    return sample_dict(unwrap(std::move(batch))).finish();
}

std::size_t length(PyObject* self) { return Shared<Self>(self)->count(); }

PyMethodDef kMethods[] = {
    method_noargs<num_complete_episodes>("num_complete_episodes", "num_complete_episodes($self)\n--\n\n"),
    method<episode_push<Self>, kPush>("push",
                                      "push($self, obs, next_obs, action, reward, terminated, truncated)\n--\n\n"),
    method<sample_sequences, kSampleSequences>(
        "sample_sequences",
        "sample_sequences($self, batch_size, seq_len, seed)\n--\n\n"
        "Sample contiguous sequences. Returns dict with 3D obs/actions and 2D rewards."),
    method<sample, kSample>("sample",
                            "sample($self, batch_size, seed)\n--\n\n"
                            "Standard i.i.d. sampling (delegates to inner ReplayBuffer)."),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<SequenceReplayBuffer>::spec{
    "SequenceReplayBuffer",
    "(capacity, obs_dim, act_dim)",
    "Episode-aware replay buffer for sampling contiguous subsequences.\n\n"
    "Sequences never cross episode boundaries, making this suitable for\n"
    "recurrent / transformer-based RL policies.",
    &new_entry<SequenceReplayBuffer, construct, kNew>,
    kMethods,
    nullptr,
    &len_entry<length>,
};

VESK_REGISTER_CLASS(SequenceReplayBuffer);

}  // namespace vesk::py
