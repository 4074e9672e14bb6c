// ExperienceTable: the append-only on-policy table.
#include <cstdint>

#include "buffer/experience_table.hpp"
#include "src/buffer/push_row.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared ahead and defined at the end of the file, after kMethods.
template <>
const ClassSpec Class<buffer::ExperienceTable>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace experience_table_binding {

using Self = buffer::ExperienceTable;

constexpr Decl kNew{"__new__", "obs_dim, act_dim"};
// obs_dim and act_dim fix the width of every row pushed later.
Self construct(const Args<kNew>& a) {
    std::uint64_t obs_dim = a.usize(0), act_dim = a.usize(1);
    return Self(obs_dim, act_dim);
}

constexpr Decl kPush{"push", "obs, action, reward, terminated, truncated, next_obs=None",
                     "Push a transition. ``next_obs`` is optional for on-policy use."};
// PushRow reads the arguments, including the optional next_obs. take_views is called before push,
// which then receives the row's fields.
Ref push(const Args<kPush>& a) {
    Exclusive<Self> self(a.self());
    PushRow row(a);
    row.take_views();
    unwrap(self->push(row.obs, row.next_obs, row.action, row.reward, row.terminated, row.truncated));
    return none();
}

constexpr Decl kObservations{"observations", "", "Return observations as a numpy array with shape (n, obs_dim)."};
// The table returns observations flat; they are reshaped to (len, obs_dim) rows, using the same
// Shared access for both sizes.
Ref observations(const Args<kObservations>& a) {
    Shared<Self> table(a.self());
    Ref flat = to_array(table->observations());
    return reshape_2d(flat, table->len(), table->obs_dim());
}

constexpr Decl kRewards{"rewards", "", "Return rewards as a numpy array with shape (n,)."};
Ref rewards(const Args<kRewards>& a) { return to_array(Shared<Self>(a.self())->rewards()); }

constexpr Decl kClear{"clear"};
Ref clear(const Args<kClear>& a) {
    // Clearing changes the table, so it takes Exclusive access.
    Exclusive<Self>(a.self())->clear();
    return none();
}

// Backs Python's len() through the spec's length entry.
std::size_t length(PyObject* self) { return Shared<Self>(self)->len(); }

PyMethodDef kMethods[] = {
    method<push>(), method<observations>(), method<rewards>(), method<clear>(), kEndMethods,
};

}  // namespace experience_table_binding
}  // namespace

// Unlike EpisodeTracker, this spec also fills .length, so len() works on the table.
template <>
const ClassSpec Class<buffer::ExperienceTable>::spec{
    .name = "ExperienceTable",
    .doc =
        "Append-only table of experience transitions for on-policy algorithms.\n\n"
        "Stores observations, actions, rewards, and done flags in columnar layout.\n"
        "Cleared after each training epoch.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = saved_state<buffer::ExperienceTable>(),
};

// Registers the spec for ExperienceTable.
VESK_REGISTER_CLASS(buffer::ExperienceTable);

}  // namespace vesk::py
