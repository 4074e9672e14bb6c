// The collection thread: exact time-major records and GAE, episodes carried across batches, actions built per
// action space, the three stop points, a stop that wakes a send on a full channel, a callable that sees the stop
// request itself, a batch too large to hold refused before the thread starts, and every way the thread ends on
// an error (reported on standard error, the receiver then disconnected).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/panic.hpp"
#include "env/parallel.hpp"
#include "env/registry.hpp"
#include "forked_child.hpp"
#include "pipeline/collector.hpp"
#include "scripted_env.hpp"
#include "training/gae.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::pipeline::CollectorHandle;
using vesk::pipeline::PolicyActFn;
using vesk::pipeline::PolicyValueFn;
using vesk::pipeline::Receiver;
using vesk::pipeline::RecvStatus;
using vesk::pipeline::RolloutBatch;
using vesk_test::ScriptedEnv;
namespace env = vesk::env;
namespace pl = vesk::pipeline;

// A hang guard for waits on the channel, never a timing assertion.
constexpr auto kPatience = 60s;
constexpr const char* kEndedPrefix = "_vesk_core: the rollout collector thread ended: ";

struct Calls {
    std::atomic<int> value{0};
    std::atomic<int> act{0};
};

// value = the sum of each row of `width` values, in row order.
PolicyValueFn row_sums(std::size_t width, std::shared_ptr<Calls> calls = std::make_shared<Calls>()) {
    return [width, calls](std::span<const float> obs) {
        ++calls->value;
        std::vector<double> values;
        for (std::size_t row = 0; row + width <= obs.size(); row += width) {
            double sum = 0.0;
            for (std::size_t k = 0; k < width; ++k) sum += obs[row + k];
            values.push_back(sum);
        }
        return values;
    };
}

// One action value and log-probability per row of `width` values, from `policy`.
PolicyActFn act_per_row(std::size_t width, std::function<std::pair<float, double>(std::span<const float>)> policy,
                        std::shared_ptr<Calls> calls = std::make_shared<Calls>()) {
    return [width, policy, calls](std::span<const float> obs) {
        ++calls->act;
        std::pair<std::vector<float>, std::vector<double>> out;
        for (std::size_t row = 0; row + width <= obs.size(); row += width) {
            auto [action, log_prob] = policy(obs.subspan(row, width));
            out.first.push_back(action);
            out.second.push_back(log_prob);
        }
        return out;
    };
}

// For scripted environments (rows: id, steps since reset, resets): action steps + 0.5, log-prob -(10 id + steps).
PolicyActFn scripted_policy(std::shared_ptr<Calls> calls = std::make_shared<Calls>(), std::size_t width = 3) {
    return act_per_row(
        width,
        [](std::span<const float> row) {
            return std::pair{row[1] + 0.5f, -(row[0] * 10.0 + row[1])};
        },
        std::move(calls));
}

std::unique_ptr<env::BatchEnv> batch_of(std::vector<std::unique_ptr<env::Env>> envs) {
    auto batch = env::VecEnv::create(std::move(envs));
    if (!batch) throw std::runtime_error(batch.error().display());
    return std::make_unique<env::VecEnv>(std::move(batch).value());
}

// Scripted environment i has id ids[i] and script scripts[i].
std::unique_ptr<env::BatchEnv> scripted(std::vector<std::uint32_t> ids, std::vector<ScriptedEnv::Script> scripts) {
    std::vector<std::unique_ptr<env::Env>> envs;
    for (std::size_t i = 0; i < ids.size(); ++i) envs.push_back(std::make_unique<ScriptedEnv>(ids[i], scripts[i]));
    return batch_of(std::move(envs));
}

std::unique_ptr<env::BatchEnv> scripted(std::size_t n, ScriptedEnv::Script script) {
    return scripted(std::vector<std::uint32_t>(n, 0), std::vector<ScriptedEnv::Script>(n, script));
}

// The receiving end is declared first so that it outlives the handle, whose release stops and joins.
struct Run {
    Receiver<RolloutBatch> receiver;
    CollectorHandle handle;
};

Run start(std::unique_ptr<env::BatchEnv> envs, PolicyValueFn value_fn, PolicyActFn act_fn, std::uint64_t n_steps,
          std::size_t capacity = 2, double gamma = 0.9, double gae_lambda = 0.8) {
    auto [sender, receiver] = pl::make_channel<RolloutBatch>(capacity);
    auto handle = pl::collector_start(std::move(envs), std::move(value_fn), std::move(act_fn), std::move(sender),
                                      n_steps, gamma, gae_lambda);
    return Run{std::move(receiver), std::move(handle)};
}

std::optional<RolloutBatch> next(const Receiver<RolloutBatch>& receiver) {
    auto got = receiver.recv_for(kPatience);
    if (got.status == RecvStatus::TimedOut) ADD_FAILURE() << "no batch and no disconnection";
    return std::move(got.message);
}

// Receives until the collection thread has ended and the queue is drained; the number of batches received.
std::size_t drain(const Receiver<RolloutBatch>& receiver) {
    std::size_t batches = 0;
    while (next(receiver)) ++batches;
    return batches;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A batch of n environments whose rows are (env, steps taken by the batch): obs_dim 2. After its k-th step
// environment e has reward e + k, environment 0 terminates when k is even and environment 1 is truncated
// when k is a multiple of 3 (and nothing is reset). It records every action it is stepped with; its action
// space for step k is spaces[k] (the last one repeating); its reset can be held until the test lets it go.
struct Probe {
    std::vector<std::vector<std::string>> stepped;  // per step: the actions, as described by describe()
    std::latch reset_gate{1};
    bool gate_reset = false;
};

std::string describe(env::ActionRef action) {
    if (action.is_discrete()) return "d" + std::to_string(action.index());
    std::string text = "c";
    for (float v : action.values()) text += " " + std::to_string(v);
    return text;
}

class FakeBatch final : public env::BatchEnv {
public:
    FakeBatch(std::size_t n, std::vector<env::ActionSpace> spaces, std::shared_ptr<Probe> probe)
        : n_(n), spaces_(std::move(spaces)), probe_(std::move(probe)) {}

    vesk::Result<env::BatchStepResult> step_all(std::span<const env::Action> actions) override {
        env::BatchStepResult out = step(env::ActionBatch::of(actions));
        for (std::size_t e = 0; e < n_; ++e) out.obs.push_back(row(e));
        return out;
    }
    vesk::Result<env::BatchStepResult> step_all_flat(env::ActionBatch actions) override {
        env::BatchStepResult out = step(actions);
        for (std::size_t e = 0; e < n_; ++e) out.obs_flat.insert(out.obs_flat.end(), {float(e), float(steps_)});
        out.obs_dim = 2;
        return out;
    }
    vesk::Result<std::vector<env::Observation>> reset_all(std::optional<std::uint64_t>) override {
        if (probe_->gate_reset) probe_->reset_gate.wait();
        std::vector<env::Observation> obs;
        for (std::size_t e = 0; e < n_; ++e) obs.push_back(env::Observation::flat(row(e)));
        return obs;
    }
    std::size_t num_envs() const override { return n_; }
    const env::ActionSpace& action_space() const override {
        return spaces_[std::min<std::size_t>(steps_, spaces_.size() - 1)];
    }
    const env::ObsSpace& observation_space() const override { return obs_space_; }

private:
    std::vector<float> row(std::size_t e) const { return {float(e), float(steps_)}; }

    env::BatchStepResult step(env::ActionBatch actions) {
        std::vector<std::string>& record = probe_->stepped.emplace_back();
        for (std::size_t i = 0; i < actions.size(); ++i) record.push_back(describe(actions[i]));
        ++steps_;
        env::BatchStepResult out;
        out.terminated.assign(n_, 0);
        out.truncated.assign(n_, 0);
        for (std::size_t e = 0; e < n_; ++e) out.rewards.push_back(double(e + steps_));
        if (n_ > 0 && steps_ % 2 == 0) out.terminated[0] = 1;
        if (n_ > 1 && steps_ % 3 == 0) out.truncated[1] = 1;
        return out;
    }

    std::size_t n_;
    std::vector<env::ActionSpace> spaces_;
    std::shared_ptr<Probe> probe_;
    std::size_t steps_ = 0;
    env::ObsSpace obs_space_ = env::BoxSpace{{0, 0}, {1, 1}, {2}};
};

// Two scripted environments (ids 1 and 2, episodes of 2 and 3 steps), n_steps 3. Worked by hand from the
// scripted rows (id, steps since reset, resets), the row-sum values and the policy steps + 0.5:
// environment 0 ends its episode at step 1 and presents its reset row at step 2; environment 1 ends at step 2.
TEST(Collector, RecordsTwoEnvironmentsTimeMajorWithGaeOfEachEnvironment) {
    auto run = start(scripted({1, 2}, {{.episode_len = 2}, {.episode_len = 3}}), row_sums(3), scripted_policy(), 3);
    auto first = next(run.receiver);
    auto second = next(run.receiver);
    pl::collector_stop(run.handle);
    ASSERT_TRUE(first && second);
    const RolloutBatch& b = *first;

    EXPECT_EQ(b.observations, (vesk::UninitVector<float>{1, 0, 1, 2, 0, 1, 1, 1, 1, 2, 1, 1, 1, 0, 2, 2, 2, 1}));
    EXPECT_EQ(b.actions,
              (vesk::UninitVector<float>{0.5, 0.5, 1.5, 1.5, 0.5, 2.5}));  // as returned, stepped as 0 0 1 1 0 2
    EXPECT_EQ(b.rewards, (vesk::UninitVector<double>{100, 200, 101, 201, 100, 202}));
    EXPECT_EQ(b.dones, (vesk::UninitVector<double>{0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(b.values, (vesk::UninitVector<double>{2, 3, 3, 4, 3, 5}));
    EXPECT_EQ(b.log_probs, (vesk::UninitVector<double>{-10, -20, -11, -21, -10, -22}));
    EXPECT_EQ(b.obs_dim, 3u);
    EXPECT_EQ(b.act_dim, 1u);
    EXPECT_EQ(b.n_steps, 3u);
    EXPECT_EQ(b.n_envs, 2u);

    // Each environment on its own: its three steps, bootstrapped from the value of its row after the last
    // step ((1, 1, 2) and (2, 0, 2), both 4).
    const auto env0 = vesk::training::gae_batched(std::vector<double>{100, 101, 100}, std::vector<double>{2, 3, 3},
                                                  std::vector<double>{0, 1, 0}, std::vector<double>{4}, 3, 0.9, 0.8);
    const auto env1 = vesk::training::gae_batched(std::vector<double>{200, 201, 202}, std::vector<double>{3, 4, 5},
                                                  std::vector<double>{0, 0, 1}, std::vector<double>{4}, 3, 0.9, 0.8);
    vesk::UninitVector<double> advantages, returns;
    for (std::size_t t = 0; t < 3; ++t) {
        advantages.insert(advantages.end(), {env0.advantages[t], env1.advantages[t]});
        returns.insert(returns.end(), {env0.returns[t], env1.returns[t]});
    }
    EXPECT_EQ(b.advantages, advantages);
    EXPECT_EQ(b.returns, returns);

    // No reset between batches: the second starts from the rows that followed the first one's last step.
    ASSERT_GE(second->observations.size(), 6u);
    EXPECT_EQ(std::vector<float>(second->observations.begin(), second->observations.begin() + 6),
              (std::vector<float>{1, 1, 2, 2, 0, 2}));
}

// The same loop written plainly over an identical batch of cart-poles, stepped one Action per environment
// and read back row by row: the collector must agree to the bit over several batches and episode ends.
std::vector<RolloutBatch> reference_batches(env::VecEnv& envs, const PolicyValueFn& value_fn, const PolicyActFn& act_fn,
                                            std::size_t n_steps, std::size_t count) {
    const std::size_t n = envs.num_envs();
    std::vector<float> obs;
    auto reset = envs.reset_all(std::nullopt);
    for (auto& o : reset.value()) {
        auto row = std::move(o).flatten();
        obs.insert(obs.end(), row.begin(), row.end());
    }
    std::vector<RolloutBatch> batches;
    for (std::size_t b = 0; b < count; ++b) {
        RolloutBatch batch;
        batch.obs_dim = 4;
        batch.act_dim = 1;
        batch.n_steps = n_steps;
        batch.n_envs = n;
        for (std::size_t t = 0; t < n_steps; ++t) {
            auto values = value_fn(obs);
            auto [actions, log_probs] = act_fn(obs);
            std::vector<env::Action> stepped;
            for (float a : actions) stepped.push_back(env::Action::discrete(static_cast<std::uint32_t>(a)));
            batch.observations.insert(batch.observations.end(), obs.begin(), obs.end());
            batch.actions.insert(batch.actions.end(), actions.begin(), actions.end());
            batch.values.insert(batch.values.end(), values.begin(), values.end());
            batch.log_probs.insert(batch.log_probs.end(), log_probs.begin(), log_probs.end());
            auto result = envs.step_all(stepped);
            EXPECT_TRUE(result.ok());
            for (std::size_t e = 0; e < n; ++e) {
                batch.rewards.push_back(result.value().rewards[e]);
                batch.dones.push_back(result.value().terminated[e] || result.value().truncated[e] ? 1.0 : 0.0);
            }
            obs.clear();
            for (auto& row : result.value().obs) obs.insert(obs.end(), row.begin(), row.end());
        }
        const auto last_values = value_fn(obs);
        std::vector<double> rewards(n * n_steps), values(n * n_steps), dones(n * n_steps);
        for (std::size_t t = 0; t < n_steps; ++t) {
            for (std::size_t e = 0; e < n; ++e) {
                rewards[e * n_steps + t] = batch.rewards[t * n + e];
                values[e * n_steps + t] = batch.values[t * n + e];
                dones[e * n_steps + t] = batch.dones[t * n + e];
            }
        }
        const auto gae = vesk::training::gae_batched(rewards, values, dones, last_values, n_steps, 0.99, 0.95);
        for (std::size_t t = 0; t < n_steps; ++t) {
            for (std::size_t e = 0; e < n; ++e) {
                batch.advantages.push_back(gae.advantages[e * n_steps + t]);
                batch.returns.push_back(gae.returns[e * n_steps + t]);
            }
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

// A fused act-and-value callable serves every step; the separate callables serve only the last values of
// each batch, and the records are those the separate callables give.
TEST(Collector, AFusedActValueCallableReplacesValueThenActInEveryStep) {
    auto separate = std::make_shared<Calls>();
    auto fused_calls = std::make_shared<std::atomic<int>>(0);
    pl::PolicyActValueFn fused = [sums = row_sums(3), act = scripted_policy(),
                                  fused_calls](std::span<const float> obs) {
        ++*fused_calls;
        pl::ActValue av;
        av.values = sums(obs);
        std::tie(av.actions, av.log_probs) = act(obs);
        return av;
    };
    auto [sender, receiver] = pl::make_channel<RolloutBatch>(2);
    auto handle = pl::collector_start(scripted({1, 2}, {{.episode_len = 2}, {.episode_len = 3}}), row_sums(3, separate),
                                      scripted_policy(separate), std::move(sender), 3, 0.9, 0.8, fused);
    auto with_fused = next(receiver);
    pl::collector_stop(handle);
    ASSERT_TRUE(with_fused);
    EXPECT_EQ(separate->act.load(), 0);
    EXPECT_GE(separate->value.load(), 1);  // the last values
    EXPECT_GE(fused_calls->load(), 3);

    auto plain = start(scripted({1, 2}, {{.episode_len = 2}, {.episode_len = 3}}), row_sums(3), scripted_policy(), 3);
    auto without = next(plain.receiver);
    pl::collector_stop(plain.handle);
    ASSERT_TRUE(without);
    EXPECT_EQ(with_fused->observations, without->observations);
    EXPECT_EQ(with_fused->actions, without->actions);
    EXPECT_EQ(with_fused->rewards, without->rewards);
    EXPECT_EQ(with_fused->dones, without->dones);
    EXPECT_EQ(with_fused->values, without->values);
    EXPECT_EQ(with_fused->log_probs, without->log_probs);
    EXPECT_EQ(with_fused->advantages, without->advantages);
    EXPECT_EQ(with_fused->returns, without->returns);
}

TEST(Collector, CartPoleBatchesMatchAPlainLoopOverTheSameEnvironments) {
    constexpr std::size_t kEnvs = 5, kSteps = 40, kBatches = 3;
    // Pushing toward the side the cart is on ends episodes within a few dozen steps.
    auto policy = [](std::span<const float> row) { return std::pair{row[0] > 0.0f ? 1.0f : 0.0f, -double(row[2])}; };
    auto reference_envs = env::make_vec_env(env::EnvKind::CartPole, kEnvs, 7);
    const auto want = reference_batches(reference_envs.value(), row_sums(4), act_per_row(4, policy), kSteps, kBatches);

    auto envs = env::make_vec_env(env::EnvKind::CartPole, kEnvs, 7);
    auto run = start(std::make_unique<env::VecEnv>(std::move(envs).value()), row_sums(4), act_per_row(4, policy),
                     kSteps, 2, 0.99, 0.95);
    double episode_ends = 0;
    for (std::size_t b = 0; b < kBatches; ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        auto got = next(run.receiver);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->observations, want[b].observations);
        EXPECT_EQ(got->actions, want[b].actions);
        EXPECT_EQ(got->rewards, want[b].rewards);
        EXPECT_EQ(got->dones, want[b].dones);
        EXPECT_EQ(got->log_probs, want[b].log_probs);
        EXPECT_EQ(got->values, want[b].values);
        EXPECT_EQ(got->advantages, want[b].advantages);
        EXPECT_EQ(got->returns, want[b].returns);
        EXPECT_EQ(got->obs_dim, 4u);
        EXPECT_EQ(got->act_dim, 1u);
        EXPECT_EQ(got->n_steps, kSteps);
        EXPECT_EQ(got->n_envs, kEnvs);
        for (double d : got->dones) episode_ends += d;
    }
    EXPECT_GT(episode_ends, 0);
}

// Environments whose observations are wider than their space says: each one's row is written back in turn,
// and the record holds every value the environments gave.
TEST(Collector, EnvironmentsWiderThanTheirSpaceAreRecordedWhole) {
    auto run = start(scripted({1, 2}, {{.episode_len = 2, .wide = true}, {.episode_len = 2, .wide = true}}),
                     row_sums(4), scripted_policy(std::make_shared<Calls>(), 4), 2);
    auto first = next(run.receiver);
    auto second = next(run.receiver);
    pl::collector_stop(run.handle);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->observations, (vesk::UninitVector<float>{1, 0, 1, 0, 2, 0, 1, 0, 1, 1, 1, 0, 2, 1, 1, 0}));
    EXPECT_EQ(first->dones, (vesk::UninitVector<double>{0, 0, 1, 1}));
    EXPECT_EQ(first->values, (vesk::UninitVector<double>{2, 3, 3, 4}));
    EXPECT_EQ(first->obs_dim, 3u);
    ASSERT_GE(second->observations.size(), 8u);
    EXPECT_EQ(std::vector<float>(second->observations.begin(), second->observations.begin() + 8),
              (std::vector<float>{1, 0, 2, 0, 2, 0, 2, 0}));
}

// Eight scripted environments of id 0, whose reward is the index they were stepped with.
TEST(Collector, DiscreteActionsAreSaturatingTruncationsRecordedAsReturned) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> returned{1.7f, -3.0f, nan, 0.99f, -0.0f, 4294967040.0f, 4294967296.0f, inf};
    const vesk::UninitVector<double> stepped{1, 0, 0, 0, 0, 4294967040.0, 4294967295.0, 4294967295.0};
    PolicyActFn act = [&returned](std::span<const float>) {
        return std::pair{returned, std::vector<double>(returned.size(), 0.0)};
    };
    auto run = start(scripted(8, {.episode_len = 100}), row_sums(3), act, 1);
    auto batch = next(run.receiver);
    pl::collector_stop(run.handle);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->rewards, stepped);
    EXPECT_TRUE(same_bits(batch->actions, returned));
}

// The action space is asked at every step: Discrete, then MultiDiscrete (one index per value), then a Box
// of 2 cut into pieces of 2 values, the last one shorter.
TEST(Collector, BuildsActionsForTheActionSpaceOfEachStep) {
    auto probe = std::make_shared<Probe>();
    const std::vector<env::ActionSpace> spaces{env::DiscreteSpace{4}, env::MultiDiscreteSpace{{3}},
                                               env::BoxSpace{{-1, -1}, {1, 1}, {2}}};
    const std::vector<std::vector<float>> returned{
        {0.5f, 1.5f, 2.5f}, {1.2f, 0.0f, 2.7f}, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f}};
    auto calls = std::make_shared<std::atomic<int>>(0);
    PolicyActFn act = [&returned, calls](std::span<const float>) {
        const auto& values = returned[static_cast<std::size_t>((*calls)++) % returned.size()];
        return std::pair{values, std::vector<double>(3, 0.0)};
    };
    auto run = start(std::make_unique<FakeBatch>(3, spaces, probe), row_sums(2), act, 3);
    auto batch = next(run.receiver);
    pl::collector_stop(run.handle);
    ASSERT_TRUE(batch);
    ASSERT_GE(probe->stepped.size(), 3u);
    EXPECT_EQ(probe->stepped[0], (std::vector<std::string>{"d0", "d1", "d2"}));
    EXPECT_EQ(probe->stepped[1], (std::vector<std::string>{"d1", "d0", "d2"}));
    EXPECT_EQ(probe->stepped[2],
              (std::vector<std::string>{"c 0.500000 1.500000", "c 2.500000 3.500000", "c 4.500000"}));
    EXPECT_EQ(batch->actions,
              (vesk::UninitVector<float>{0.5f, 1.5f, 2.5f, 1.2f, 0.0f, 2.7f, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f}));
    EXPECT_EQ(batch->act_dim, 1u);
}

TEST(Collector, RecordsEachStepsRewardsAndEitherEndAsDone) {
    auto run = start(
        std::make_unique<FakeBatch>(3, std::vector<env::ActionSpace>{env::DiscreteSpace{2}}, std::make_shared<Probe>()),
        row_sums(2), scripted_policy(std::make_shared<Calls>(), 2), 3);
    auto batch = next(run.receiver);
    pl::collector_stop(run.handle);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->rewards, (vesk::UninitVector<double>{1, 2, 3, 2, 3, 4, 3, 4, 5}));
    EXPECT_EQ(batch->dones, (vesk::UninitVector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0}));  // terminated, then truncated
    EXPECT_EQ(batch->observations, (vesk::UninitVector<float>{0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1, 0, 2, 1, 2, 2, 2}));
}

TEST(Collector, ZeroStepsSendEmptyBatchesAfterOneValueCallEach) {
    auto calls = std::make_shared<Calls>();
    auto run = start(scripted(2, {}), row_sums(3, calls), scripted_policy(calls), 0, 1);
    for (int i = 0; i < 3; ++i) {
        auto batch = next(run.receiver);
        ASSERT_TRUE(batch);
        EXPECT_TRUE(batch->observations.empty() && batch->actions.empty() && batch->rewards.empty() &&
                    batch->dones.empty() && batch->log_probs.empty() && batch->values.empty() &&
                    batch->advantages.empty() && batch->returns.empty());
        EXPECT_EQ(batch->n_steps, 0u);
        EXPECT_EQ(batch->n_envs, 2u);
        EXPECT_EQ(batch->obs_dim, 3u);
        EXPECT_EQ(batch->act_dim, 1u);
    }
    pl::collector_stop(run.handle);
    EXPECT_GE(calls->value.load(), 3);
    EXPECT_EQ(calls->act.load(), 0);
}

// With n_steps 0 only the check before the first batch stands between the reset and a value call.
TEST(Collector, StopBeforeTheResetEndsWithoutCallingThePolicy) {
    for (std::uint64_t n_steps : {0, 4}) {
        SCOPED_TRACE("n_steps " + std::to_string(n_steps));
        auto probe = std::make_shared<Probe>();
        probe->gate_reset = true;
        auto calls = std::make_shared<Calls>();
        auto run = start(std::make_unique<FakeBatch>(2, std::vector<env::ActionSpace>{env::DiscreteSpace{2}}, probe),
                         row_sums(2, calls), scripted_policy(calls, 2), n_steps);
        run.handle.stop_flag.request_stop();
        probe->reset_gate.count_down();
        pl::collector_stop(run.handle);
        EXPECT_EQ(drain(run.receiver), 0u);
        EXPECT_EQ(calls->value.load(), 0);
        EXPECT_TRUE(probe->stepped.empty());
    }
}

// The stop request arrives during value call k: a step then completes and the thread ends at the next
// check. After the last step that check is the one after the send, so that batch is still sent; with
// n_steps 0 every value call is followed by a send and that check.
TEST(Collector, StopDuringAStepEndsAtTheNextCheck) {
    struct Case {
        std::uint64_t n_steps;
        int stop_during_value_call;
        std::size_t batches;
        int value_calls;
        int act_calls;
    };
    for (const Case c : {Case{3, 2, 0, 2, 2}, Case{3, 3, 1, 4, 3}, Case{0, 2, 2, 2, 0}}) {
        SCOPED_TRACE("n_steps " + std::to_string(c.n_steps) + ", stop during value call " +
                     std::to_string(c.stop_during_value_call));
        auto calls = std::make_shared<Calls>();
        auto reached = std::make_shared<std::latch>(1);
        auto go = std::make_shared<std::latch>(1);
        PolicyValueFn value = [sums = row_sums(3), calls, reached, go,
                               block_at = c.stop_during_value_call](std::span<const float> obs) {
            if (++calls->value == block_at) {
                reached->count_down();
                go->wait();
            }
            return sums(obs);
        };
        auto run = start(scripted(2, {}), value, scripted_policy(calls), c.n_steps, 8);
        reached->wait();
        run.handle.stop_flag.request_stop();
        go->count_down();
        pl::collector_stop(run.handle);
        EXPECT_EQ(drain(run.receiver), c.batches);
        EXPECT_EQ(calls->value.load(), c.value_calls);
        EXPECT_EQ(calls->act.load(), c.act_calls);
    }
}

// n_steps 1, capacity 2, nobody receiving: once the value call of the third batch's last values has run,
// two batches are queued and the thread is about to wait for room.
struct FullChannel {
    std::shared_ptr<std::latch> third_built = std::make_shared<std::latch>(1);
    Run run;

    FullChannel()
        : run(start(
              scripted(2, {.episode_len = 100}),
              [sums = row_sums(3), calls = std::make_shared<std::atomic<int>>(0),
               built = third_built](std::span<const float> obs) {
                  if (++*calls == 6) built->count_down();
                  return sums(obs);
              },
              scripted_policy(), 1)) {
        third_built->wait();
    }
};

TEST(Collector, StopWakesASendWaitingOnAFullChannelAndKeepsTheQueuedBatches) {
    testing::internal::CaptureStderr();
    FullChannel full;
    EXPECT_EQ(full.run.receiver.size(), 2u);
    pl::collector_stop(full.run.handle);
    pl::collector_stop(full.run.handle);  // finds no thread: returns at once
    EXPECT_FALSE(full.run.handle.join_handle);

    // The queued batches are the first two, in order: scripted rows count the steps since reset.
    for (float steps : {0.0f, 1.0f}) {
        auto got = full.run.receiver.try_recv();
        ASSERT_TRUE(got.received());
        EXPECT_EQ(got.message->observations[1], steps);
    }
    EXPECT_EQ(full.run.receiver.try_recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a stop is not an error
}

// A forked child has none of the parent's threads: the inherited handle names a pthread_t that a thread
// started in the child may carry. Stopping and releasing the copy let go of it at once and leave the
// parent's thread alone.
TEST(Collector, AForkedChildLetsGoOfAnInheritedHandle) {
    FullChannel full;
    // Lets the thread reach its wait for room: AddressSanitizer's allocator, unlike the C library's, may be
    // left locked in the child by a thread that was allocating at the fork.
    std::this_thread::sleep_for(50ms);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = full.run.handle.owner.made_here() ? 2 : 0;
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer refuses new threads after a multi-threaded fork
        // The child's own thread, which blocks for good: it likely gets the parent thread's pthread_t.
        std::thread(pause).detach();
#endif
        pl::collector_stop(full.run.handle);
        if (full.run.handle.join_handle) code = 3;
        { CollectorHandle released = std::move(full.run.handle); }  // a release stops the copy again
        _exit(code);
    }
    const std::optional<int> status = wait_or_kill(pid, kPatience);
    ASSERT_TRUE(status) << "the child waited for a thread it does not have";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // The parent's thread is still waiting to send its third batch.
    EXPECT_TRUE(full.run.handle.owner.made_here());
    for (int batch = 0; batch < 3; ++batch) EXPECT_TRUE(next(full.run.receiver));
}

TEST(Collector, DroppingTheReceiverEndsASendWaitingOnAFullChannel) {
    FullChannel full;
    full.run.receiver.reset();
    // Joined without a stop request: the refused send alone ends the thread.
    full.run.handle.join_handle->join();
    full.run.handle.join_handle.reset();
}

TEST(Collector, HandlesMoveAndAssigningOverALiveHandleStopsAndJoinsIt) {
    auto first = start(scripted(2, {}), row_sums(3), scripted_policy(), 2, 1);
    CollectorHandle handle = std::move(first.handle);
    EXPECT_FALSE(first.handle.join_handle);
    pl::collector_stop(first.handle);  // the moved-from handle owns no thread
    ASSERT_TRUE(next(first.receiver));

    auto [sender, receiver] = pl::make_channel<RolloutBatch>(1);
    handle = pl::collector_start(scripted(2, {}), row_sums(3), scripted_policy(), std::move(sender), 2, 0.9, 0.8);
    // The first thread was joined by the assignment: its sending end is gone once the queue is drained.
    drain(first.receiver);
    EXPECT_TRUE(next(receiver));
}

// Values beyond 64 bits, or bytes beyond a vector's range: refused on the caller's thread, before any policy
// call, with everything given released.
TEST(Collector, ABatchThatCannotBeHeldIsRefusedBeforeTheThreadStarts) {
    for (const std::uint64_t n_steps : {std::uint64_t{1} << 61, std::uint64_t{1} << 62}) {
        SCOPED_TRACE(n_steps);
        auto [sender, receiver] = pl::make_channel<RolloutBatch>(1);
        bool called = false;
        PolicyValueFn value = [&called](std::span<const float> obs) {
            called = true;
            return std::vector<double>(obs.size() / 3);
        };
        EXPECT_THROW(
            (void)pl::collector_start(scripted(2, {}), value, scripted_policy(), std::move(sender), n_steps, 0.9, 0.8),
            std::bad_alloc);
        EXPECT_FALSE(called);
        EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);
    }
}

// A callable given the thread's stop flag sees the stop request and throws CollectionStopped: the thread ends
// without a word.
TEST(Collector, ACallableThatSeesTheStopRequestEndsTheThreadQuietly) {
    std::stop_source stop_flag;
    std::atomic<bool> acting{false};
    PolicyActFn act = [&acting, token = stop_flag.get_token()](
                          std::span<const float>) -> std::pair<std::vector<float>, std::vector<double>> {
        acting = true;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(token.stop_requested()) << "the callable's flag is not the thread's";
        throw pl::CollectionStopped{};
    };
    testing::internal::CaptureStderr();
    auto [sender, receiver] = pl::make_channel<RolloutBatch>(1);
    auto handle = pl::collector_start(scripted(2, {}), row_sums(3), act, std::move(sender), 2, 0.9, 0.8, {}, stop_flag);
    while (!acting) std::this_thread::yield();
    pl::collector_stop(handle);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);
}

// Every way the thread ends on an error: the cause on standard error, batches sent before it still
// delivered, then the disconnection.
TEST(Collector, EndsOnErrorsWithTheCauseOnStandardErrorAndDisconnects) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<env::BatchEnv>()> envs;
        PolicyValueFn value;
        PolicyActFn act;
        std::uint64_t n_steps;
        std::size_t batches;
        std::string cause;
    };
    const auto two_actions = scripted_policy();
    int act_calls = 0;
    const std::vector<Case> cases{
        {"reset fails", [] { return scripted(2, {.fail_resets = true}); }, row_sums(3), two_actions, 2, 0,
         "resetting the environments failed: Environment error: scripted reset failure"},
        {"step fails in the second batch",
         [] {
             return scripted({0, 1}, {{.episode_len = 10}, {.episode_len = 10, .fail_step = 2}});
         },
         row_sums(3), two_actions, 1, 1,
         "stepping the environments failed: Environment error: scripted failure of env 1"},
        {"environment panics", [] { return scripted(2, {.panic_step = 1}); }, row_sums(3), two_actions, 2, 0,
         "scripted panic of env 0"},
        {"value callable throws", [] { return scripted(2, {}); },
         [](std::span<const float>) -> std::vector<double> { throw std::runtime_error("value model unavailable"); },
         two_actions, 2, 0, "value model unavailable"},
        {"act callable panics in the second batch", [] { return scripted(2, {}); }, row_sums(3),
         [&act_calls, two_actions](std::span<const float> obs) {
             if (++act_calls == 2) vesk::panic("act model unavailable");
             return two_actions(obs);
         },
         1, 1, "act model unavailable"},
        {"more actions than environments", [] { return scripted(2, {}); }, row_sums(3),
         [](std::span<const float>) {
             return std::pair{std::vector<float>(3, 0.0f), std::vector<double>(3, 0.0)};
         },
         2, 0, "stepping the environments failed: Shape mismatch: expected 2, got 3"},
        {"fewer values than environments", [] { return scripted(2, {}); }, row_sums(6), two_actions, 3, 0,
         "the value callable gave 3 values over 3 steps of 2 environments"},
        {"a box of no elements",
         [] {
             return std::make_unique<FakeBatch>(2, std::vector<env::ActionSpace>{env::BoxSpace{{}, {}, {0}}},
                                                std::make_shared<Probe>());
         },
         row_sums(2), two_actions, 2, 0, "chunk size must be non-zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        auto run = start(c.envs(), c.value, c.act, c.n_steps);
        const std::size_t batches = drain(run.receiver);
        pl::collector_stop(run.handle);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(batches, c.batches);
        EXPECT_NE(err.find(kEndedPrefix + c.cause), std::string::npos) << err;
    }
}

}  // namespace
