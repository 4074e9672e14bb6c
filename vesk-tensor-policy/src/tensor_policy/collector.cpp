// The collection thread's callables over the shared policy, and the weight exchange.
#include "tensor_policy/collector.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/panic.hpp"

namespace vesk::tensor_policy {
namespace {

// Cuts a flat observation span into a [rows, obs_dim] shape, for example 12 values with obs_dim 4
// give [3, 4]; an obs_dim of 0 panics instead of dividing.
std::array<std::uint64_t, 2> row_shape(std::span<const float> obs, std::size_t obs_dim) {
    if (obs_dim == 0) panic("attempt to divide by zero");
    return {obs.size() / obs_dim, obs_dim};
}

// A read of the collection thread: a poisoned lock panics, a stop request ends the thread quietly.
template <class F>
void read_for_collection(const SharedPolicy& policy, const std::stop_token& stop, F&& f) {
    // with_read runs f under the read lock and can give up waiting when stop is requested. Each of
    // the three outcomes is handled, so control goes on only after Done.
    switch (policy.with_read(std::forward<F>(f), stop)) {
        case ReadOutcome::Done: return;
        case ReadOutcome::Poisoned: panic(std::string("policy lock poisoned: ") + kPoisonedLock);
        case ReadOutcome::Stopped: throw pipeline::CollectionStopped{};
    }
}

}  // namespace

// Each callable captures a copy of the SharedPolicy handle, obs_dim and the stop token. The read
// lock is held only for the policy call; the conversion to the pipeline's types happens after it
// is released.
std::pair<pipeline::PolicyActFn, pipeline::PolicyValueFn> make_policy_fns(const SharedPolicy& policy,
                                                                          std::size_t obs_dim, std::stop_token stop) {
    pipeline::PolicyActFn act = [policy, obs_dim, stop](std::span<const float> obs) {
        auto shape = row_shape(obs, obs_dim);
        // Filled inside the locked callback. The other outcomes panic or throw, so it is set when
        // it is read below.
        std::optional<nn::NetResult<ActOutput>> result;
        read_for_collection(policy, stop,
                            [&](const TensorPolicy& p) { result.emplace(p.act(nn::TensorView(obs, shape))); });
        // A failing act on the collection thread panics, with the error's debug text.
        if (!*result) panic("policy act failed: " + result->error().debug());
        ActOutput& out = result->value();
        // The pipeline takes log-probabilities as doubles, so each float is widened.
        std::vector<double> log_probs(out.log_probs.begin(), out.log_probs.end());
        return std::pair{std::move(out.actions), std::move(log_probs)};
    };
    pipeline::PolicyValueFn value = [policy, obs_dim, stop](std::span<const float> obs) {
        auto shape = row_shape(obs, obs_dim);
        std::optional<nn::NetResult<std::vector<float>>> result;
        read_for_collection(policy, stop,
                            [&](const TensorPolicy& p) { result.emplace(p.value(nn::TensorView(obs, shape))); });
        if (!*result) panic("policy value failed: " + result->error().debug());
        const std::vector<float>& v = result->value();
        // The values are widened to doubles for the pipeline, in row order.
        return std::vector<double>(v.begin(), v.end());
    };
    return {std::move(act), std::move(value)};
}

// Both networks run under one read lock and one call, so the values and actions come from the same
// weights.
pipeline::PolicyActValueFn make_act_value_fn(const SharedPolicy& policy, std::size_t obs_dim, std::stop_token stop) {
    return [policy, obs_dim, stop](std::span<const float> obs) {
        auto shape = row_shape(obs, obs_dim);
        std::optional<nn::NetResult<ActValueOutput>> result;
        read_for_collection(
            policy, stop, [&](const TensorPolicy& p) { result.emplace(p.act_and_value(nn::TensorView(obs, shape))); });
        // The values come first, as with the separate callables, so a failure reads as theirs would.
        if (!*result) panic("policy value failed: " + result->error().debug());
        ActValueOutput& out = result->value();
        pipeline::ActValue av;
        av.values.assign(out.values.begin(), out.values.end());
        av.actions = std::move(out.act.actions);
        av.log_probs.assign(out.act.log_probs.begin(), out.act.log_probs.end());
        return av;
    };
}

// A poisoned lock becomes a Backend error here, not a panic as on the collection thread.
nn::NetResult<std::vector<float>> flatten_policy_weights(const SharedPolicy& policy) {
    std::vector<float> out;
    if (!policy.with_read([&](const TensorPolicy& p) { out = p.flatten(); }))
        return nn::NetError::backend(std::string("Failed to acquire read lock: ") + kPoisonedLock);
    return out;
}

// The spare layer storage is taken out under spare_mutex, so the conversion itself runs without
// that lock and without the policy lock. nn::prepare_weights may reuse the spare buffers.
nn::NetResult<PreparedWeights> prepare_policy_weights(const SharedPolicy& policy, std::span<const float> weights) {
    std::vector<nn::DenseValues> spare;
    {
        std::lock_guard lock(policy.state_->spare_mutex);
        spare.swap(policy.state_->spare);
    }
    // Made before the conversion, so a failing conversion returns nothing here and the object
    // leaves with empty layers.
    PreparedWeights prepared(policy, {});
    auto layers = nn::prepare_weights(policy.layout(), weights, std::move(spare));
    if (!layers) return layers.error();
    prepared.layers = std::move(layers.value());
    return prepared;
}

// Where a sync made at the same time has given its storage back already, this one's is freed.
PreparedWeights::~PreparedWeights() {
    // Gives nothing back when there are no layers, no shared state, or owner_ does not report this
    // process as its maker.
    if (layers.empty() || !policy_.state_ || !owner_.made_here()) return;
    std::lock_guard lock(policy_.state_->spare_mutex);
    if (policy_.state_->spare.empty()) policy_.state_->spare.swap(layers);
}

// The weights change only under a held write. A write that fails on a poisoned lock returns a
// Backend error.
nn::NetStatus swap_policy_weights(PendingWrite& write, PreparedWeights& prepared) {
    if (!write.write([&](TensorPolicy& p) { p.swap_weights(prepared.layers); }))
        return nn::NetError::backend(std::string("Failed to acquire write lock: ") + kPoisonedLock);
    return {};
}

// The conversion runs before the swap, while the caller's write may still be only announced.
nn::NetStatus load_policy_weights(PendingWrite& write, std::span<const float> weights) {
    auto prepared = prepare_policy_weights(write.policy(), weights);
    if (!prepared) return prepared.error();
    return swap_policy_weights(write, prepared.value());
}

// The weights are converted before the write is announced, so readers are not held up during the
// conversion. claim() then blocks until the write can be taken.
nn::NetStatus load_policy_weights(const SharedPolicy& policy, std::span<const float> weights) {
    auto prepared = prepare_policy_weights(policy, weights);
    if (!prepared) return prepared.error();
    PendingWrite write(policy);
    write.claim();
    return swap_policy_weights(write, prepared.value());
}

// Announces the write as soon as the object is made.
PendingWrite::PendingWrite(const SharedPolicy& policy) : policy_(policy) { lock().announce(); }

// Undoes whatever the write still holds: an announced write is withdrawn and a claimed one is
// released.
PendingWrite::~PendingWrite() {
    if (!owner_.made_here()) return;
    switch (state_) {
        case State::Announced: lock().withdraw(); return;
        case State::Claimed: lock().release(); return;
        case State::Withdrawn: return;
    }
}

// A write that is already claimed returns true without asking the lock again. Otherwise the result
// is whether the lock granted the claim within the timeout.
bool PendingWrite::claim_for(std::chrono::nanoseconds timeout) {
    if (state_ == State::Withdrawn) panic("claiming a withdrawn write");
    if (state_ == State::Announced && lock().claim_for(timeout)) state_ = State::Claimed;
    return claimed();
}

// Blocks until the lock grants the claim. Calling it again after a claim does nothing.
void PendingWrite::claim() {
    if (state_ == State::Withdrawn) panic("claiming a withdrawn write");
    if (claimed()) return;
    lock().claim();
    state_ = State::Claimed;
}

// Only reports whether the write became claimable within the timeout; it does not take the claim.
bool PendingWrite::wait_claimable_for(std::chrono::nanoseconds timeout) {
    if (state_ != State::Announced) panic("waiting to claim a write that is not announced");
    return lock().wait_claimable_for(timeout);
}

// Allowed only from Announced. Afterwards the destructor has nothing to undo.
void PendingWrite::withdraw() {
    if (state_ != State::Announced) panic("withdrawing a write that is not announced");
    lock().withdraw_quietly();
    state_ = State::Withdrawn;
}

// Sets the state back to Announced, so a withdrawn write can be announced again.
void PendingWrite::announce() {
    lock().announce();
    state_ = State::Announced;
}

// Panics unless the write is currently claimed.
void PendingWrite::check_claimed() const {
    if (!claimed()) panic("writing the policy without holding its write claim");
}

}  // namespace vesk::tensor_policy
