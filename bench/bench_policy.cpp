// Policy engine microbenchmark without Python: act, value and the PPO step of both backends (obs 4,
// hidden 64, 2 actions) and the tanh kernel against glibc's tanhf, median time per call over interleaved
// rounds. bench_policy.py compares ActorCritic with PyTorch.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "graph_policy/actor_critic.hpp"
#include "nn/tanh.hpp"
#include "tensor_policy/actor_critic.hpp"

namespace {

using vesk::nn::TensorView;
// Sizes shared by both policies and every observation row: 4 inputs, 64 hidden units and 2
// discrete actions. The shapes s1, s64, s1024 and PpoData below all use kObs as their row width.
constexpr std::size_t kObs = 4, kHidden = 64, kActions = 2;

// One benchmark case. `run` is called `calls` times per round, and each round adds one
// seconds-per-call figure to per_call; main prints the median of those figures.
struct Case {
    std::string name;
    int calls;  // calls per round
    std::function<void()> run;
    std::vector<double> per_call;
};

// Returns n floats drawn between lo and hi from an Rng seeded with `seed`, so every run of the
// benchmark feeds the same inputs.
std::vector<float> uniform(std::size_t n, std::uint64_t seed, double lo, double hi) {
    vesk::Rng rng(seed);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(rng.uniform_f64(lo, hi));
    return v;
}

// A fixed rollout of n rows for ppo_step. Observations, advantages, returns and old values lie in
// [-1, 1], old log-probs lie near -0.7, and each column comes from its own seed.
struct PpoData {
    std::size_t rows;
    std::vector<float> obs, actions, old_log_probs, advantages, returns, old_values;
    std::array<std::uint64_t, 2> shape;
    explicit PpoData(std::size_t n)
        : rows(n),
          obs(uniform(n * kObs, 1, -1, 1)),
          old_log_probs(uniform(n, 3, -0.8, -0.6)),
          advantages(uniform(n, 4, -1, 1)),
          returns(uniform(n, 5, -1, 1)),
          old_values(uniform(n, 6, -1, 1)),
          shape{n, kObs} {
        // Actions alternate 0, 1, 0, 1, ..., so both of the kActions actions appear in every
        // batch.
        for (std::size_t i = 0; i < n; ++i) actions.push_back(static_cast<float>(i % 2));
    }
};

}  // namespace

// `bench_policy [TEXT]` runs only the cases whose names contain TEXT (for a profiler).
int main(int argc, char** argv) {
    // The two create calls take their arguments in different orders: the tensor policy takes 1
    // before the learning rate 2.5e-4, and the graph policy takes it after.
    auto tensor = std::move(vesk::tensor_policy::TensorPolicy::create(kObs, kActions, kHidden, 1, 2.5e-4)).value();
    auto graph = std::move(vesk::graph_policy::GraphPolicy::create(kObs, kActions, kHidden, 2.5e-4, 1)).value();
    std::vector<float> obs1 = uniform(kObs, 7, -1, 1), obs64 = uniform(64 * kObs, 8, -1, 1),
                       obs1024 = uniform(1024 * kObs, 10, -1, 1);
    std::array<std::uint64_t, 2> s1{1, kObs}, s64{64, kObs}, s1024{1024, kObs};
    PpoData d64(64), d2048(2048);
    std::vector<float> tanh_in = uniform(4096, 9, -4, 4), tanh_buf(4096);

    // The returned closure holds `d` by reference, so d64 and d2048 must outlive `cases`. They do,
    // because they are locals of main.
    auto tensor_ppo = [&](const PpoData& d) {
        return [&tensor, &d] {
            (void)tensor.ppo_step(TensorView(d.obs, d.shape), d.actions, d.old_log_probs, d.advantages, d.returns,
                                  d.old_values, {});
        };
    };
    auto graph_ppo = [&](const PpoData& d) {
        return [&graph, &d] {
            (void)graph.ppo_step(TensorView(d.obs, d.shape), d.actions, d.old_log_probs, d.advantages, d.returns,
                                 d.old_values, {});
        };
    };
    // Calls per round fall as the batch grows, from 2000 for batch 1 down to 10 for batch 2048.
    std::vector<Case> cases = {
        {"tensor act batch 1", 2000, [&] { (void)tensor.act(TensorView(obs1, s1)); }, {}},
        {"tensor act batch 64", 500, [&] { (void)tensor.act(TensorView(obs64, s64)); }, {}},
        {"tensor act batch 1024", 50, [&] { (void)tensor.act(TensorView(obs1024, s1024)); }, {}},
        {"tensor value batch 64", 500, [&] { (void)tensor.value(TensorView(obs64, s64)); }, {}},
        {"tensor ppo_step batch 64", 100, tensor_ppo(d64), {}},
        {"tensor ppo_step batch 2048", 10, tensor_ppo(d2048), {}},
        {"graph act batch 1", 2000, [&] { (void)graph.act(TensorView(obs1, s1)); }, {}},
        {"graph act batch 1024", 50, [&] { (void)graph.act(TensorView(obs1024, s1024)); }, {}},
        {"graph ppo_step batch 2048", 10, graph_ppo(d2048), {}},
        {"tanh 4096 values (ours)",
         200,
         [&] {
             // Copying the input first makes every call start from the same values. Without the
             // copy, each call after the first would take tanh of its own output.
             tanh_buf = tanh_in;
             vesk::nn::tanh_inplace(tanh_buf.data(), tanh_buf.size());
         },
         {}},
        {"tanh 4096 values (glibc tanhf)",
         200,
         [&] {
             // Reads tanh_in and writes tanh_buf, so the input is the same on every call without a
             // copy.
             for (std::size_t i = 0; i < tanh_in.size(); ++i) tanh_buf[i] = std::tanh(tanh_in[i]);
         },
         {}},
    };
    // With an argument, only cases whose name contains argv[1] are kept. For example, "ppo" keeps
    // the three ppo_step cases.
    if (argc > 1) std::erase_if(cases, [&](const Case& c) { return c.name.find(argv[1]) == std::string::npos; });
    // Keeps first-call costs out of the timed rounds.
    for (auto& c : cases) c.run();  // warm-up
    const int rounds = 15;
    // Each round runs every case in turn rather than finishing one case at a time, so changes in
    // machine load fall on all cases alike.
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : cases) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < c.calls; ++i) c.run();
            auto t1 = std::chrono::steady_clock::now();
            // One sample per round: the round's elapsed seconds divided by calls. For example,
            // 0.002 s over 2000 calls gives 1e-6 s.
            c.per_call.push_back(std::chrono::duration<double>(t1 - t0).count() / c.calls);
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& v = cases[i].per_call;
        // nth_element puts at index size/2 the value a full sort would place there. With 15 rounds
        // that is index 7, the 8th smallest.
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        double median = v[v.size() / 2];
        // Seconds are scaled by 1e6 to print microseconds; the name is left-aligned in 32 columns.
        std::printf("%-32s %10.2f us\n", cases[i].name.c_str(), median * 1e6);
    }
    return 0;
}
