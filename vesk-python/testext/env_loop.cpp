// A test-only extension for the environment benchmark: the plain single-threaded C++ loop a user would
// write over the core's cart-poles, callable from Python so it runs side by side with VecEnv.step_all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "env/cartpole.hpp"
#include "env/parallel.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/numpy.hpp"
#include "test_module.hpp"

namespace vesk::py {

// n cart-poles side by side, seeded as VecEnv seeds its environments, stepped in index order with the
// non-allocating step into one observation block; an ended episode's row is kept and the environment
// reset on the spot.
struct CartPoleLoop {
    std::vector<env::CartPole> envs;
    std::vector<float> obs;
    std::vector<float> terminal;
    std::vector<double> rewards;
    std::vector<std::uint8_t> terminated, truncated;

    CartPoleLoop(std::size_t n, std::uint64_t seed)
        : obs(n * env::CartPole::kObsDim),
          terminal(n * env::CartPole::kObsDim),
          rewards(n),
          terminated(n),
          truncated(n) {
        envs.reserve(n);
        for (std::size_t i = 0; i < n; ++i) envs.emplace_back(env::derive_env_seed(seed, i));
    }

    // The number of episodes that ended.
    std::size_t step(std::span<const std::uint32_t> actions) {
        constexpr std::size_t d = env::CartPole::kObsDim;
        std::size_t ended = 0;
        for (std::size_t i = 0; i < envs.size(); ++i) {
            const std::span<float> row(obs.data() + i * d, d);
            const env::StepScalars s = envs[i].step_into(env::ActionRef::discrete(actions[i]), row).value();
            rewards[i] = s.reward;
            terminated[i] = s.terminated;
            truncated[i] = s.truncated;
            if (s.terminated || s.truncated) {
                std::copy(row.begin(), row.end(), terminal.begin() + static_cast<std::ptrdiff_t>(ended++ * d));
                (void)envs[i].reset_into(std::nullopt, row);
            }
        }
        return ended;
    }
};

template <>
const ClassSpec Class<CartPoleLoop>::spec;

namespace {

constexpr Decl kNew{"__new__", "n, seed=0"};
CartPoleLoop construct(const Args<kNew>& a) { return CartPoleLoop(a.usize(0), a.usize(1)); }

constexpr Decl kStep{"step", "actions", "Step every cart-pole; returns the number of episodes that ended."};
Ref step(const Args<kStep>& a) {
    Exclusive<CartPoleLoop> self(a.self());
    auto actions = a.array<std::uint32_t>(0);
    const std::span<const std::uint32_t> view = actions.view();
    if (view.size() != self->envs.size()) throw value_error("one action per environment");
    for (std::uint32_t action : view)
        if (action > 1) throw value_error("actions are 0 or 1");
    return to_py(std::uint64_t{self->step(view)});
}

PyMethodDef kMethods[] = {method<step>(), kEndMethods};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_vesk_env_loop", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

template <>
const ClassSpec Class<CartPoleLoop>::spec{
    .name = "CartPoleLoop",
    .doc = "A plain single-threaded loop over n cart-poles.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
};

}  // namespace vesk::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_env_loop() {
    using namespace vesk::py;
    return init_test_module(
        g_def, [](auto add) { add("CartPoleLoop", reinterpret_cast<PyObject*>(Class<CartPoleLoop>::type())); });
}
