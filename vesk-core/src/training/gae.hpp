// Generalised advantage estimation: one trajectory, and many environments in parallel (float64 and float32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::training {

// advantages and returns (returns[i] = advantages[i] + values[i]), in the layout of the inputs.
template <class T>
struct GaeResult {
    UninitVector<T> advantages;
    UninitVector<T> returns;
};

// The recurrence over T = rewards.size() steps with bootstrap value last_value, walking t = T-1 .. 0:
//   m = 1 - d_t;  V_next = last_value at t = T-1, else V_{t+1}
//   delta = ((gamma * V_next) * m + r_t) - V_t
//   A_t = delta at t = T-1, else A_{t+1} * ((gamma * lam) * m) + delta;  R_t = A_t + V_t
// Reads values[t] and dones[t] for t < T only. Checks no lengths: values and dones must hold at least
// rewards.size() elements (gae_check_single_lengths).
GaeResult<double> gae_single_env(std::span<const double> rewards, std::span<const double> values,
                                 std::span<const double> dones, double last_value, double gamma, double lam);

// The recurrence per environment e over the env-major slices [e * n_steps, (e + 1) * n_steps), with
// bootstrap last_values[e]; n_envs = last_values.size(). Outputs hold n_envs * n_steps values, env-major.
// Environments run on the data-parallel pool (small jobs inline); results do not depend on the split.
// Checks no lengths: rewards, values and dones must hold at least n_envs * n_steps elements, a product
// that must not overflow (gae_check_batched_lengths). Empty outputs when n_envs or n_steps is 0.
GaeResult<double> gae_batched(std::span<const double> rewards, std::span<const double> values,
                              std::span<const double> dones, std::span<const double> last_values, std::uint64_t n_steps,
                              double gamma, double lam);
// As gae_batched with every value and every operation in float32.
GaeResult<float> gae_batched_f32(std::span<const float> rewards, std::span<const float> values,
                                 std::span<const float> dones, std::span<const float> last_values,
                                 std::uint64_t n_steps, float gamma, float lam);

// Length checks for callers taking arrays from outside. ShapeMismatch naming the first short array:
// expected "values.len()>={}" (the number of elements read), got "values.len()={}".
Status gae_check_single_lengths(std::size_t n_rewards, std::size_t n_values, std::size_t n_dones);
// Returns total = n_envs * n_steps, the number of elements read from each per-step array; a Buffer error
// when the product overflows, a ShapeMismatch naming the first array shorter than total.
Result<std::size_t> gae_check_batched_lengths(std::size_t n_rewards, std::size_t n_values, std::size_t n_dones,
                                              std::size_t n_envs, std::uint64_t n_steps);

}  // namespace vesk::training
