// The `tensor` policy shared between a collection thread and the training side: SharedPolicy (the policy
// behind a writer-first lock that a panicking writer poisons), its announced writes, the act and value
// callables of the collection thread, and the flat weight exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/fork_generation.hpp"
#include "nn/net_error.hpp"
#include "pipeline/policy_fn.hpp"
#include "tensor_policy/actor_critic.hpp"
#include "tensor_policy/policy_lock.hpp"

namespace vesk::tensor_policy {

// The text a poisoned lock reports.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// What became of a read.
enum class ReadOutcome {
    Done,      // the function ran
    Poisoned,  // a writer had failed inside: the function did not run
    Stopped,   // a stop request ended the wait for the lock: the function did not run
};

class PendingWrite;
class PreparedWeights;

// A TensorPolicy shared by reference counting; copies share the one policy, freed with the last copy.
class SharedPolicy {
public:
    explicit SharedPolicy(TensorPolicy policy) : state_(std::make_shared<State>(std::move(policy))) {}

    // The policy's parameter list (TensorPolicy::parameters), which never changes: read without the lock.
    const std::vector<ParamInfo>& layout() const { return state_->layout; }

    // Runs f(const TensorPolicy&) under a read lock (alongside other readers). The lock lets no new reader
    // in while a writer of another thread waits, so a stop request through `stop` also ends the wait.
    template <class F>
    ReadOutcome with_read(F&& f, const std::stop_token& stop) const {
        if (!state_->lock.lock_shared(stop)) return ReadOutcome::Stopped;
        struct Leave {
            PolicyLock& lock;
            ~Leave() { lock.unlock_shared(); }
        } leave{state_->lock};
        if (state_->poisoned.load(std::memory_order_relaxed)) return ReadOutcome::Poisoned;
        f(std::as_const(state_->policy));
        return ReadOutcome::Done;
    }

    // As above, waiting for the lock however long: true, or false without running f when poisoned.
    template <class F>
    bool with_read(F&& f) const {
        return with_read(std::forward<F>(f), std::stop_token{}) == ReadOutcome::Done;
    }

    // Runs f(TensorPolicy&) under the write lock and returns true; false without running f when poisoned.
    // An exception leaving f poisons the lock before it propagates.
    template <class F>
    bool with_write(F&& f) const;

    bool poisoned() const { return state_->poisoned.load(std::memory_order_relaxed); }
    long holders() const { return state_.use_count(); }

private:
    friend class PendingWrite;
    friend class PreparedWeights;
    friend nn::NetResult<PreparedWeights> prepare_policy_weights(const SharedPolicy&, std::span<const float>);
    struct State {
        explicit State(TensorPolicy p) : layout(p.parameters()), policy(std::move(p)) {}
        const std::vector<ParamInfo> layout;
        PolicyLock lock;
        std::atomic<bool> poisoned{false};
        TensorPolicy policy;
        std::mutex spare_mutex;
        std::vector<nn::DenseValues> spare;  // storage of values swapped out, for the next prepare to fill
    };
    std::shared_ptr<State> state_;
};

// A write of the calling thread, announced from construction on: no reader of another thread enters the
// policy meanwhile, so the collection thread begins no new act or value call. The writer then claims the
// lock, in bounded slices if it must look at something between them (with the announcement withdrawn while
// it looks, if what it runs there may wait for a reader), and writes without waiting again. For one thread:
// made, claimed, written and released on it. Its release withdraws the announcement or ends the
// claim; in a process forked since it was made, it leaves the lock alone (the parent's threads may have
// held the lock's mutex at the fork).
class PendingWrite {
public:
    explicit PendingWrite(const SharedPolicy& policy);
    ~PendingWrite();
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;

    // Waits at most `timeout` for the readers inside and other writers to leave: true once this write holds
    // the lock (and on every later call), false on timeout.
    bool claim_for(std::chrono::nanoseconds timeout);
    // As claim_for, without a time limit.
    void claim();
    bool claimed() const { return state_ == State::Claimed; }
    const SharedPolicy& policy() const { return policy_; }
    // Waits at most `timeout` until the lock could be claimed at once (true), still announced, without
    // claiming it: a claim_for(0ns) then takes it unless a reader came in since.
    bool wait_claimable_for(std::chrono::nanoseconds timeout);

    // Runs f() with the announcement withdrawn, so that readers of other threads (the collection thread
    // among them) go on meanwhile, and announces the write again once f has returned: for code that may
    // wait for such a reader, as a signal handler that joins a thread reading the policy does. The readers
    // waiting are not woken (PolicyLock::withdraw_quietly): an f that returns at once lets nobody in, as a
    // rule. Only before the claim (else a panic). When f throws, the write stays withdrawn and its release
    // has nothing to end.
    template <class F>
    void withdrawn(F&& f) {
        withdraw();
        std::forward<F>(f)();
        announce();
    }

    // Runs f(TensorPolicy&) under the claim, which must be held (else a panic); true, or false without
    // running f when poisoned. An exception leaving f poisons the lock before it propagates.
    template <class F>
    bool write(F&& f) {
        SharedPolicy::State& s = *policy_.state_;
        check_claimed();
        if (s.poisoned.load(std::memory_order_relaxed)) return false;
        try {
            f(s.policy);
        } catch (...) {
            s.poisoned.store(true, std::memory_order_relaxed);
            throw;
        }
        return true;
    }

private:
    enum class State { Announced, Withdrawn, Claimed };
    void check_claimed() const;
    void withdraw();
    void announce();
    PolicyLock& lock() const { return policy_.state_->lock; }

    SharedPolicy policy_;
    ProcessOwner owner_;
    State state_ = State::Announced;
};

template <class F>
bool SharedPolicy::with_write(F&& f) const {
    PendingWrite write(*this);
    write.claim();
    return write.write(std::forward<F>(f));
}

// The act callable (first) and the value callable (second), each holding a reference to the policy and
// obs_dim. A call cuts its observations into rows of obs_dim values and runs the policy under the read
// lock. A poisoned lock, an obs_dim of 0 or an error of the policy (such as a length that is not a multiple
// of obs_dim) is a broken invariant: the call panics, ending the collection thread. A stop request through
// `stop` that comes while the call waits for the lock (behind a writer) throws pipeline::CollectionStopped.
std::pair<pipeline::PolicyActFn, pipeline::PolicyValueFn> make_policy_fns(const SharedPolicy& policy,
                                                                          std::size_t obs_dim,
                                                                          std::stop_token stop = {});

// The fused callable of the collection thread (pipeline::PolicyActValueFn): both networks of each row in
// one pass under one read lock, giving what the value callable and then the act callable would. Fails as
// they do.
pipeline::PolicyActValueFn make_act_value_fn(const SharedPolicy& policy, std::size_t obs_dim,
                                             std::stop_token stop = {});

// Every parameter, laid end to end in the store's order (see actor_critic.hpp). A poisoned lock gives
// Backend "Failed to acquire read lock: ...".
nn::NetResult<std::vector<float>> flatten_policy_weights(const SharedPolicy& policy);

// New values of every parameter, laid out as the networks keep them, made from a flat vector without the
// policy's lock (prepare_policy_weights) and put in place under a claim (swap_policy_weights), which leaves
// the values they replaced here: a write that holds the lock only as long as a few pointers take to change.
// Released, they give their storage to the policy, which the next prepare fills again: weights synced again
// and again are neither allocated nor freed after the first time, for the price of one more copy of them.
// In a process forked since they were made, they are freed instead (another thread of the parent may have
// held the policy's spare at the fork).
class PreparedWeights {
public:
    PreparedWeights(const SharedPolicy& policy, std::vector<nn::DenseValues> layers)
        : layers(std::move(layers)), policy_(policy) {}
    ~PreparedWeights();
    PreparedWeights(PreparedWeights&&) = default;
    PreparedWeights& operator=(PreparedWeights&&) = delete;

    std::vector<nn::DenseValues> layers;

private:
    SharedPolicy policy_;
    ProcessOwner owner_;
};

// The values a load of `weights` would write (TensorPolicy::load), taking no lock, in the storage the last
// values swapped out left; a vector of the wrong length is refused with the load's ShapeMismatch.
nn::NetResult<PreparedWeights> prepare_policy_weights(const SharedPolicy& policy, std::span<const float> weights);

// Puts prepared values in place under a claim already held (so without waiting), or Backend "Failed to
// acquire write lock: ..." for a poisoned lock, with nothing changed. On success `prepared` holds the
// values replaced.
nn::NetStatus swap_policy_weights(PendingWrite& write, PreparedWeights& prepared);

// Replaces every parameter from a flat vector: prepared first, then swapped in under the write lock. A
// poisoned lock gives Backend "Failed to acquire write lock: ..."; a vector of the wrong length a
// ShapeMismatch (TensorPolicy::load), with nothing written.
nn::NetStatus load_policy_weights(const SharedPolicy& policy, std::span<const float> weights);
// As above, under a claim already held (so without waiting).
nn::NetStatus load_policy_weights(PendingWrite& write, std::span<const float> weights);

}  // namespace vesk::tensor_policy
