// Environment states as named arrays, one environment or a batch of them.
#include "env/env_state.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vesk::env {
namespace {

// The shape of a per-environment array of `inner` shape: a batch's gains its leading dimension.
state::Shape shape_of(std::size_t n, bool batch, state::Shape inner) {
    // Example: n = 3 with inner {4} gives {3, 4}, and inner {} gives {3}; a single environment
    // keeps {4} or {}.
    if (batch) inner.insert(inner.begin(), n);
    return inner;
}

}  // namespace

void write_env_states(state::Writer& w, std::span<const EnvState> states, bool batch) {
    const std::size_t n = states.size();
    // The row width comes from the first state, so every state must hold that many physics values;
    // an empty span gives width 0.
    const std::size_t dim = n ? states[0].physics.size() : 0;
    std::span<double> physics = w.array<double>("physics", shape_of(n, batch, {dim}));
    std::span<std::uint32_t> keys = w.array<std::uint32_t>("rng.key", shape_of(n, batch, {8}));
    std::span<std::uint64_t> positions = w.array<std::uint64_t>("rng.position", shape_of(n, batch, {}));
    std::span<std::uint64_t> steps = w.array<std::uint64_t>("steps", shape_of(n, batch, {}));
    std::span<std::uint8_t> done = w.array<std::uint8_t>("done", shape_of(n, batch, {}));
    for (std::size_t i = 0; i < n; ++i) {
        // Environment i's values start at i * dim and i * 8; with dim 4, environment 2 fills
        // physics[8, 12).
        std::copy(states[i].physics.begin(), states[i].physics.end(), physics.begin() + i * dim);
        std::copy(states[i].rng.key.begin(), states[i].rng.key.end(), keys.begin() + i * 8);
        positions[i] = states[i].rng.position;
        steps[i] = states[i].steps;
        // Stored as 1 or 0, so read_env_states can refuse any other byte.
        done[i] = states[i].done ? 1 : 0;
    }
}

std::vector<EnvState> read_env_states(state::Reader& r, std::size_t n, bool batch, std::size_t physics_dim) {
    // Each array is read against its expected shape, so every row below holds exactly physics_dim
    // values and eight key words.
    const std::vector<double> physics = r.std_vector<double>("physics", shape_of(n, batch, {physics_dim}));
    const std::vector<std::uint32_t> keys = r.std_vector<std::uint32_t>("rng.key", shape_of(n, batch, {8}));
    const std::vector<std::uint64_t> positions = r.std_vector<std::uint64_t>("rng.position", shape_of(n, batch, {}));
    const std::vector<std::uint64_t> steps = r.std_vector<std::uint64_t>("steps", shape_of(n, batch, {}));
    const std::vector<std::uint8_t> done = r.std_vector<std::uint8_t>("done", shape_of(n, batch, {}));
    std::vector<EnvState> states(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (done[i] > 1) r.invalid("done", "holds " + std::to_string(done[i]) + ", not a flag of 0 or 1");
        // Counts above UINT32_MAX are refused before the value is narrowed to 32 bits.
        if (steps[i] > UINT32_MAX) r.invalid("steps", "holds " + std::to_string(steps[i]) + ", past every step limit");
        states[i].steps = static_cast<std::uint32_t>(steps[i]);
        // Row i is the slice [i * physics_dim, (i + 1) * physics_dim) of the flat array.
        states[i].physics.assign(physics.begin() + i * physics_dim, physics.begin() + (i + 1) * physics_dim);
        std::copy_n(keys.begin() + i * 8, 8, states[i].rng.key.begin());
        states[i].rng.position = positions[i];
        states[i].done = done[i] == 1;
    }
    return states;
}

}  // namespace vesk::env
