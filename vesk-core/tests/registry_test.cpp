// Native environments by id, and batches seeded from one batch seed.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "env/cartpole.hpp"
#include "env/mujoco.hpp"
#include "env/pendulum.hpp"
#include "env/registry.hpp"

namespace {

using namespace vesk::env;

// Each id maps to a kind only on an exact, case-sensitive match: lowercase, another version
// suffix, the empty string and a trailing space all give nullopt.
TEST(Registry, IdsMatchExactly) {
    const struct {
        const char* id;
        std::optional<EnvKind> want;
    } cases[] = {
        {"CartPole-v1", EnvKind::CartPole},
        {"CartPole", EnvKind::CartPole},
        {"Pendulum-v1", EnvKind::Pendulum},
        {"Pendulum", EnvKind::Pendulum},
        {"HalfCheetah-v4", EnvKind::HalfCheetah},
        {"HalfCheetah", EnvKind::HalfCheetah},
        {"cartpole", std::nullopt},
        {"CartPole-v0", std::nullopt},
        {"HalfCheetah-v5", std::nullopt},
        {"", std::nullopt},
        {"Pendulum ", std::nullopt},
    };
    // The id is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(env_kind(c.id), c.want) << c.id;
}

TEST(Registry, BatchesAreSeededPerEnvironment) {
    // Batch seed 0 with three environments: each env i must start in the same state as a
    // standalone CartPole built from derive_env_seed(0, i).
    auto batch = make_vec_env(EnvKind::CartPole, 3, 0);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch.value().num_envs(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // A dynamic_cast to a reference throws std::bad_cast when the stored environment is not a
        // CartPole, so this line also checks the kind.
        const auto& env = dynamic_cast<const CartPole&>(batch.value().env(i));
        const CartPole want(derive_env_seed(0, i));
        EXPECT_EQ(env.state().x, want.state().x);
        EXPECT_EQ(env.state().theta_dot, want.state().theta_dot);
    }
    // The same per-index derivation holds for another kind and batch seed: env 1 of seed 9 matches
    // Pendulum(derive_env_seed(9, 1)).
    auto pendulums = make_vec_env(EnvKind::Pendulum, 2, 9);
    ASSERT_TRUE(pendulums);
    EXPECT_EQ(dynamic_cast<const Pendulum&>(pendulums.value().env(1)).state().theta,
              Pendulum(derive_env_seed(9, 1)).state().theta);
    auto cheetahs = make_vec_env(EnvKind::HalfCheetah, 1, 0);
    ASSERT_TRUE(cheetahs);
    EXPECT_EQ(typeid(cheetahs.value().env(0)), typeid(SimplifiedHalfCheetah));

    // Zero environments is refused with an error value rather than giving an empty batch.
    auto empty = make_vec_env(EnvKind::CartPole, 0, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Environment error: VecEnv requires at least one environment");
}

TEST(Registry, SingleEnvironmentsWithAndWithoutSeed) {
    // Leaving the seed out gives the same initial theta as seed 0.
    auto unseeded = make_env(EnvKind::Pendulum, std::nullopt);
    auto zero = make_env(EnvKind::Pendulum, 0);
    EXPECT_EQ(dynamic_cast<const Pendulum&>(*unseeded).state().theta,
              dynamic_cast<const Pendulum&>(*zero).state().theta);
    // Only the first 17 characters of the render are compared, so the fields after the step count
    // are free to vary.
    EXPECT_EQ(make_env(EnvKind::CartPole, 1)->render()->substr(0, 17), "CartPole | step=0");
}

}  // namespace
