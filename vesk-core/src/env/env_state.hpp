// EnvState: the whole state of one native environment, as saved and restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rng.hpp"
#include "common/state.hpp"

namespace vesk::env {

// Physics, generator, step count and end flag: an environment restored from it steps, resets and renders
// as the one it came from. The physics are the environment's own float64 state variables in a fixed order
// (CartPole: x, x_dot, theta, theta_dot; Pendulum: theta, theta_dot; HalfCheetah: its 17 values).
struct EnvState {
    std::vector<double> physics;
    Rng::State rng;
    std::uint32_t steps = 0;  // steps since the last reset
    bool done = false;        // the last step ended the episode
};

// States as named arrays (common/state.hpp): "physics" (float64), "rng.key" (uint32, 8 words),
// "rng.position", "steps" (uint64) and "done" (uint8, 0 or 1). One environment's arrays have the shapes
// (physics_dim), (8), () and (); a batch's gain a leading dimension of its n environments.
void write_env_states(state::Writer& w, std::span<const EnvState> states, bool batch);
// The states of `n` environments (1 for a single one) of physics_dim values, their shapes and flags checked;
// the step counts are left to the environments' own check_state.
std::vector<EnvState> read_env_states(state::Reader& r, std::size_t n, bool batch, std::size_t physics_dim);

}  // namespace vesk::env
