// VecEnv: a batch of native environments chosen by id, stepped together with automatic reset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "env/parallel.hpp"
#include "env/registry.hpp"
#include "src/frame/call.hpp"
#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/sequences.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<env::VecEnv>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace vec_env_binding {

using Self = env::VecEnv;

constexpr Decl kNew{"__new__", "n, seed=None, env_id=None"};
Self construct(const Args<kNew>& a) {
    const std::uint64_t n = a.usize(0);
    const std::uint64_t seed = a.opt_usize(1).value_or(0);
    const std::string id = a.opt_string(2).value_or("CartPole-v1");
    const std::optional<env::EnvKind> kind = env::env_kind(id);
    if (!kind)
        throw value_error("Unknown env_id '" + id +
                          "'. Supported native env IDs: [\"CartPole-v1\", \"CartPole\", \"Pendulum-v1\", "
                          "\"Pendulum\", \"HalfCheetah-v4\", \"HalfCheetah\"]. For Gymnasium environments, use "
                          "GymVecEnv instead.");
    return unwrap(env::make_vec_env(*kind, n, seed));
}

constexpr Decl kNumEnvs{"num_envs"};
Ref num_envs(const Args<kNumEnvs>& a) { return to_py(std::uint64_t{Shared<Self>(a.self())->num_envs()}); }

// The actions of one step_all call and the storage the batch over them borrows.
struct StepActions {
    UninitVector<std::uint32_t> indices;  // discrete: one index per item, however many items were given
    // discrete, from a native uint32 array: its elements in place. step_all holds the interpreter lock
    // from conversion to return (it hands terminal observations over while the batch steps, and runs no
    // Python code meanwhile), so nothing can change the array before the batch has read it.
    std::optional<std::span<const std::uint32_t>> borrowed;
    UninitVector<float> values;  // continuous: one row of `width` values per environment
    std::size_t width = 0;
    bool discrete = false;

    env::ActionBatch batch(std::size_t n) const {
        if (borrowed) return env::ActionBatch::discrete(*borrowed);
        if (discrete) return env::ActionBatch::discrete(indices);
        return env::ActionBatch::continuous(values, n, width);
    }
};

// The length of a sequence whose items would each convert to an index, when it reports one: not a str, and
// of the NumPy arrays only those of one dimension whose elements may have __index__ (the others have
// forms and counts of their own, or fail on their first element). A TypeError of len() leaves it unknown;
// any other error goes on before anything converts (reported_length).
std::optional<std::size_t> known_length(PyObject* o) {
    if (PyUnicode_Check(o) || !PySequence_Check(o) || (is_array(o) && !is_1d_index_array(o))) return std::nullopt;
    return reported_length(o);
}

// Refuses rows wider than the environments' actions before they are copied: an array of zero strides can
// be any width. The refusal is environment 0's check of a stand-in row one value wider than an action, as
// the batch would refuse the copied rows (every environment refuses a row of the wrong width, and the
// lowest index is reported): a native environment refuses a continuous action by its width alone, whatever
// its values, with a message that does not depend on the width it was given.
void check_row_width(const Self& batch, std::size_t cols) {
    const std::size_t width = env::flat_dim(batch.action_space());
    if (cols <= width) return;
    const std::vector<float> stand_in(width + 1, 0.0f);
    unwrap(batch.env(0).check_step(env::ActionRef::continuous(stand_in)));
}

// The accepted forms, tried in order: a sequence of integers, a 2-D float32 array of any strides, a
// contiguous 1-D float32 array. A sequence of known length is counted before any item converts; other
// discrete sequences are left to the batch to count. An array's rows and width are checked before it is
// copied.
StepActions convert_actions(PyObject* o, const Self& batch) {
    const std::size_t n = batch.num_envs();
    StepActions out;
    if (std::optional<std::size_t> len = known_length(o); len && *len != n)
        throw core_error_to_python(env::count_mismatch(n, *len));
    if ((out.borrowed = u32_array_view(o))) return out;
    if (auto indices = try_u32_sequence(o)) {
        out.indices = std::move(*indices);
        out.discrete = true;
        return out;
    }
    if (auto rows = Array2d<float>::try_from(o, "actions")) {
        if (rows->rows() != n)
            throw value_error("actions 2D array has " + std::to_string(rows->rows()) + " rows but VecEnv has " +
                              std::to_string(n) + " envs");
        check_row_width(batch, rows->cols());
        out.values = rows->copy_block();
        out.width = rows->cols();
        return out;
    }
    if (Array<float>::is(o)) {
        const ArrayMemory memory = array_memory(o);
        if (!memory.contiguous) throw runtime_error("Failed to read 1D f32 array: The given array is not contiguous");
        if (memory.size != n)
            throw value_error("actions 1D array has " + std::to_string(memory.size) + " elements but VecEnv has " +
                              std::to_string(n) + " envs");
        const Array<float> array = Array<float>::from(o, "actions");
        const std::span<const float> column = array.view();  // may point into `array`'s aligned copy
        out.values.assign(column.begin(), column.end());
        out.width = 1;
        return out;
    }
    throw type_error(
        "actions must be a list[int], np.ndarray[u32] (discrete), np.ndarray[f32] 2D (continuous), or "
        "np.ndarray[f32] 1D (single-dim continuous)");
}

constinit Name kObs{"obs"}, kRewards{"rewards"}, kTerminated{"terminated"}, kTruncated{"truncated"},
    kTerminalObs{"terminal_obs"}, kReshape{"reshape"};

// The flat observation block as an (n, obs_dim) array, reshaped by the array's own reshape method.
Ref observation_rows(UninitVector<float>&& block, std::size_t n, std::size_t obs_dim) {
    Ref flat = to_array(std::move(block));
    Ref rows = to_py(std::uint64_t{n}), cols = to_py(std::uint64_t{obs_dim});
    Ref shape = Ref::steal(check_api(PyTuple_Pack(2, rows.get(), cols.get())));
    try {
        return call_method(flat.get(), kReshape, {shape.get()});
    } catch (PyError& e) {
        if (!replaceable(e)) throw;
        Ref raised = e.to_object();
        throw runtime_error("Failed to reshape obs: " + str_of(raised.get()));
    }
}

// [None] * n, filled by CPython in one tight loop: raising None's reference count slot by slot between the
// tests of a combined loop waited on that one counter every time (20 us at n = 8192).
Ref none_list(std::size_t n) {
    Ref one = Ref::steal(check_api(PyList_New(1)));
    PyList_SET_ITEM(one.get(), 0, Py_NewRef(Py_None));
    return Ref::steal(check_api(PySequence_Repeat(one.get(), static_cast<Py_ssize_t>(n))));
}

// The terminal observations of one call, each a small view into a block made while the batch steps (an
// ended episode then costs one array object and no copy of its own). A full block is followed by another
// of the same size; the first holds the previous call's count and a quarter more, so one block usually
// takes them all and a kept view holds at most a few times its call's rows.
class TerminalRows {
public:
    TerminalRows(std::size_t obs_dim, std::size_t expected) : d_(obs_dim), capacity_(expected + expected / 4 + 8) {}

    Ref view_of(std::span<const float> row) {
        if (!block_.array || used_ == capacity_) {
            block_ = new_f32_block(capacity_ * d_);
            used_ = 0;
        }
        std::copy(row.begin(), row.end(), block_.data + used_ * d_);
        return view_1d(block_.array, used_++ * d_, d_);
    }

private:
    const std::size_t d_;
    const std::size_t capacity_;
    F32Block block_{};
    std::size_t used_ = 0;
};

constexpr Decl kStepAll{"step_all", "actions",
                        "Step all envs with the given actions.\n"
                        "\n"
                        "Accepts:\n"
                        "- `list[int]` or `np.ndarray[u32]`: discrete actions (backward compat)\n"
                        "- `np.ndarray[f32]` 2D `(n_envs, action_dim)`: continuous actions\n"
                        "- `np.ndarray[f32]` 1D `(n_envs,)`: single-dim continuous actions"};
Ref step_all(const Args<kStepAll>& a) {
    // Taken before the actions convert: Python code run by a conversion (an item's __index__) cannot
    // step or reset this batch in the middle of the call.
    Exclusive<Self> self(a.self());
    const std::size_t n = self->num_envs();
    const StepActions actions = convert_actions(a.raw(0), *self);
    // The terminal observations become arrays on this thread while the pool steps the later environments.
    const std::size_t obs_dim = env::flat_dim(self->observation_space());
    Ref terminal = none_list(n);
    TerminalRows rows(obs_dim, self->last_ended());
    env::BatchStepResult r = unwrap(self->step_all_flat(actions.batch(n), [&](env::EndedRows ended) {
        for (std::size_t j = 0; j < ended.envs.size(); ++j) {
            Ref view = rows.view_of(ended.rows.subspan(j * obs_dim, obs_dim));
            // Replaces the None in the slot, dropping its reference.
            if (PyList_SetItem(terminal.get(), static_cast<Py_ssize_t>(ended.envs[j]), view.release()) != 0)
                throw PyError::fetch();
        }
    }));
    Dict d;
    d.set(kObs, observation_rows(std::move(r.obs_flat), n, r.obs_dim));
    d.set(kRewards, to_array(std::move(r.rewards)));
    d.set(kTerminated, to_array(std::move(r.terminated)));
    d.set(kTruncated, to_array(std::move(r.truncated)));
    d.set(kTerminalObs, std::move(terminal));
    return d.finish();
}

constexpr Decl kResetAll{"reset_all", "seed=None", "Reset all envs with an optional master seed."};
Ref reset_all(const Args<kResetAll>& a) {
    Exclusive<Self> self(a.self());
    const std::optional<std::uint64_t> seed = a.opt_usize(0);
    std::vector<env::Observation> observations = unwrap(self->reset_all(seed));
    std::vector<std::vector<float>> rows;
    rows.reserve(observations.size());
    for (env::Observation& o : observations) rows.push_back(std::move(o).flatten());
    const std::size_t obs_dim = rows.empty() ? 0 : rows[0].size();
    UninitVector<float> block = uninit_vector<float>(rows.size() * obs_dim);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != obs_dim)
            throw runtime_error("Failed to create obs array: invalid length: " + std::to_string(rows[i].size()) +
                                ", but expected " + std::to_string(obs_dim));
        std::copy(rows[i].begin(), rows[i].end(), block.begin() + static_cast<std::ptrdiff_t>(i * obs_dim));
    }
    return reshape_2d(to_array(std::move(block)), rows.size(), obs_dim);
}

// The dict of an action space, keys in a fixed order per kind.
Ref space_dict(const env::ActionSpace& space) {
    Dict d;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, env::DiscreteSpace>) {
                d.set("type", to_py(std::string("discrete"))).set_usize("n", s.n);
            } else if constexpr (std::is_same_v<S, env::BoxSpace>) {
                d.set("type", to_py(std::string("box"))).set_usize_list("shape", s.shape);
                d.set_f32_list("low", s.low).set_f32_list("high", s.high);
            } else {
                d.set("type", to_py(std::string("multi_discrete"))).set_usize_list("nvec", s.nvec);
            }
        },
        space);
    return d.finish();
}

Ref action_space(PyObject* self) { return space_dict(Shared<Self>(self)->action_space()); }

PyMethodDef kMethods[] = {
    method<num_envs>(),
    method<step_all>(),
    method<reset_all>(),
    kEndMethods,
};

PyGetSetDef kGetSet[] = {
    getter<action_space>("action_space",
                         "The action space of the underlying environments.\n"
                         "\n"
                         "Returns a dict, e.g.:\n"
                         "  {\"type\": \"discrete\", \"n\": 2}\n"
                         "  {\"type\": \"box\", \"shape\": [1], \"low\": [-2.0], \"high\": [2.0]}"),
    kEndGetSet,
};

}  // namespace vec_env_binding
}  // namespace

template <>
const ClassSpec Class<env::VecEnv>::spec{
    .name = "VecEnv",
    .doc = "Python-facing vectorized environment for parallel stepping.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .getset = kGetSet,
    .state = saved_state<env::VecEnv>(),
};

VESK_REGISTER_CLASS(env::VecEnv);

}  // namespace vesk::py
