// ReplayBuffer: the uniform replay buffer with optional extra float32 columns.
#include <cstdint>
#include <numeric>
#include <string>

#include "buffer/ringbuf.hpp"
#include "src/buffer/push_row.hpp"
#include "src/buffer/replay_buffer.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Rebuilds the wrapper from the ring's saved state; the handles are not stored but derived.
ReplayBuffer ReplayBuffer::load_state(state::Reader& r) {
    ReplayBuffer b{buffer::RingBuffer::load_state(r), {}};
    // There is one handle per extra column in the loaded ring, numbered in order: with three
    // columns the handles are 0, 1 and 2, each naming the column of the same index.
    b.column_handles.resize(b.ring.extra_columns().size());
    std::iota(b.column_handles.begin(), b.column_handles.end(), std::uint64_t{0});
    return b;
}

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace replay_buffer_binding {

using Self = ReplayBuffer;

constexpr Decl kNew{"__new__", "capacity, obs_dim, act_dim"};
Self construct(const Args<kNew>& a) {
    std::uint64_t capacity = a.usize(0), obs_dim = a.usize(1), act_dim = a.usize(2);
    // A new buffer starts with no extra columns and so with no handles.
    return Self{unwrap(buffer::RingBuffer::create(capacity, obs_dim, act_dim)), {}};
}

constexpr Decl kRegisterColumn{"register_column", "name, dim",
                               "Register an extra f32 column. Returns an integer handle.\n\n"
                               "Example::\n\n"
                               "    lp = buf.register_column(\"log_prob\", 1)\n"
                               "    buf.push(obs, action, reward, term, trunc, next_obs)\n"
                               "    buf.push_extra(lp, np.array([0.5], dtype=np.float32))"};
// The ring returns the column's index, and the handle given back is that index's position in
// column_handles, so the first column registered gets handle 0.
Ref register_column(const Args<kRegisterColumn>& a) {
    Exclusive<Self> self(a.self());
    std::string name = a.string(0);
    std::uint64_t dim = a.usize(1);
    std::size_t index = unwrap(self->ring.register_column(std::move(name), dim));
    self->column_handles.push_back(index);
    return to_py(static_cast<std::uint64_t>(self->column_handles.size() - 1));
}

constexpr Decl kPushExtra{"push_extra", "handle, values",
                          "Push extra column data for the most recently pushed transition."};
Ref push_extra(const Args<kPushExtra>& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t handle = a.usize(0);
    auto values = a.array<float>(1);
    // The handle is checked against column_handles before it is used as an index, and an unknown
    // handle raises RuntimeError.
    if (handle >= self->column_handles.size()) throw runtime_error("invalid column handle: " + std::to_string(handle));
    auto view = values.view();
    // The values go to the column's entry for the most recently pushed transition.
    unwrap(self->ring.push_extra(self->column_handles[handle], view));
    return none();
}

constexpr Decl kPush{"push", "obs, action, reward, terminated, truncated, next_obs=None",
                     "Push a transition. ``next_obs`` defaults to zeros if omitted."};
Ref push(const Args<kPush>& a) {
    // The borrow is exclusive because the ring changes; PushRow fills next_obs with zeros when it
    // is omitted.
    Exclusive<Self> self(a.self());
    PushRow row(a);
    row.take_views();
    // The ring's push takes reward before action, unlike the Python order.
    unwrap(self->ring.push(row.obs, row.next_obs, row.reward, row.action, row.terminated, row.truncated));
    return none();
}

constexpr Decl kPushBatch{"push_batch", "obs, next_obs, actions, rewards, terminated, truncated",
                          "Push multiple transitions at once from flat numpy arrays.\n\n"
                          "Useful for vectorized environment collection where multiple\n"
                          "transitions are available simultaneously."};
Ref push_batch(const Args<kPushBatch>& a) {
    // The flags are uint8 arrays here, one byte per transition.
    Exclusive<Self> self(a.self());
    auto obs = a.array<float>(0);
    auto next_obs = a.array<float>(1);
    auto actions = a.array<float>(2);
    auto rewards = a.array<float>(3);
    auto terminated = a.array<std::uint8_t>(4);
    auto truncated = a.array<std::uint8_t>(5);
    // Contiguity is checked flags first, then the float columns.
    auto term = terminated.view();
    auto trunc = truncated.view();
    auto obs_view = obs.view();
    auto next_view = next_obs.view();
    auto actions_view = actions.view();
    auto rewards_view = rewards.view();
    // All six views are passed to the ring in the Python argument order.
    unwrap(self->ring.push_batch(obs_view, next_view, actions_view, rewards_view, term, trunc));
    return none();
}

constexpr Decl kSample{"sample", "batch_size, seed",
                       "Sample a batch. Returns a dict with numpy arrays.\n\n"
                       "Extra columns (if registered) appear as additional keys in the dict."};
Ref sample(const Args<kSample>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    // The lock is released only for the ring's sample; registered extra columns reach the dict
    // through sample_dict.
    auto batch = without_gil([&] { return self->ring.sample(batch_size, seed); });
    return sample_dict(unwrap(std::move(batch))).finish();
}

constexpr Decl kSampleRecent{"sample_recent", "batch_size, window_size, seed",
                             "Sample uniformly from only the most recent `window_size` transitions.\n\n"
                             "Implements sliding window replay for non-stationary RL: only recent\n"
                             "experience is used, discarding stale transitions from previous regimes."};
Ref sample_recent(const Args<kSampleRecent>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), window_size = a.usize(1), seed = a.usize(2);
    // window_size is passed straight to the ring along with the batch size and seed.
    auto batch = without_gil([&] { return self->ring.sample_recent(batch_size, window_size, seed); });
    return sample_dict(unwrap(std::move(batch))).finish();
}

// len() is the ring's count, read under a shared borrow.
std::size_t length(PyObject* self) { return Shared<Self>(self)->ring.count(); }

PyMethodDef kMethods[] = {
    method<register_column>(), method<push_extra>(),    method<push>(), method<push_batch>(),
    method<sample>(),          method<sample_recent>(), kEndMethods,
};

}  // namespace replay_buffer_binding
}  // namespace

template <>
const ClassSpec Class<ReplayBuffer>::spec{
    .name = "ReplayBuffer",
    .doc =
        "Fixed-capacity ring buffer with uniform random sampling.\n\n"
        "Supports optional extra f32 columns (e.g. log-probs, value estimates)\n"
        "registered via ``register_column()``.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state<ReplayBuffer>(),
};

VESK_REGISTER_CLASS(ReplayBuffer);

}  // namespace vesk::py
