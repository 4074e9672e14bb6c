// EpisodeTracker: episode spans over the positions of a caller's ring, and seeded windows inside them.
#include <cstdint>

#include "buffer/episode.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

using buffer::EpisodeTracker;

// Declared here and defined at the end of the file, once kMethods exists.
template <>
const ClassSpec Class<EpisodeTracker>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace episode_tracker_binding {

using Self = EpisodeTracker;

constexpr Decl kNew{"__new__", "ring_capacity"};
// Construction goes through Self::create, whose result is unwrapped, rather than through a
// constructor.
Self construct(const Args<kNew>& a) { return unwrap(Self::create(a.usize(0))); }

constexpr Decl kNotifyPush{"notify_push", "write_pos, done"};
// Calls that change the tracker take Exclusive access; the read-only ones take Shared.
Ref notify_push(const Args<kNotifyPush>& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t write_pos = a.usize(0);
    bool done = a.boolean(1);
    self->notify_push(write_pos, done);
    return none();
}

constexpr Decl kInvalidateOverwritten{"invalidate_overwritten", "write_pos, count"};
// Passes on the ring position written and how many positions were overwritten, so the tracker can
// drop episodes touching them.
Ref invalidate_overwritten(const Args<kInvalidateOverwritten>& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t write_pos = a.usize(0), count = a.usize(1);
    self->invalidate_overwritten(write_pos, count);
    return none();
}

constexpr Decl kNumCompleteEpisodes{"num_complete_episodes"};
Ref num_complete_episodes(const Args<kNumCompleteEpisodes>& a) {
    return to_py(Shared<Self>(a.self())->num_complete_episodes());
}

constexpr Decl kSampleWindows{"sample_windows", "batch_size, seq_len, seed",
                              "Sample windows. Returns list of (episode_idx, ring_start, length) tuples."};
// The seed is handed to sample_windows along with batch_size and seq_len, and each window becomes
// an (episode_idx, ring_start, length) tuple.
Ref sample_windows(const Args<kSampleWindows>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seq_len = a.usize(1), seed = a.usize(2);
    auto windows = unwrap(self->sample_windows(batch_size, seq_len, seed));
    // PyList_New leaves every slot empty; the loop fills each one before the list is returned.
    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(windows.size()))));
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const buffer::EpisodeWindow& w = windows[i];
        Ref idx = to_py(w.episode_idx), start = to_py(w.ring_start), len = to_py(w.length);
        // PyTuple_Pack takes its own references to the three items; PyList_SET_ITEM steals the
        // tuple's reference, so the tuple is not released here.
        PyObject* tuple = check_api(PyTuple_Pack(3, idx.get(), start.get(), len.get()));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    return list;
}

// The table ends with kEndMethods.
PyMethodDef kMethods[] = {
    method<notify_push>(), method<invalidate_overwritten>(), method<num_complete_episodes>(), method<sample_windows>(),
    kEndMethods,
};

}  // namespace episode_tracker_binding
}  // namespace

template <>
const ClassSpec Class<EpisodeTracker>::spec{
    .name = "EpisodeTracker",
    .doc = "Tracks episode boundaries within a ring buffer for sequence sampling.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = saved_state<EpisodeTracker>(),
};

// Registers the spec under the class.
VESK_REGISTER_CLASS(EpisodeTracker);

}  // namespace vesk::py
