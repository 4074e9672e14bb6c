// OfflineDatasetBuffer: a fixed offline dataset with transition and trajectory sampling.
#include <cstdint>
#include <string>
#include <vector>

#include "buffer/offline.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared ahead of Saved and the bindings; the definition follows them.
template <>
const ClassSpec Class<buffer::OfflineDataset>::spec;

// The dataset is its constructor's arguments: all configuration, no contents.
template <>
struct Saved<buffer::OfflineDataset> {
    // The saved version is the offline module's kOfflineStateVersion.
    static constexpr std::int64_t version = buffer::kOfflineStateVersion;
    static void save_config(const buffer::OfflineDataset& d, state::Writer& w) { buffer::offline_save_config(d, w); }
    // Writes nothing, because everything needed to rebuild the dataset lives in the config.
    static void save_state(const buffer::OfflineDataset&, state::Writer&) {}
    // load rebuilds a whole dataset from the reader.
    static buffer::OfflineDataset load(state::Reader& r) { return buffer::offline_load_state(r); }
    // assign replaces the live dataset with the rebuilt one by move assignment.
    static void assign(buffer::OfflineDataset& self, buffer::OfflineDataset&& fresh) { self = std::move(fresh); }
};

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace offline_dataset_buffer_binding {

using Self = buffer::OfflineDataset;

// Copies a read-only view into a vector that the dataset owns, so the dataset no longer depends on
// the caller's arrays.
template <class T>
std::vector<T> owned_copy(std::span<const T> values) {
    return std::vector<T>(values.begin(), values.end());
}

constexpr Decl kNew{"__new__", "obs, next_obs, actions, rewards, terminated, truncated, normalize=False"};
Self construct(const Args<kNew>& a) {
    auto obs = a.array<float>(0);
    auto next_obs = a.array<float>(1);
    auto actions = a.array<float>(2);
    auto rewards = a.array<float>(3);
    // The flags are taken as uint8 arrays, one byte per transition.
    auto terminated = a.array<std::uint8_t>(4);
    auto truncated = a.array<std::uint8_t>(5);
    bool normalize = a.boolean(6);

    auto rewards_view = rewards.view();
    auto obs_view = obs.view();
    auto actions_view = actions.view();
    // The transition count comes from rewards, and each other width is derived from it.
    const std::size_t n = rewards_view.size();
    // An empty rewards array is refused here, which also keeps the divisions below from dividing
    // by zero.
    if (n == 0) throw runtime_error("Dataset must have at least 1 transition");
    // For example, 100 rewards with 1700 obs values give obs_dim 17, while 1701 obs values are
    // rejected.
    if (obs_view.size() % n != 0)
        throw runtime_error("obs length " + std::to_string(obs_view.size()) + " not divisible by n_transitions " +
                            std::to_string(n));
    const std::size_t obs_dim = obs_view.size() / n;
    // act_dim is the integer quotient: 600 action values over 100 transitions give 6.
    const std::size_t act_dim = actions_view.size() / n;

    // The copies are made only after the checks pass.
    auto obs_copy = owned_copy(obs_view);
    auto next_copy = owned_copy(next_obs.view());
    auto actions_copy = owned_copy(actions_view);
    auto rewards_copy = owned_copy(rewards_view);
    auto term_copy = owned_copy(terminated.view());
    auto trunc_copy = owned_copy(truncated.view());
    // offline_new takes ownership of all six vectors plus the derived widths, and its error is
    // reported through unwrap.
    Self dataset = unwrap(buffer::offline_new(std::move(obs_copy), std::move(next_copy), std::move(actions_copy),
                                              std::move(rewards_copy), std::move(term_copy), std::move(trunc_copy),
                                              obs_dim, act_dim));
    // Normalization statistics are computed on the finished dataset, and only when normalize is
    // true.
    if (normalize) buffer::offline_compute_normalization(dataset);
    return dataset;
}

constexpr Decl kSample{"sample", "batch_size, seed", "Sample i.i.d. transitions."};
Ref sample(const Args<kSample>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seed = a.usize(1);
    // The interpreter lock is released only while the core samples; self stays borrowed
    // throughout.
    auto b = unwrap(without_gil([&] { return buffer::offline_sample(*self, batch_size, seed); }));
    Dict d;
    // This dict has no truncated key, and rewards and terminated stay 1-D arrays.
    set_matrix_key(d, "obs", std::move(b.obs), batch_size, b.obs_dim);
    set_matrix_key(d, "next_obs", std::move(b.next_obs), batch_size, b.obs_dim);
    set_actions_key(d, std::move(b.actions), batch_size, b.act_dim);
    d.set("rewards", to_array(std::move(b.rewards)));
    d.set("terminated", to_array(std::move(b.terminated)));
    return d.finish();
}

constexpr Decl kSampleTrajectories{"sample_trajectories", "batch_size, seq_len, seed",
                                   "Sample contiguous trajectory subsequences (for Decision Transformer)."};
Ref sample_trajectories(const Args<kSampleTrajectories>& a) {
    Shared<Self> self(a.self());
    std::uint64_t batch_size = a.usize(0), seq_len = a.usize(1), seed = a.usize(2);
    // Lock handling is the same as in sample; every returned vector is flat and is reshaped below.
    auto t = unwrap(without_gil([&] { return buffer::offline_sample_trajectories(*self, batch_size, seq_len, seed); }));
    Dict d;
    // obs and actions become (batch_size, seq_len, dim), and the remaining keys become
    // (batch_size, seq_len).
    d.set("obs", reshape_3d(to_array(std::move(t.obs)), batch_size, seq_len, t.obs_dim));
    d.set("actions", reshape_3d(to_array(std::move(t.actions)), batch_size, seq_len, t.act_dim));
    d.set("rewards", reshape_2d(to_array(std::move(t.rewards)), batch_size, seq_len));
    d.set("returns_to_go", reshape_2d(to_array(std::move(t.returns_to_go)), batch_size, seq_len));
    d.set("timesteps", reshape_2d(to_array(std::move(t.timesteps)), batch_size, seq_len));
    d.set("mask", reshape_2d(to_array(std::move(t.mask)), batch_size, seq_len));
    return d.finish();
}

constexpr Decl kStats{"stats", "", "Dataset statistics as a dict."};
Ref stats(const Args<kStats>& a) {
    // The statistics are computed with the interpreter lock held.
    buffer::DatasetStats s = buffer::offline_stats(*Shared<Self>(a.self()));
    Dict d;
    // The counts are stored as unsigned integers and the return figures as float32 values.
    d.set_usize("n_transitions", s.n_transitions)
        .set_usize("n_episodes", s.n_episodes)
        .set_usize("obs_dim", s.obs_dim)
        .set_usize("act_dim", s.act_dim)
        .set_f32("mean_return", s.mean_return)
        .set_f32("std_return", s.std_return)
        .set_f32("min_return", s.min_return)
        .set_f32("max_return", s.max_return)
        .set_f32("mean_episode_length", s.mean_episode_length);
    return d.finish();
}

constexpr Decl kNEpisodes{"n_episodes", "", "Number of episodes in the dataset."};
// The count is widened to std::uint64_t before conversion.
Ref n_episodes(const Args<kNEpisodes>& a) { return to_py(std::uint64_t{Shared<Self>(a.self())->n_episodes()}); }

// len() is the dataset's n_transitions field.
std::size_t length(PyObject* self) { return Shared<Self>(self)->n_transitions; }

PyMethodDef kMethods[] = {
    method<sample>(), method<sample_trajectories>(), method<n_episodes>(), method<stats>(), kEndMethods,
};

}  // namespace offline_dataset_buffer_binding
}  // namespace

// State saving goes through the Saved specialisation above.
template <>
const ClassSpec Class<buffer::OfflineDataset>::spec{
    .name = "OfflineDatasetBuffer",
    .doc =
        "Read-only offline dataset buffer for offline RL.\n\n"
        "Loaded once from numpy arrays or D4RL datasets. Supports uniform\n"
        "transition sampling and trajectory subsequence sampling.\n\n"
        "Args:\n"
        "    obs: (N, obs_dim) float32\n"
        "    next_obs: (N, obs_dim) float32\n"
        "    actions: (N, act_dim) float32\n"
        "    rewards: (N,) float32\n"
        "    terminated: (N,) bool/uint8\n"
        "    truncated: (N,) bool/uint8\n"
        "    normalize: whether to compute normalization stats (default False)",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state<buffer::OfflineDataset>(),
};

VESK_REGISTER_CLASS(buffer::OfflineDataset);

}  // namespace vesk::py
