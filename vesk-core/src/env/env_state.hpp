// EnvState: the whole state of one native environment, as saved and restored.
#pragma once

#include <cstdint>
#include <vector>

#include "common/rng.hpp"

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

}  // namespace vesk::env
