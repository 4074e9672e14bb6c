// The rollout collector: a thread that steps a batch of environments with a policy's actions, records each
// cycle time-major with GAE advantages and returns, and sends it down a pipeline channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/fork_generation.hpp"
#include "env/batch_env.hpp"
#include "pipeline/channel.hpp"
#include "pipeline/policy_fn.hpp"
#include "pipeline/rollout_batch.hpp"

namespace vesk::pipeline {

// Everything the collection thread owns. Only the stop flag (shared with the handle) and the callables
// (which share their policy) are seen by other threads. Released, whatever ended the thread, in the order
// batch_env, stop_flag, value_fn, act_fn, act_value_fn, sender: the channel disconnects only once the rest
// is gone.
struct CollectorTask {
    Sender<RolloutBatch> sender;
    std::unique_ptr<env::BatchEnv> batch_env;
    std::stop_token stop_flag;
    PolicyValueFn value_fn;
    PolicyActFn act_fn;
    // When set, each step takes its values and actions from this one call instead of value_fn and act_fn;
    // the last values of a batch still come from value_fn.
    PolicyActValueFn act_value_fn;
    std::uint64_t n_steps = 0;
    double gamma = 0.0;
    double gae_lambda = 0.0;

    CollectorTask(Sender<RolloutBatch> sender, std::unique_ptr<env::BatchEnv> batch_env, std::stop_token stop_flag,
                  PolicyValueFn value_fn, PolicyActFn act_fn, std::uint64_t n_steps, double gamma, double gae_lambda);
    CollectorTask(CollectorTask&&) noexcept = default;
    CollectorTask& operator=(CollectorTask&&) = delete;
    ~CollectorTask();
};

// The stop flag and join handle of one collection thread. Releasing the handle stops and joins the thread,
// so no thread outlives its handle. A copy that a forked child inherited names a thread that does not exist
// there: releasing or stopping it only lets go of the copy (see collector_stop).
struct CollectorHandle {
    std::stop_source stop_flag;
    std::optional<std::thread> join_handle;  // present until the first collector_stop
    ProcessOwner owner;                      // the process that started the thread

    CollectorHandle(std::stop_source stop_flag, std::thread thread);
    CollectorHandle(CollectorHandle&& other) noexcept;
    // The handle that was here is released (stopped and joined) along with `other`.
    CollectorHandle& operator=(CollectorHandle other) noexcept;
    ~CollectorHandle();
};

// Starts the collection thread over `batch_env` (non-null), which it owns from now on, as the owner of
// `sender`. Throws std::bad_alloc, before the thread starts, when the buffers of one batch cannot be
// allocated (or their lengths exceed 64 bits). Panics "failed to spawn thread: {}" when the system refuses a
// thread. Everything given is released on either failure.
// An act_value_fn, when given, serves every step in place of value_fn and act_fn (see CollectorTask).
// `stop_flag` becomes the thread's stop flag, for callables that must see a stop request themselves.
CollectorHandle collector_start(std::unique_ptr<env::BatchEnv> batch_env, PolicyValueFn value_fn, PolicyActFn act_fn,
                                Sender<RolloutBatch> sender, std::uint64_t n_steps, double gamma, double gae_lambda,
                                PolicyActValueFn act_value_fn = {}, std::stop_source stop_flag = {});

// Requests a stop and waits until the thread has ended; a waiting send gives up at once, dropping its batch.
// A later call only requests the stop again. Panics "failed to join thread: {}" when the system refuses the
// join (the thread then finishes on its own). On a handle inherited through fork it touches neither the
// stop flag (the parent's thread may have been waiting on it) nor the thread: both are kept, unreleased, for
// the life of the process (keep_forever).
void collector_stop(CollectorHandle& handle);

// The thread body. Resets the batch once, then repeats until stopped: n_steps steps of every environment
// (value, then act, then one batch step), the last values, GAE, and a send. The stop flag is read before the
// first batch, at the start of every step and after every send, so a batch whose steps are complete is
// still sent. Nothing escapes: a reset or step error, a callable's exception or panic, or a broken invariant
// ends the thread with its cause on standard error; a send refused because every receiver is gone, or a
// callable's CollectionStopped, ends it quietly.
void collector_loop(CollectorTask task);

}  // namespace vesk::pipeline
