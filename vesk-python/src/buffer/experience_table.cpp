// ExperienceTable: the append-only on-policy table.
#include <cstdint>

#include "buffer/experience_table.hpp"
#include "buffer/push_row.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<buffer::ExperienceTable>::spec;

namespace {

using Self = buffer::ExperienceTable;

constexpr FnDesc kNew{"ExperienceTable", "__new__", {"obs_dim", "act_dim"}, 2};
Self construct(const Args& a) {
    std::uint64_t obs_dim = a.usize(0), act_dim = a.usize(1);
    return Self(obs_dim, act_dim);
}

constexpr FnDesc kPush{"ExperienceTable", "push", {"obs", "action", "reward", "terminated", "truncated", "next_obs"}, 5};
Ref push(const Args& a) {
    Exclusive<Self> self(a.self());
    PushRow row(a);
    row.take_views();
    unwrap(self->push(row.obs, row.next_obs, row.action, row.reward, row.terminated, row.truncated));
    return none();
}

Ref observations(PyObject* self) {
    Shared<Self> table(self);
    Ref flat = to_array(table->observations());
    return reshape_2d(flat, table->len(), table->obs_dim());
}

Ref rewards(PyObject* self) { return to_array(Shared<Self>(self)->rewards()); }

Ref clear(PyObject* self) {
    Exclusive<Self>(self)->clear();
    return none();
}

std::size_t length(PyObject* self) { return Shared<Self>(self)->len(); }

PyMethodDef kMethods[] = {
    method<push, kPush>("push",
                        "push($self, obs, action, reward, terminated, truncated, next_obs=None)\n--\n\n"
                        "Push a transition. ``next_obs`` is optional for on-policy use."),
    method_noargs<observations>("observations",
                                "observations($self)\n--\n\n"
                                "Return observations as a numpy array with shape (n, obs_dim)."),
    method_noargs<rewards>("rewards",
                           "rewards($self)\n--\n\n"
                           "Return rewards as a numpy array with shape (n,)."),
    method_noargs<clear>("clear", "clear($self)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<buffer::ExperienceTable>::spec{
    "ExperienceTable",
    "(obs_dim, act_dim)",
    "Append-only table of experience transitions for on-policy algorithms.\n\n"
    "Stores observations, actions, rewards, and done flags in columnar layout.\n"
    "Cleared after each training epoch.",
    &new_entry<buffer::ExperienceTable, construct, kNew>,
    kMethods,
    nullptr,
    &len_entry<length>,
};

VESK_REGISTER_CLASS(buffer::ExperienceTable);

}  // namespace vesk::py
