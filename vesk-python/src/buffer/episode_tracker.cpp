// EpisodeTracker: episode spans over the positions of a caller's ring, and seeded windows inside them.
#include <cstdint>

#include "buffer/episode.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

using buffer::EpisodeTracker;

template <>
const ClassSpec Class<EpisodeTracker>::spec;

namespace {

using Self = EpisodeTracker;

constexpr FnDesc kNew{"EpisodeTracker", "__new__", {"ring_capacity"}, 1};
Self construct(const Args& a) { return unwrap(Self::create(a.usize(0))); }

constexpr FnDesc kNotifyPush{"EpisodeTracker", "notify_push", {"write_pos", "done"}, 2};
Ref notify_push(const Args& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t write_pos = a.usize(0);
    bool done = a.boolean(1);
    self->notify_push(write_pos, done);
    return none();
}

constexpr FnDesc kInvalidate{"EpisodeTracker", "invalidate_overwritten", {"write_pos", "count"}, 2};
Ref invalidate_overwritten(const Args& a) {
    Exclusive<Self> self(a.self());
    std::uint64_t write_pos = a.usize(0), count = a.usize(1);
    self->invalidate_overwritten(write_pos, count);
    return none();
}

Ref num_complete_episodes(PyObject* self) { return to_py(Shared<Self>(self)->num_complete_episodes()); }

constexpr FnDesc kSampleWindows{"EpisodeTracker", "sample_windows", {"batch_size", "seq_len", "seed"}, 3};
Ref sample_windows(const Args& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seq_len = a.usize(1), seed = a.usize(2);
    auto windows = unwrap(self->sample_windows(batch_size, seq_len, seed));
    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(windows.size()))));
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const buffer::EpisodeWindow& w = windows[i];
        Ref idx = to_py(w.episode_idx), start = to_py(w.ring_start), len = to_py(w.length);
        PyObject* tuple = check_api(PyTuple_Pack(3, idx.get(), start.get(), len.get()));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    return list;
}

PyMethodDef kMethods[] = {
    method<notify_push, kNotifyPush>("notify_push", "notify_push($self, write_pos, done)\n--\n\n"),
    method<invalidate_overwritten, kInvalidate>("invalidate_overwritten",
                                                "invalidate_overwritten($self, write_pos, count)\n--\n\n"),
    method_noargs<num_complete_episodes>("num_complete_episodes", "num_complete_episodes($self)\n--\n\n"),
    method<sample_windows, kSampleWindows>(
        "sample_windows",
        "sample_windows($self, batch_size, seq_len, seed)\n--\n\n"
        "Sample windows. Returns list of (episode_idx, ring_start, length) tuples."),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<EpisodeTracker>::spec{
    "EpisodeTracker",
    "(ring_capacity)",
    "Tracks episode boundaries within a ring buffer for sequence sampling.",
    &new_entry<EpisodeTracker, construct, kNew>,
    kMethods,
};

VESK_REGISTER_CLASS(EpisodeTracker);

}  // namespace vesk::py
