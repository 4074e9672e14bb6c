// PolicyCollector: CartPole rollouts collected on a background thread with a shared `tensor` policy,
// received as dicts of arrays, with the policy's weights exchanged as one flat float32 vector.
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/fork_generation.hpp"
#include "common/parallel_copy.hpp"
#include "env/registry.hpp"
#include "pipeline/collector.hpp"
#include "pipeline/pipeline.hpp"
#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"
#include "src/nn/live_collectors.hpp"
#include "src/nn/net_result.hpp"
#include "src/pipeline/pipeline_wait.hpp"
#include "tensor_policy/collector.hpp"

namespace vesk::py {

// The native record. The collection thread owns the environments and the only sending end of the
// channel, so the receiving end reports a disconnected pipeline once the thread has ended and the queue
// is drained.
struct PolicyCollector {
    std::optional<tensor_policy::SharedPolicy> policy;  // shared with the thread's callables
    pipeline::Pipeline pipeline;                        // its sending end has moved into the thread
    LiveCollector handle;
    ProcessOwner owner;  // a copy in a forked child shares the parent's locks, which its thread may hold

    PolicyCollector(tensor_policy::SharedPolicy shared, pipeline::Pipeline channel, pipeline::CollectorHandle h)
        : policy(std::move(shared)), pipeline(std::move(channel)), handle(std::move(h)) {}
    // The policy reference first, then the channel ends, then the thread: with the receiving end gone, a
    // send waiting for room fails at once, so the join never waits for a consumer. A copy in a forked child
    // keeps the policy and the channel ends unreleased (the policy's lock may be held for good there, and the
    // parent's thread keeps the channel alive anyway), and the handle only lets go of itself.
    ~PolicyCollector() {
        if (!owner.made_here()) {
            keep_forever(std::move(policy));
            keep_forever(std::move(pipeline));
        }
        policy.reset();
        pipeline.sender.reset();
        pipeline.receiver.reset();
        handle.take().reset();
    }

    // RuntimeError in a forked child: every use of the copy would wait on or write into the parent's state.
    void check_owner() const { check_owner_is_here(owner); }

    static void check_owner_is_here(const ProcessOwner& owner) {
        if (!owner.made_here())
            throw runtime_error("PolicyCollector belongs to process " + std::to_string(owner.pid()) +
                                ": a copy of the collector in another process cannot use it");
    }
};

template <>
const ClassSpec Class<PolicyCollector>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace policy_collector_binding {

using Self = PolicyCollector;
using pipeline::RolloutBatch;

// The policy reads the environments' observations and chooses among their actions, so its widths must be
// theirs: checked before the thread starts, which would otherwise end at its first step.
void check_policy_fits(const env::VecEnv& envs, std::uint64_t obs_dim, std::uint64_t n_actions) {
    const std::uint64_t obs_size = env::flat_dim(envs.observation_space());
    const std::uint64_t action_count = std::get<env::DiscreteSpace>(envs.action_space()).n;
    if (obs_dim != obs_size)
        throw value_error("obs_dim " + std::to_string(obs_dim) + " does not match CartPole-v1's observation size " +
                          std::to_string(obs_size));
    if (n_actions != action_count)
        throw value_error("n_actions " + std::to_string(n_actions) + " does not match CartPole-v1's action count " +
                          std::to_string(action_count));
}

constexpr Decl kNew{"__new__",
                    "env_id, n_envs, obs_dim, n_actions, n_steps, hidden=64, lr=2.5e-4, gamma=0.99, "
                    "gae_lambda=0.95, seed=42, capacity=2"};
Self construct(const Args<kNew>& a) {
    const std::string env_id = a.string(0);
    const std::uint64_t n_envs = a.usize(1);
    const std::uint64_t obs_dim = a.usize(2);
    const std::uint64_t n_actions = a.usize(3);
    const std::uint64_t n_steps = a.usize(4);
    const std::uint64_t hidden = a.usize(5);
    const double lr = a.f64(6);
    const double gamma = a.f64(7);
    const double gae_lambda = a.f64(8);
    const std::uint64_t seed = a.usize(9);
    const std::uint64_t capacity = a.usize(10);

    if (env_id != "CartPole" && env_id != "CartPole-v1")
        throw value_error(
            "PolicyCollector currently supports only CartPole-v1 (the native CartPole environment). "
            "Got '" +
            env_id + "'.");
    tensor_policy::SharedPolicy policy(
        unwrap(tensor_policy::TensorPolicy::create(obs_dim, n_actions, hidden, seed, lr)));
    if (capacity == 0) throw value_error("capacity must be >= 1");
    pipeline::Pipeline channel = pipeline::pipeline_new(capacity);
    auto envs = std::make_unique<env::VecEnv>(unwrap(env::make_vec_env(env::EnvKind::CartPole, n_envs, seed)));
    check_policy_fits(*envs, obs_dim, n_actions);
    // The callables see the thread's stop request themselves while they wait behind a weight sync, whose
    // thread may never come back to finish it (one parked at interpreter exit).
    std::stop_source stop_flag;
    auto [act_fn, value_fn] = tensor_policy::make_policy_fns(policy, obs_dim, stop_flag.get_token());
    auto act_value_fn = tensor_policy::make_act_value_fn(policy, obs_dim, stop_flag.get_token());
    std::optional<pipeline::CollectorHandle> handle;
    try {
        handle.emplace(pipeline::collector_start(std::move(envs), std::move(value_fn), std::move(act_fn),
                                                 std::move(channel.sender), n_steps, gamma, gae_lambda,
                                                 std::move(act_value_fn), std::move(stop_flag)));
    } catch (const std::bad_alloc&) {
        throw PyError(PyExc_MemoryError, "cannot allocate a rollout batch of " + std::to_string(n_steps) +
                                             " steps of " + std::to_string(n_envs) + " environments");
    }
    return Self(std::move(policy), std::move(channel), std::move(*handle));
}

// Twelve entries; every array takes over one of the batch's vectors without a copy.
Ref rollout_batch_to_dict(RolloutBatch&& batch) {
    Dict d;
    d.set("observations", to_array(std::move(batch.observations)));
    d.set("actions", to_array(std::move(batch.actions)));
    d.set("rewards", to_array(std::move(batch.rewards)));
    d.set("dones", to_array(std::move(batch.dones)));
    d.set("log_probs", to_array(std::move(batch.log_probs)));
    d.set("values", to_array(std::move(batch.values)));
    d.set("advantages", to_array(std::move(batch.advantages)));
    d.set("returns", to_array(std::move(batch.returns)));
    d.set_usize("obs_dim", batch.obs_dim);
    d.set_usize("act_dim", batch.act_dim);
    d.set_usize("n_steps", batch.n_steps);
    d.set_usize("n_envs", batch.n_envs);
    return d.finish();
}

constexpr Decl kRecv{"recv", "",
                     "Receive the next rollout batch (blocks until available).\n"
                     "\n"
                     "Returns a dict with numpy arrays: observations, actions, rewards,\n"
                     "dones, log_probs, values, advantages, returns, plus shape metadata."};
// A signal handler may fork: every look at signals is followed by a check that this is still the collector's
// process.
Ref recv(const Args<kRecv>& a) {
    Shared<Self> self(a.self());
    self->check_owner();
    const auto still_here = [&self] { self->check_owner(); };
    return rollout_batch_to_dict(unwrap(recv_interruptibly(self->pipeline, still_here)));
}

constexpr Decl kTryRecv{"try_recv", "", "Try to receive a batch without blocking. Returns None if empty."};
Ref try_recv(const Args<kTryRecv>& a) {
    Shared<Self> self(a.self());
    self->check_owner();
    std::optional<RolloutBatch> received = try_recv_after_signals(self->pipeline, [&self] { self->check_owner(); });
    if (!received) return none();
    return rollout_batch_to_dict(std::move(*received));
}

// A handle of the collector's policy and the process it belongs to, taken under a shared borrow that ends
// here: the weight exchange waits for the policy's lock with the handle alone, so a stop() or the collector's
// release on another thread is never refused for it, and the policy lives on for the exchange whatever they
// free.
struct PolicyHandle {
    tensor_policy::SharedPolicy policy;
    ProcessOwner owner;
};

PolicyHandle policy_of(PyObject* self) {
    Shared<Self> collector(self);
    collector->check_owner();
    return {*collector->policy, collector->owner};
}

constexpr Decl kSyncWeights{"sync_weights", "weights",
                            "Synchronize weights from a flat f32 numpy array.\n"
                            "\n"
                            "Call this after each PyTorch optimizer step to update the policy\n"
                            "used for collection."};
Ref sync_weights(const Args<kSyncWeights>& a) {
    auto weights = parallel_copy_to_vector(a.array<float>(0).view());
    const PolicyHandle handle = policy_of(a.self());
    // The write is announced first: the collection thread begins no new act or value call, and no reader
    // of another thread enters, until it is done. The wait for the calls already running is done without
    // the interpreter lock, in slices with a look at signals between them; the write is then this thread's.
    // Signals are handled once more before the write: a sync interrupted by a signal handler's exception
    // has written nothing. A handler may call into this collector (the claim lets this thread's own reads
    // and writes through) or fork (the child stops at the owner check).
    tensor_policy::PendingWrite write(handle.policy);
    const auto still_here = [&handle] { Self::check_owner_is_here(handle.owner); };
    wait_interruptibly(
        [&](std::chrono::nanoseconds slice) -> std::optional<bool> {
            if (write.claim_for(slice)) return true;
            return std::nullopt;
        },
        still_here);
    check_signals();
    still_here();
    // The copy is the only part of the sync that keeps other Python threads waiting.
    unwrap(tensor_policy::load_policy_weights(write, weights));
    return none();
}

constexpr Decl kGetWeights{"get_weights", "",
                           "Extract the current weights of the collection policy as a flat f32 numpy array.\n"
                           "\n"
                           "Use this to initialize PyTorch parameters from the policy's random\n"
                           "initialization."};
Ref get_weights(const Args<kGetWeights>& a) {
    const tensor_policy::SharedPolicy policy = policy_of(a.self()).policy;
    // The read lock waits for a sync_weights of another thread: without the interpreter lock, as there.
    return to_array(unwrap(without_gil([&] { return tensor_policy::flatten_policy_weights(policy); })));
}

constexpr Decl kStop{"stop", "", "Stop the background collection thread."};
Ref stop(const Args<kStop>& a) {
    Exclusive<Self> self(a.self());
    // The join needs nothing of the interpreter: the thread sees the flag within one step, or at once
    // while it waits on a full channel.
    if (std::optional<pipeline::CollectorHandle> handle = self->handle.take()) pipeline::collector_stop(*handle);
    return none();
}

std::size_t length(PyObject* self) {
    Shared<Self> collector(self);
    collector->check_owner();
    return pipeline::pipeline_len(collector->pipeline);
}

PyMethodDef kMethods[] = {
    method<recv>(), method<try_recv>(), method<sync_weights>(), method<get_weights>(), method<stop>(), kEndMethods,
};

constexpr char kNoCopies[] =
    "a PolicyCollector cannot be pickled or copied: it runs a collection thread, which no other process or "
    "copy can share; keep its weights (get_weights()) and give them to a new collector (sync_weights())";

}  // namespace policy_collector_binding
}  // namespace

template <>
const ClassSpec Class<PolicyCollector>::spec{
    .name = "PolicyCollector",
    .doc =
        "Rollout collector powered by the native `tensor` policy.\n"
        "\n"
        "Policy inference runs entirely in native code, with no Python calls during\n"
        "collection: a background thread loops over environment step, policy action,\n"
        "policy value, GAE and channel send.\n"
        "\n"
        "Python receives completed batches via ``recv()``, runs its PyTorch backward pass\n"
        "and optimizer step, then calls ``sync_weights()`` to update the collection policy.\n"
        "\n"
        "Args:\n"
        "    env_id: environment id (currently \"CartPole-v1\", the native environment)\n"
        "    n_envs: number of parallel environments\n"
        "    obs_dim: observation dimension\n"
        "    n_actions: number of discrete actions\n"
        "    n_steps: rollout length per batch\n"
        "    hidden: hidden layer width (default 64)\n"
        "    lr: learning rate (default 2.5e-4)\n"
        "    gamma: discount factor (default 0.99)\n"
        "    gae_lambda: GAE lambda (default 0.95)\n"
        "    seed: random seed (default 42)\n"
        "    capacity: pipeline buffer capacity (default 2)",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .drop_without_gil = true,
    .state = refuses_copies<kNoCopies>(),
};

VESK_REGISTER_CLASS(PolicyCollector);

}  // namespace vesk::py
