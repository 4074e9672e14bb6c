// HERBuffer: hindsight-relabelling replay for goal-conditioned learning.
#include <cstdint>
#include <string>

#include "buffer/her.hpp"
#include "src/buffer/episode_push.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

using buffer::HERBuffer;

// Declares the spec specialisation before the bindings that name it; its definition, with the
// method table, comes after the anonymous namespace.
template <>
const ClassSpec Class<HERBuffer>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace her_buffer_binding {

using Self = HERBuffer;

// The parameter positions fix the indexes read below: 0 to 5 are the required sizes and offsets, 6
// is the strategy name, 7 is k and 8 is the tolerance.
constexpr Decl kNew{"__new__",
                    "capacity, obs_dim, act_dim, goal_dim, achieved_goal_start, desired_goal_start, "
                    "strategy=\"future\", k=4, goal_tolerance=0.05"};
Self construct(const Args<kNew>& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2), goal_dim = a.usize(3);
    std::uint64_t achieved_goal_start = a.usize(4), desired_goal_start = a.usize(5);
    std::string strategy = a.string(6);
    std::uint64_t k = a.usize(7);
    float goal_tolerance = a.f32(8);
    // The strategy name is resolved before create is called, so an unknown name raises ValueError
    // without building a buffer.
    auto parsed = buffer::her_strategy_from_name(strategy);
    if (!parsed) throw value_error("unknown HER strategy: " + strategy + ". Expected 'final', 'future', or 'episode'");
    return unwrap(Self::create(capacity, obs_dim, act_dim, goal_dim, achieved_goal_start, desired_goal_start, *parsed,
                               k, goal_tolerance));
}

constexpr Decl kNumCompleteEpisodes{"num_complete_episodes"};
Ref num_complete_episodes(const Args<kNumCompleteEpisodes>& a) {
    return to_py(Shared<Self>(a.self())->num_complete_episodes());
}

constexpr Decl kSample{"sample", "batch_size, her_ratio=0.8, seed=42",
                       "Sample with HER relabeling. Returns dict with numpy arrays."};
Ref sample(const Args<kSample>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0);
    float her_ratio = a.f32(1);
    std::uint64_t seed = a.usize(2);
    // The interpreter lock is released only for the core sample. The core takes seed before
    // her_ratio, the reverse of the Python argument order.
    auto batch = without_gil([&] { return self->sample(batch_size, seed, her_ratio); });
    // The dict is built after the lock is retaken, because building it creates Python objects.
    return sample_dict(unwrap(std::move(batch))).finish();
}

// len() reports count() under a shared borrow.
std::size_t length(PyObject* self) { return Shared<Self>(self)->count(); }

// episode_push<Self> is the same push binding that SequenceReplayBuffer uses.
PyMethodDef kMethods[] = {
    method<num_complete_episodes>(),
    method<episode_push<Self>>(),
    method<sample>(),
    kEndMethods,
};

}  // namespace her_buffer_binding
}  // namespace

template <>
const ClassSpec Class<HERBuffer>::spec{
    .name = "HERBuffer",
    .doc =
        "Hindsight Experience Replay buffer for goal-conditioned RL.\n\n"
        "Automatically relabels goals during sampling using the specified\n"
        "strategy (final, future, or episode).",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state<HERBuffer>(),
};

VESK_REGISTER_CLASS(HERBuffer);

}  // namespace vesk::py
