// The collection thread: its loop, the batch actions built from a policy's action values, start and stop.
#include "pipeline/collector.hpp"

#include <cxxabi.h>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/checked.hpp"
#include "common/forced_unwind.hpp"
#include "common/panic.hpp"
#include "common/uninit_vector.hpp"
#include "env/spaces.hpp"
#include "training/gae.hpp"

namespace vesk::pipeline {
namespace {

// The thread has no caller to return an error to: without this line a user would only see that no batch
// arrives any more.
void report_end(const std::string& cause) {
    std::fprintf(stderr, "_vesk_core: the rollout collector thread ended: %s\n", cause.c_str());
    std::fflush(stderr);
}

// Truncation toward zero, saturating: NaN and negative values give 0, values above 4294967040 (the largest
// float below 2^32) the largest index.
std::uint32_t discrete_index(float value) {
    if (!(value > 0.0f)) return 0;
    if (value > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

template <class To, class From>
void append(To& to, const From& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// The record buffers of one batch, filled time-major: step by step, environment by environment.
struct Records {
    UninitVector<float> observations;
    UninitVector<float> actions;
    UninitVector<double> rewards;
    UninitVector<double> dones;
    UninitVector<double> values;
    UninitVector<double> log_probs;

    explicit Records(const RolloutLengths& room) {
        observations.reserve(room.observations);
        actions.reserve(room.actions);
        for (auto* per_step : {&rewards, &dones, &values, &log_probs}) per_step->reserve(room.per_step);
    }
};

class Collection {
public:
    explicit Collection(CollectorTask& task);

    // Until a stop request, a failure, or a send that nobody can receive any more.
    void run();

private:
    bool stop_requested() const { return task_.stop_flag.stop_requested(); }
    // false when the reset failed (reported).
    bool reset();
    // Nothing when the batch was abandoned: a stop request or a failure (reported).
    std::optional<RolloutBatch> collect(const RolloutLengths& room);
    // false when the step failed (reported).
    bool step(Records& records);
    // Borrows `action_values` (Box) or indices_ (discrete) until the next call.
    env::ActionBatch build_actions(std::span<const float> action_values);
    std::span<const env::Action> owned(env::ActionBatch actions);
    // Writes `rows` into obs_ from `pos` on, advancing `pos`.
    void overwrite_obs(std::span<const float> rows, std::size_t& pos);
    void advantages_and_returns(const Records& records, std::span<const double> last_values,
                                UninitVector<double>& advantages, UninitVector<double>& returns) const;

    CollectorTask& task_;
    env::BatchEnv& envs_;
    const std::size_t n_envs_;
    const std::size_t obs_dim_;
    const std::size_t act_dim_;
    // The observation every environment presents now, environment after environment. Its length is set by
    // the reset and never changes.
    UninitVector<float> obs_;
    // Whether obs_ is n_envs_ rows of obs_dim_ values, so the flat step fills a whole replacement in one
    // block. Otherwise each environment's observation comes separately and is written back in turn.
    bool flat_ = false;
    std::vector<std::uint32_t> indices_;  // the discrete actions of the current step
    std::vector<env::Action> actions_;    // the current step's actions for the per-environment step
};

Collection::Collection(CollectorTask& task)
    : task_(task),
      envs_(*task.batch_env),
      n_envs_(envs_.num_envs()),
      obs_dim_(env::flat_dim(envs_.observation_space())),
      act_dim_(env::flat_dim(envs_.action_space())) {}

void Collection::run() {
    if (!reset()) return;
    // The stop flag is read here, at the start of every step and after every send; never between a batch's
    // last step and its send.
    if (stop_requested()) return;
    auto room = rollout_lengths(obs_dim_, act_dim_, task_.n_steps, n_envs_);
    if (!room) panic("a rollout batch of these sizes cannot be held: " + room.error().display());
    for (;;) {
        auto batch = collect(room.value());
        if (!batch) return;
        // Disconnected: nobody can receive it. Stopped: the stop request came while the channel was full.
        if (!task_.sender.send(std::move(*batch), task_.stop_flag).sent()) return;
        if (stop_requested()) return;
    }
}

bool Collection::reset() {
    auto reset = envs_.reset_all(std::nullopt);
    if (!reset) {
        report_end("resetting the environments failed: " + reset.error().display());
        return false;
    }
    obs_.clear();
    for (env::Observation& observation : reset.value()) append(obs_, std::move(observation).flatten());
    flat_ = checked_mul(n_envs_, obs_dim_) == obs_.size();
    return true;
}

std::optional<RolloutBatch> Collection::collect(const RolloutLengths& room) {
    Records records(room);
    for (std::uint64_t t = 0; t < task_.n_steps; ++t) {
        if (stop_requested()) return std::nullopt;
        if (!step(records)) return std::nullopt;
    }
    const std::vector<double> last_values = task_.value_fn(obs_);
    UninitVector<double> advantages;
    UninitVector<double> returns;
    advantages_and_returns(records, last_values, advantages, returns);
    return RolloutBatch{
        .observations = std::move(records.observations),
        .actions = std::move(records.actions),
        .rewards = std::move(records.rewards),
        .dones = std::move(records.dones),
        .log_probs = std::move(records.log_probs),
        .values = std::move(records.values),
        .advantages = std::move(advantages),
        .returns = std::move(returns),
        .obs_dim = obs_dim_,
        .act_dim = act_dim_,
        .n_steps = task_.n_steps,
        .n_envs = n_envs_,
    };
}

bool Collection::step(Records& records) {
    ActValue policy;
    if (task_.act_value_fn) {
        policy = task_.act_value_fn(obs_);
    } else {
        policy.values = task_.value_fn(obs_);
        std::tie(policy.actions, policy.log_probs) = task_.act_fn(obs_);
    }
    const std::vector<double>& values = policy.values;
    const std::vector<float>& action_values = policy.actions;
    const std::vector<double>& log_probs = policy.log_probs;
    const env::ActionBatch actions = build_actions(action_values);
    append(records.observations, obs_);
    append(records.actions, action_values);
    append(records.values, values);
    append(records.log_probs, log_probs);

    auto stepped = flat_ ? envs_.step_all_flat(actions) : envs_.step_all(owned(actions));
    if (!stepped) {
        report_end("stepping the environments failed: " + stepped.error().display());
        return false;
    }
    env::BatchStepResult& result = stepped.value();
    if (std::min({result.rewards.size(), result.terminated.size(), result.truncated.size()}) < n_envs_)
        panic("a batch step reported " + std::to_string(result.rewards.size()) + " rewards for " +
              std::to_string(n_envs_) + " environments");
    for (std::size_t e = 0; e < n_envs_; ++e) {
        records.rewards.push_back(result.rewards[e]);
        records.dones.push_back(result.terminated[e] || result.truncated[e] ? 1.0 : 0.0);
    }

    // An environment whose episode ended reports the observation after its reset; the terminal ones are
    // not recorded.
    std::size_t pos = 0;
    if (!flat_) {
        for (const std::vector<float>& row : result.obs) overwrite_obs(row, pos);
    } else if (result.obs_flat.size() == obs_.size()) {
        obs_ = std::move(result.obs_flat);
    } else {
        overwrite_obs(result.obs_flat, pos);
    }
    return true;
}

env::ActionBatch Collection::build_actions(std::span<const float> action_values) {
    const env::ActionSpace& space = envs_.action_space();
    if (std::holds_alternative<env::BoxSpace>(space)) {
        const std::size_t chunk = env::flat_dim(space);
        if (chunk == 0) panic("chunk size must be non-zero");
        const std::size_t n = action_values.size();
        // The last action is shorter when the values do not fill it.
        return env::ActionBatch::continuous(action_values, n / chunk + (n % chunk != 0), chunk);
    }
    indices_.resize(action_values.size());
    std::transform(action_values.begin(), action_values.end(), indices_.begin(), discrete_index);
    return env::ActionBatch::discrete(indices_);
}

std::span<const env::Action> Collection::owned(env::ActionBatch actions) {
    actions_.clear();
    for (std::size_t i = 0; i < actions.size(); ++i) actions_.push_back(actions[i].to_action());
    return actions_;
}

void Collection::overwrite_obs(std::span<const float> rows, std::size_t& pos) {
    if (rows.size() > obs_.size() - pos)
        panic("the new observations exceed the " + std::to_string(obs_.size()) + " values of the current observation");
    std::copy(rows.begin(), rows.end(), obs_.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += rows.size();
}

// GAE runs per environment, so the time-major records are laid out environment-major for it and the
// results laid back.
void Collection::advantages_and_returns(const Records& records, std::span<const double> last_values,
                                        UninitVector<double>& advantages, UninitVector<double>& returns) const {
    const std::size_t n_steps = task_.n_steps;
    const std::size_t n_envs = n_envs_;
    const std::size_t total = records.rewards.size();  // n_steps * n_envs: one reward per environment and step
    if (records.values.size() < total)
        panic("the value callable gave " + std::to_string(records.values.size()) + " values over " +
              std::to_string(n_steps) + " steps of " + std::to_string(n_envs) + " environments");
    if (n_steps > 0 && last_values.size() != n_envs)
        panic("the value callable gave " + std::to_string(last_values.size()) + " last values for " +
              std::to_string(n_envs) + " environments");

    auto rewards = uninit_vector<double>(total);
    auto values = uninit_vector<double>(total);
    auto dones = uninit_vector<double>(total);
    for (std::size_t t = 0; t < n_steps; ++t) {
        for (std::size_t e = 0; e < n_envs; ++e) {
            const std::size_t time_major = t * n_envs + e;
            const std::size_t env_major = e * n_steps + t;
            rewards[env_major] = records.rewards[time_major];
            values[env_major] = records.values[time_major];
            dones[env_major] = records.dones[time_major];
        }
    }
    const auto gae = training::gae_batched(rewards, values, dones, last_values, n_steps, task_.gamma, task_.gae_lambda);

    advantages.reserve(total);
    returns.reserve(total);
    for (std::size_t t = 0; t < n_steps; ++t) {
        for (std::size_t e = 0; e < n_envs; ++e) {
            advantages.push_back(gae.advantages[e * n_steps + t]);
            returns.push_back(gae.returns[e * n_steps + t]);
        }
    }
}

// The buffers of one batch, reserved together and released at once: the records, and the advantages and
// returns that GAE adds to them at the end of the batch, all held by the batch that is sent. The thread
// would reserve them for every batch. Their blocks go back to the block cache, where the thread's first
// batch finds them.
void reserve_one_batch(const env::BatchEnv& envs, std::uint64_t n_steps) {
    auto room = rollout_lengths(env::flat_dim(envs.observation_space()), env::flat_dim(envs.action_space()), n_steps,
                                envs.num_envs());
    if (!room) throw std::bad_alloc();
    try {
        Records records(room.value());
        UninitVector<double> advantages, returns;
        advantages.reserve(room.value().per_step);
        returns.reserve(room.value().per_step);
    } catch (const std::length_error&) {
        throw std::bad_alloc();  // beyond a vector's range: no more allocatable than a length beyond 64 bits
    }
}

}  // namespace

CollectorTask::CollectorTask(Sender<RolloutBatch> sender, std::unique_ptr<env::BatchEnv> batch_env,
                             std::stop_token stop_flag, PolicyValueFn value_fn, PolicyActFn act_fn,
                             std::uint64_t n_steps, double gamma, double gae_lambda)
    : sender(std::move(sender)),
      batch_env(std::move(batch_env)),
      stop_flag(std::move(stop_flag)),
      value_fn(std::move(value_fn)),
      act_fn(std::move(act_fn)),
      n_steps(n_steps),
      gamma(gamma),
      gae_lambda(gae_lambda) {}

CollectorTask::~CollectorTask() {
    batch_env.reset();
    stop_flag = {};
    value_fn = nullptr;
    act_fn = nullptr;
    act_value_fn = nullptr;
    sender.reset();
}

CollectorHandle::CollectorHandle(std::stop_source stop, std::thread thread)
    : stop_flag(std::move(stop)), join_handle(std::move(thread)) {}

CollectorHandle::CollectorHandle(CollectorHandle&& other) noexcept
    : stop_flag(std::move(other.stop_flag)),
      join_handle(std::exchange(other.join_handle, std::nullopt)),
      owner(other.owner) {}

CollectorHandle& CollectorHandle::operator=(CollectorHandle other) noexcept {
    std::swap(stop_flag, other.stop_flag);
    std::swap(join_handle, other.join_handle);
    std::swap(owner, other.owner);
    return *this;
}

CollectorHandle::~CollectorHandle() {
    try {
        collector_stop(*this);
    } catch (const Panic&) {
        // A failed join is already on standard error and the thread left to finish; a destructor cannot
        // raise it further.
    }
}

CollectorHandle collector_start(std::unique_ptr<env::BatchEnv> batch_env, PolicyValueFn value_fn, PolicyActFn act_fn,
                                Sender<RolloutBatch> sender, std::uint64_t n_steps, double gamma, double gae_lambda,
                                PolicyActValueFn act_value_fn, std::stop_source stop_flag) {
    if (!batch_env) panic("the collector needs a batch of environments");
    reserve_one_batch(*batch_env, n_steps);
    CollectorTask task(std::move(sender), std::move(batch_env), stop_flag.get_token(), std::move(value_fn),
                       std::move(act_fn), n_steps, gamma, gae_lambda);
    task.act_value_fn = std::move(act_value_fn);
    std::thread thread;
    try {
        // On failure the task, moved into the thread's state, is released with it.
        thread = std::thread(collector_loop, std::move(task));
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what());
    }
    return CollectorHandle(std::move(stop_flag), std::move(thread));
}

void collector_stop(CollectorHandle& handle) {
    if (!handle.owner.made_here()) {
        // A stop request would run the stop callback of the parent's waiting send, on a condition variable
        // whose lock that thread may have held at the fork; a join or detach would name whatever thread
        // of this process now carries the parent thread's pthread_t.
        keep_forever(std::exchange(handle.stop_flag, std::stop_source(std::nostopstate)));
        if (handle.join_handle) keep_forever(*std::exchange(handle.join_handle, std::nullopt));
        return;
    }
    handle.stop_flag.request_stop();
    if (!handle.join_handle) return;
    std::thread thread = std::move(*handle.join_handle);
    handle.join_handle.reset();
    if (!thread.joinable()) return;
    try {
        thread.join();
    } catch (const std::system_error& e) {
        // Joining from the collection thread itself: it sees the stop request and ends on its own.
        thread.detach();
        panic(std::string("failed to join thread: ") + e.what());
    }
}

VESK_CATCHES_FORCED_UNWIND void collector_loop(CollectorTask task) {
    try {
        Collection(task).run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const CollectionStopped&) {
        // A stop request, seen by a callable.
    } catch (const std::exception& e) {
        report_end(e.what());
    } catch (...) {
        report_end("an exception of unknown type");
    }
}

}  // namespace vesk::pipeline
