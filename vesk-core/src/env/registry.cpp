// Building native environments by id.
#include "env/registry.hpp"

#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "env/cartpole.hpp"
#include "env/mujoco.hpp"
#include "env/pendulum.hpp"

namespace vesk::env {

// The id must match one of the listed strings exactly, byte for byte, so "cartpole" or
// "Pendulum-v0" gives nothing.
std::optional<EnvKind> env_kind(std::string_view id) {
    if (id == "CartPole-v1" || id == "CartPole") return EnvKind::CartPole;
    if (id == "Pendulum-v1" || id == "Pendulum") return EnvKind::Pendulum;
    if (id == "HalfCheetah-v4" || id == "HalfCheetah") return EnvKind::HalfCheetah;
    return std::nullopt;
}

// typeid compares the dynamic type, so only objects whose most-derived class is one of these three
// match; any subclass or wrapper gives nothing.
std::optional<EnvKind> kind_of(const Env& env) {
    if (typeid(env) == typeid(CartPole)) return EnvKind::CartPole;
    if (typeid(env) == typeid(Pendulum)) return EnvKind::Pendulum;
    if (typeid(env) == typeid(SimplifiedHalfCheetah)) return EnvKind::HalfCheetah;
    return std::nullopt;
}

// The strings are literals, so the pointer stays valid for the program's lifetime; the return
// after the switch runs only for a value outside the three enumerators.
const char* env_id(EnvKind kind) {
    switch (kind) {
        case EnvKind::CartPole: return "CartPole-v1";
        case EnvKind::Pendulum: return "Pendulum-v1";
        case EnvKind::HalfCheetah: return "HalfCheetah-v4";
    }
    return "";
}

// The seed is handed to the constructor unchanged, so nullopt reaches each environment as its own
// default.
std::unique_ptr<Env> make_env(EnvKind kind, std::optional<std::uint64_t> seed) {
    switch (kind) {
        case EnvKind::CartPole: return std::make_unique<CartPole>(seed);
        case EnvKind::Pendulum: return std::make_unique<Pendulum>(seed);
        case EnvKind::HalfCheetah: return std::make_unique<SimplifiedHalfCheetah>(seed);
    }
    return nullptr;
}

Result<VecEnv> make_vec_env(EnvKind kind, std::uint64_t n, std::uint64_t base_seed) {
    std::vector<std::unique_ptr<Env>> envs;
    // A count no vector can hold cannot be allocated either.
    if (n > envs.max_size()) throw std::bad_alloc();
    envs.reserve(n);
    // Environment i's seed depends only on base_seed and i, so the same pair always seeds the same
    // environment. Whether n = 0 is accepted is left to VecEnv::create.
    for (std::uint64_t i = 0; i < n; ++i) envs.push_back(make_env(kind, derive_env_seed(base_seed, i)));
    return VecEnv::create(std::move(envs));
}

}  // namespace vesk::env
