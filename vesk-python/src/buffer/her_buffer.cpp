// HERBuffer: hindsight-relabelling replay for goal-conditioned learning.
#include <cstdint>
#include <string>

#include "buffer/episode_push.hpp"
#include "buffer/her.hpp"
#include "buffer/sample_dict.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

using buffer::HERBuffer;

template <>
const ClassSpec Class<HERBuffer>::spec;

namespace {

using Self = HERBuffer;

constexpr FnDesc kNew{"HERBuffer",
                      "__new__",
                      {"capacity", "obs_dim", "act_dim", "goal_dim", "achieved_goal_start", "desired_goal_start",
                       "strategy", "k", "goal_tolerance"},
                      6};
Self construct(const Args& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2), goal_dim = a.usize(3);
    std::uint64_t achieved_goal_start = a.usize(4), desired_goal_start = a.usize(5);
    std::string strategy = a.string_or(6, "future");
    std::uint64_t k = a.usize_or(7, 4);
    float goal_tolerance = a.f32_or(8, 0.05f);
    auto parsed = buffer::her_strategy_from_name(strategy);
    if (!parsed)
        throw value_error("unknown HER strategy: " + strategy + ". Expected 'final', 'future', or 'episode'");
    return unwrap(Self::create(capacity, obs_dim, act_dim, goal_dim, achieved_goal_start, desired_goal_start, *parsed,
                               k, goal_tolerance));
}

constexpr FnDesc kPush{"HERBuffer", "push", {"obs", "next_obs", "action", "reward", "terminated", "truncated"}, 6};

constexpr FnDesc kSample{"HERBuffer", "sample", {"batch_size", "her_ratio", "seed"}, 1};
Ref sample(const Args& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0);
    float her_ratio = a.f32_or(1, 0.8f);
    std::uint64_t seed = a.usize_or(2, 42);
    auto batch = without_gil([&] { return self->sample(batch_size, seed, her_ratio); });
    return sample_dict(unwrap(std::move(batch))).finish();
}

Ref num_complete_episodes(PyObject* self) { return to_py(Shared<Self>(self)->num_complete_episodes()); }

std::size_t length(PyObject* self) { return Shared<Self>(self)->count(); }

PyMethodDef kMethods[] = {
    method_noargs<num_complete_episodes>("num_complete_episodes", "num_complete_episodes($self)\n--\n\n"),
    method<episode_push<Self>, kPush>("push",
                                      "push($self, obs, next_obs, action, reward, terminated, truncated)\n--\n\n"),
    method<sample, kSample>(
        "sample",
        "sample($self, batch_size, her_ratio=0.8, seed=42)\n--\n\n"
        "Sample with HER relabeling. Returns dict with numpy arrays."),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<HERBuffer>::spec{
    "HERBuffer",
    "(capacity, obs_dim, act_dim, goal_dim, achieved_goal_start, desired_goal_start, strategy=\"future\", k=4, "
    "goal_tolerance=0.05)",
    "Hindsight Experience Replay buffer for goal-conditioned RL.\n\n"
    "Automatically relabels goals during sampling using the specified\n"
    "strategy (final, future, or episode).",
    &new_entry<HERBuffer, construct, kNew>,
    kMethods,
    nullptr,
    &len_entry<length>,
};

VESK_REGISTER_CLASS(HERBuffer);

}  // namespace vesk::py
