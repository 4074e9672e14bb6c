// The native environments by id, and batches of them seeded from one batch seed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/core_error.hpp"
#include "env/env.hpp"
#include "env/parallel.hpp"

namespace vesk::env {

enum class EnvKind { CartPole, Pendulum, HalfCheetah };

// "CartPole-v1" and "CartPole", "Pendulum-v1" and "Pendulum", "HalfCheetah-v4" and "HalfCheetah", matched
// exactly; nothing for any other id.
std::optional<EnvKind> env_kind(std::string_view id);

// The kind of a native environment, and its full id ("CartPole-v1", ...); nothing for other environments.
std::optional<EnvKind> kind_of(const Env& env);
const char* env_id(EnvKind kind);

std::unique_ptr<Env> make_env(EnvKind kind, std::optional<std::uint64_t> seed);

// n environments of one kind, environment i seeded with derive_env_seed(base_seed, i). Fails as
// VecEnv::create does for n = 0.
Result<VecEnv> make_vec_env(EnvKind kind, std::uint64_t n, std::uint64_t base_seed);

}  // namespace vesk::env
