// SequenceReplayBuffer: episode-aware replay with batches of contiguous windows.
#include <cstdint>

#include "buffer/sequence.hpp"
#include "src/buffer/episode_push.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

using buffer::SequenceReplayBuffer;

// Declared ahead of the bindings and defined after them.
template <>
const ClassSpec Class<SequenceReplayBuffer>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace sequence_replay_buffer_binding {

using Self = SequenceReplayBuffer;

constexpr Decl kNew{"__new__", "capacity, obs_dim, act_dim"};
Self construct(const Args<kNew>& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2);
    // The three sizes are passed to create, and its error is reported through unwrap.
    return unwrap(Self::create(capacity, obs_dim, act_dim));
}

constexpr Decl kNumCompleteEpisodes{"num_complete_episodes"};
Ref num_complete_episodes(const Args<kNumCompleteEpisodes>& a) {
    // A read-only count taken under a shared borrow.
    return to_py(Shared<Self>(a.self())->num_complete_episodes());
}

constexpr Decl kSampleSequences{"sample_sequences", "batch_size, seq_len, seed",
                                "Sample contiguous sequences. Returns dict with 3D obs/actions and 2D rewards."};
Ref sample_sequences(const Args<kSampleSequences>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seq_len = a.usize(1), seed = a.usize(2);
    // The lock is released only while the sequences are gathered; the arrays below are built once
    // it is retaken.
    auto result = without_gil([&] { return self->sample_sequences(batch_size, seq_len, seed); });
    buffer::SequenceBatch b = unwrap(std::move(result));
    Dict d;
    // Every vector arrives flat: a batch of 8 windows of length 16 with obs_dim 4 gives 512
    // values, reshaped to (8, 16, 4).
    d.set("obs", reshape_3d(to_array(std::move(b.obs)), batch_size, seq_len, b.obs_dim));
    d.set("next_obs", reshape_3d(to_array(std::move(b.next_obs)), batch_size, seq_len, b.obs_dim));
    d.set("actions", reshape_3d(to_array(std::move(b.actions)), batch_size, seq_len, b.act_dim));
    d.set("rewards", reshape_2d(to_array(std::move(b.rewards)), batch_size, seq_len));
    // Here the flags are reshaped to (batch_size, seq_len), unlike the 1-D flags in sample_dict.
    d.set("terminated", reshape_2d(to_array(std::move(b.terminated)), batch_size, seq_len));
    d.set("truncated", reshape_2d(to_array(std::move(b.truncated)), batch_size, seq_len));
    return d.finish();
}

constexpr Decl kSample{"sample", "batch_size, seed", "Standard i.i.d. sampling (delegates to inner ReplayBuffer)."};
Ref sample(const Args<kSample>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    // Plain sampling returns the same flat dict as the other buffers.
    auto batch = without_gil([&] { return self->sample(batch_size, seed); });
    return sample_dict(unwrap(std::move(batch))).finish();
}

// len() reports count() under a shared borrow.
std::size_t length(PyObject* self) { return Shared<Self>(self)->count(); }

// episode_push<Self> is the push binding shared with HERBuffer.
PyMethodDef kMethods[] = {
    method<num_complete_episodes>(),
    method<episode_push<Self>>(),
    method<sample_sequences>(),
    method<sample>(),
    kEndMethods,
};

}  // namespace sequence_replay_buffer_binding
}  // namespace

// State saving goes through the generic saved_state for this type.
template <>
const ClassSpec Class<SequenceReplayBuffer>::spec{
    .name = "SequenceReplayBuffer",
    .doc =
        "Episode-aware replay buffer for sampling contiguous subsequences.\n\n"
        "Sequences never cross episode boundaries, making this suitable for\n"
        "recurrent / transformer-based RL policies.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state<SequenceReplayBuffer>(),
};

VESK_REGISTER_CLASS(SequenceReplayBuffer);

}  // namespace vesk::py
