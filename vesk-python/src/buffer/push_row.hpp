// The arguments of a single-row push shared by the buffer classes:
// push($self, obs, action, reward, terminated, truncated, next_obs=None[, ...]).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "src/frame/args.hpp"

namespace vesk::py {

// The constructor converts the six parameters in order (obs and action: 1-D float32 arrays; reward: a
// float rounded to float32; terminated, truncated: bools; next_obs: None or a 1-D float32 array).
// take_views() then checks contiguity of obs, action and next_obs, in that order; callers with further
// parameters convert those first. An absent next_obs reads as zeros as long as obs. Members are declared
// in conversion order, which is the order they are initialised in. The views stay valid while the object
// lives; it is neither copied nor moved.
struct PushRow {
    template <const Decl& D>
    explicit PushRow(const Args<D>& a)
        : obs_array(a.template array<float>(0)),
          action_array(a.template array<float>(1)),
          reward(a.f32(2)),
          terminated(a.boolean(3)),
          truncated(a.boolean(4)),
          next_array(a.template opt_array<float>(5)) {}
    void take_views();

    PushRow(const PushRow&) = delete;
    PushRow& operator=(const PushRow&) = delete;

    Array<float> obs_array;
    Array<float> action_array;
    float reward;
    bool terminated;
    bool truncated;
    std::optional<Array<float>> next_array;
    std::vector<float> zeros;
    std::span<const float> obs;
    std::span<const float> action;
    std::span<const float> next_obs;
};

}  // namespace vesk::py
