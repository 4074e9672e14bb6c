// The `tensor` policy shared between a collection thread and the training side: SharedPolicy (the policy
// behind a reader-writer lock that a panicking writer poisons), the act and value callables of the
// collection thread, and the flat weight exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "nn/net_error.hpp"
#include "pipeline/policy_fn.hpp"
#include "tensor_policy/actor_critic.hpp"

namespace vesk::tensor_policy {

// The text a poisoned lock reports.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A TensorPolicy shared by reference counting; copies share the one policy, freed with the last copy.
class SharedPolicy {
public:
    explicit SharedPolicy(TensorPolicy policy) : state_(std::make_shared<State>(std::move(policy))) {}

    // Runs f(const TensorPolicy&) under the read lock (alongside other readers) and returns true; returns
    // false without running f when the lock is poisoned.
    template <class F>
    bool with_read(F&& f) const {
        std::shared_lock lock(state_->mutex);
        if (state_->poisoned.load(std::memory_order_relaxed)) return false;
        f(std::as_const(state_->policy));
        return true;
    }

    // Runs f(TensorPolicy&) under the write lock and returns true; false without running f when poisoned.
    // An exception leaving f poisons the lock before it propagates.
    template <class F>
    bool with_write(F&& f) const {
        std::unique_lock lock(state_->mutex);
        if (state_->poisoned.load(std::memory_order_relaxed)) return false;
        try {
            f(state_->policy);
        } catch (...) {
            state_->poisoned.store(true, std::memory_order_relaxed);
            throw;
        }
        return true;
    }

    // Waits until no other thread holds the lock, and holds it no longer than that: for a writer that must
    // act between the wait and the write, which the lock would otherwise keep others waiting for.
    void wait_unlocked() const { std::unique_lock lock(state_->mutex); }

    bool poisoned() const { return state_->poisoned.load(std::memory_order_relaxed); }
    long holders() const { return state_.use_count(); }

private:
    struct State {
        explicit State(TensorPolicy p) : policy(std::move(p)) {}
        std::shared_mutex mutex;
        std::atomic<bool> poisoned{false};
        TensorPolicy policy;
    };
    std::shared_ptr<State> state_;
};

// The act callable (first) and the value callable (second), each holding a reference to the policy and
// obs_dim. A call cuts its observations into rows of obs_dim values and runs the policy under the read
// lock. A poisoned lock, an obs_dim of 0 or an error of the policy (such as a length that is not a multiple
// of obs_dim) is a broken invariant: the call panics, ending the collection thread.
std::pair<pipeline::PolicyActFn, pipeline::PolicyValueFn> make_policy_fns(const SharedPolicy& policy,
                                                                          std::size_t obs_dim);

// The fused callable of the collection thread (pipeline::PolicyActValueFn): both networks of each row in
// one pass under one read lock, giving what the value callable and then the act callable would. Fails as
// they do.
pipeline::PolicyActValueFn make_act_value_fn(const SharedPolicy& policy, std::size_t obs_dim);

// Every parameter, laid end to end in the store's order (see actor_critic.hpp). A poisoned lock gives
// Backend "Failed to acquire read lock: ...".
nn::NetResult<std::vector<float>> flatten_policy_weights(const SharedPolicy& policy);

// Replaces every parameter from a flat vector under the write lock. A poisoned lock gives Backend
// "Failed to acquire write lock: ..."; a vector of the wrong length a ShapeMismatch (TensorPolicy::load),
// with nothing written.
nn::NetStatus load_policy_weights(const SharedPolicy& policy, std::span<const float> weights);

}  // namespace vesk::tensor_policy
