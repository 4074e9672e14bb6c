// MmapReplayBuffer: the two-tier replay buffer with its memory-mapped spill file.
#include <cstdint>
#include <string>

#include "buffer/mmap.hpp"
#include "src/buffer/push_row.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared ahead so that Saved and the bindings can refer to the spec defined at the end.
template <>
const ClassSpec Class<buffer::MmapStore>::spec;

// The state of both tiers; loading writes the cold rows into the loading buffer's own spill file.
template <>
struct Saved<buffer::MmapStore> {
    // The saved version follows the store's own kStateVersion.
    static constexpr std::int64_t version = buffer::MmapStore::kStateVersion;
    static void save_config(const buffer::MmapStore& s, state::Writer& w) { s.save_config(w); }
    // Saving the rows can fail, unlike saving the config, so its result goes through unwrap.
    static void save_state(const buffer::MmapStore& s, state::Writer& w) { unwrap(s.save_state(w)); }
    // Loading first reads everything into a separate Loaded value; the live buffer is changed only
    // later, by assign.
    static buffer::MmapStore::Loaded load(state::Reader& r) { return buffer::MmapStore::read_state(r); }
    // assign can fail while it writes the cold rows, and unwrap reports that failure.
    static void assign(buffer::MmapStore& s, buffer::MmapStore::Loaded&& l) { unwrap(s.load_state(std::move(l))); }
};

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace mmap_replay_buffer_binding {

using Self = buffer::MmapStore;

constexpr Decl kNew{"__new__", "hot_capacity, total_capacity, obs_dim, act_dim, cold_path"};
// cold_path is moved into create along with the two capacities and the two dimensions.
Self construct(const Args<kNew>& a) {
    std::uint64_t hot_capacity = a.usize(0), total_capacity = a.usize(1), obs_dim = a.usize(2), act_dim = a.usize(3);
    std::string cold_path = a.string(4);
    return unwrap(Self::create(hot_capacity, total_capacity, obs_dim, act_dim, std::move(cold_path)));
}

constexpr Decl kPush{"push", "obs, action, reward, terminated, truncated, next_obs=None"};
Ref push(const Args<kPush>& a) {
    // The borrow is exclusive because push changes the tiers; PushRow converts the arguments
    // before take_views checks contiguity.
    Exclusive<Self> self(a.self());
    PushRow row(a);
    row.take_views();
    // The core push takes next_obs second and action third, unlike the Python order.
    unwrap(self->push(row.obs, row.next_obs, row.action, row.reward, row.terminated, row.truncated));
    return none();
}

constexpr Decl kPushBatch{"push_batch", "obs, next_obs, actions, rewards, terminated, truncated",
                          "Push multiple transitions at once from flat numpy arrays."};
// Unlike ReplayBuffer.push_batch, this reads terminated and truncated as float32 arrays, not
// uint8.
Ref push_batch(const Args<kPushBatch>& a) {
    Exclusive<Self> self(a.self());
    auto obs = a.array<float>(0);
    auto next_obs = a.array<float>(1);
    auto actions = a.array<float>(2);
    auto rewards = a.array<float>(3);
    auto terminated = a.array<float>(4);
    auto truncated = a.array<float>(5);
    // Views are taken only after all six arrays are converted, and in argument order.
    auto obs_view = obs.view();
    auto next_view = next_obs.view();
    auto actions_view = actions.view();
    auto rewards_view = rewards.view();
    auto term_view = terminated.view();
    auto trunc_view = truncated.view();
    unwrap(self->push_batch(obs_view, next_view, actions_view, rewards_view, term_view, trunc_view));
    return none();
}

// Keeps the interpreter lock and borrows exclusively: the sample may remap the spill file.
constexpr Decl kSample{"sample", "batch_size, seed"};
Ref sample(const Args<kSample>& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    // The dict is built after the sample returns, and the lock is not released at any point.
    return sample_dict(unwrap(self->sample(batch_size, seed))).finish();
}

constexpr Decl kClose{"close"};
Ref close(const Args<kClose>& a) {
    // close needs an exclusive borrow, like push, and its failure is reported through unwrap.
    unwrap(Exclusive<Self>(a.self())->close());
    return none();
}

// len() reports the store's len() under a shared borrow.
std::size_t length(PyObject* self) { return Shared<Self>(self)->len(); }

PyMethodDef kMethods[] = {
    method<push>(), method<push_batch>(), method<sample>(), method<close>(), kEndMethods,
};

// The refusal message handed to saved_state_without_copies below.
constexpr char kNoCopies[] =
    "an MmapReplayBuffer cannot be pickled or copied: its older rows live in a spill file of its own, which "
    "no copy may share; save state_dict() and load it with load_state_dict() into a new MmapReplayBuffer made "
    "with a cold_path of its own";

}  // namespace mmap_replay_buffer_binding
}  // namespace

// The state hooks come from Saved above, while copying is refused with kNoCopies.
template <>
const ClassSpec Class<buffer::MmapStore>::spec{
    .name = "MmapReplayBuffer",
    .doc =
        "Memory-mapped replay buffer that spills to disk when RAM is exceeded.\n\n"
        "Hot (recent) data stays in memory; cold (overflow) data is memory-mapped\n"
        "from a file for lazy on-demand paging.\n\n"
        "The spill file at ``cold_path`` is this buffer's own: created with mode 0600,\n"
        "never opened through a symbolic link, and removed by ``close()`` only if it is\n"
        "still the file the buffer created. So a buffer cannot be pickled or copied:\n"
        "``state_dict()`` holds every row of both tiers (the path is not part of it),\n"
        "and ``load_state_dict()`` writes the cold rows into the loading buffer's own\n"
        "file, made with the same capacities and dimensions.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state_without_copies<buffer::MmapStore, kNoCopies>(),
};

VESK_REGISTER_CLASS(buffer::MmapStore);

}  // namespace vesk::py
