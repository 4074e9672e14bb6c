// VecEnv stepping against a plain single-threaded loop over the same environments: median time per
// batch step, rounds interleaved, and the throughput ratio of the batch to the loop.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "env/cartpole.hpp"
#include "env/mujoco.hpp"
#include "env/parallel.hpp"
#include "env/pendulum.hpp"

namespace {

using namespace vesk::env;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 31;
constexpr int kActionSets = 16;
constexpr double kSampleSeconds = 2e-3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per call of `step`, one sample: enough calls to fill kSampleSeconds.
template <class Step>
double sample(Step& step, int calls) {
    const auto start = Clock::now();
    for (int c = 0; c < calls; ++c) step(c);
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    return x ^ (x >> 29);
}

// Pre-drawn actions, cycled through so that episodes end at their usual rate.
struct Actions {
    std::vector<std::vector<std::uint32_t>> discrete;
    std::vector<std::vector<float>> continuous;
    std::size_t width = 0;

    ActionBatch batch(int c, std::size_t n) const {
        const std::size_t k = static_cast<std::size_t>(c) % kActionSets;
        if (width == 0) return ActionBatch::discrete(discrete[k]);
        return ActionBatch::continuous(continuous[k], n, width);
    }
};

Actions make_actions(std::size_t n, std::size_t width) {
    Actions a;
    a.width = width;
    for (int k = 0; k < kActionSets; ++k) {
        if (width == 0) {
            std::vector<std::uint32_t> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(mix(k * n + i) & 1);
            a.discrete.push_back(std::move(v));
        } else {
            std::vector<float> v(n * width);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = static_cast<float>(static_cast<double>(mix(k * v.size() + i) >> 11) * 0x1p-53 * 2.0 - 1.0);
            a.continuous.push_back(std::move(v));
        }
    }
    return a;
}

// The loop a user would write: concrete environments side by side, the non-allocating step into one
// observation block, terminal rows kept, reset on the spot.
template <class E>
struct PlainLoop {
    explicit PlainLoop(std::size_t n) : obs(n * E::kObsDim), terminal(n * E::kObsDim) {
        envs.reserve(n);
        for (std::size_t i = 0; i < n; ++i) envs.emplace_back(derive_env_seed(0, i));
    }
    void step(ActionBatch actions) {
        constexpr std::size_t d = E::kObsDim;
        ended = 0;
        for (std::size_t i = 0; i < envs.size(); ++i) {
            std::span<float> row(obs.data() + i * d, d);
            auto r = envs[i].step_into(actions[i], row);
            rewards_sum += r.value().reward;
            if (r.value().terminated || r.value().truncated) {
                std::copy(row.begin(), row.end(), terminal.begin() + ended++ * d);
                (void)envs[i].reset_into(std::nullopt, row);
            }
        }
    }
    std::vector<E> envs;
    std::vector<float> obs, terminal;
    std::size_t ended = 0;
    double rewards_sum = 0.0;
};

// The same loop through the interface's allocating step and reset.
template <class E>
struct InterfaceLoop {
    explicit InterfaceLoop(std::size_t n) {
        envs.reserve(n);
        for (std::size_t i = 0; i < n; ++i) envs.emplace_back(derive_env_seed(0, i));
    }
    void step(ActionBatch actions) {
        for (std::size_t i = 0; i < envs.size(); ++i) {
            auto r = envs[i].step(actions[i].to_action());
            rewards_sum += r.value().reward;
            if (r.value().terminated || r.value().truncated) (void)envs[i].reset(std::nullopt);
        }
    }
    std::vector<E> envs;
    double rewards_sum = 0.0;
};

template <class E>
void run(const char* name, std::size_t n, std::size_t width) {
    const Actions actions = make_actions(n, width);
    std::vector<std::unique_ptr<Env>> owned;
    for (std::size_t i = 0; i < n; ++i) owned.push_back(std::make_unique<E>(derive_env_seed(0, i)));
    VecEnv batch = std::move(VecEnv::create(std::move(owned))).value();
    PlainLoop<E> plain(n);
    InterfaceLoop<E> iface(n);
    std::size_t sink = 0;

    auto vec_step = [&](int c) {
        auto r = batch.step_all_flat(actions.batch(c, n));
        sink += r.value().terminal_obs.size();
    };
    auto plain_step = [&](int c) { plain.step(actions.batch(c, n)); };
    auto iface_step = [&](int c) { iface.step(actions.batch(c, n)); };

    // Calls per sample from a first estimate of the slowest contender.
    const double estimate = std::max({sample(vec_step, 3), sample(plain_step, 3), sample(iface_step, 3)});
    const int calls = std::max(1, static_cast<int>(kSampleSeconds / estimate));
    std::vector<double> t_vec, t_plain, t_iface;
    for (int round = 0; round < kRounds; ++round) {
        t_vec.push_back(sample(vec_step, calls));
        t_plain.push_back(sample(plain_step, calls));
        t_iface.push_back(sample(iface_step, calls));
    }
    const double v = median(t_vec), p = median(t_plain), f = median(t_iface);
    std::printf(
        "%-14s n=%-6zu  VecEnv %9.2f us  plain loop %9.2f us  interface loop %9.2f us  "
        "VecEnv/plain throughput %5.2fx  VecEnv/interface %5.2fx   (%zu)\n",
        name, n, v * 1e6, p * 1e6, f * 1e6, p / v, f / v, sink % 2);
}

}  // namespace

int main() {
    // Result blocks are reused warm, as the block cache behind UninitVector does: without it glibc maps and
    // unmaps every result of 128 KiB or more, and the page faults would swamp the stepping at n = 8192.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::printf("pool threads: %zu; median of %d interleaved rounds, each at least %.0f ms of calls\n",
                vesk::pool::num_threads(), kRounds, kSampleSeconds * 1e3);
    for (std::size_t n : {8, 64, 256, 1024, 8192}) run<CartPole>("CartPole", n, 0);
    for (std::size_t n : {8, 1024, 8192}) run<Pendulum>("Pendulum", n, 1);
    for (std::size_t n : {8, 1024, 8192}) run<SimplifiedHalfCheetah>("HalfCheetah", n, 6);
}
