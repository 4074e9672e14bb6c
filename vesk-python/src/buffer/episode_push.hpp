// The push of the episode-aware buffers: push($self, obs, next_obs, action, reward, terminated, truncated).
#pragma once

#include "src/frame/entries.hpp"

namespace vesk::py {

inline constexpr Decl kEpisodePush{"push", "obs, next_obs, action, reward, terminated, truncated"};

// R has push(obs, next_obs, action, reward, terminated, truncated) -> Status (the tracked push).
template <class R>
Ref episode_push(const Args<kEpisodePush>& a) {
    Exclusive<R> self(a.self());
    auto obs = a.array<float>(0);
    auto next_obs = a.array<float>(1);
    auto action = a.array<float>(2);
    float reward = a.f32(3);
    bool terminated = a.boolean(4), truncated = a.boolean(5);
    auto obs_view = obs.view();
    auto next_view = next_obs.view();
    auto action_view = action.view();
    unwrap(self->push(obs_view, next_view, action_view, reward, terminated, truncated));
    return none();
}

}  // namespace vesk::py
