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

namespace vesk::py {

template <>
const ClassSpec Class<env::VecEnv>::spec;

namespace {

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
    UninitVector<float> values;           // continuous: one row of `width` values per environment
    std::size_t width = 0;
    bool discrete = false;

    env::ActionBatch batch(std::size_t n) const {
        if (discrete) return env::ActionBatch::discrete(indices);
        return env::ActionBatch::continuous(values, n, width);
    }
};

// The accepted forms, tried in order: a sequence of integers, a 2-D float32 array of any strides, a
// contiguous 1-D float32 array. Only the count of a discrete sequence is left to the batch to check.
StepActions convert_actions(PyObject* o, std::size_t n) {
    StepActions out;
    if (auto indices = try_u32_sequence(o)) {
        out.indices = std::move(*indices);
        out.discrete = true;
        return out;
    }
    if (auto rows = Array2d<float>::try_from(o, "actions")) {
        if (rows->rows() != n)
            throw value_error("actions 2D array has " + std::to_string(rows->rows()) + " rows but VecEnv has " +
                              std::to_string(n) + " envs");
        out.values = rows->copy_block();
        out.width = rows->cols();
        return out;
    }
    if (Array<float>::is(o)) {
        if (!array_memory(o).contiguous)
            throw runtime_error("Failed to read 1D f32 array: The given array is not contiguous");
        const Array<float> array = Array<float>::from(o, "actions");
        const std::span<const float> column = array.view();  // may point into `array`'s aligned copy
        if (column.size() != n)
            throw value_error("actions 1D array has " + std::to_string(column.size()) + " elements but VecEnv has " +
                              std::to_string(n) + " envs");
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
        Ref raised = e.to_object();
        throw runtime_error("Failed to reshape obs: " + str_of(raised.get()));
    }
}

// n items: None for an environment whose episode went on, else a view of its piece of the terminal block
// (one block for the whole call, so an ended episode costs one small array object and no copy).
Ref terminal_obs_list(env::TerminalObs&& terminal, std::size_t n) {
    // [None] * n first, filled by CPython in one tight loop: raising None's reference count slot by slot
    // between the tests of a combined loop waited on that one counter every time (20 us at n = 8192).
    Ref one = Ref::steal(check_api(PyList_New(1)));
    PyList_SET_ITEM(one.get(), 0, Py_NewRef(Py_None));
    Ref list = Ref::steal(check_api(PySequence_Repeat(one.get(), static_cast<Py_ssize_t>(n))));
    const std::size_t ended = terminal.size(), total = terminal.values.size();
    if (ended == 0) return list;
    const std::vector<std::size_t> envs = std::move(terminal.envs), offsets = std::move(terminal.offsets);
    Ref block = to_array(std::move(terminal.values));
    for (std::size_t j = 0; j < ended; ++j) {
        const std::size_t end = j + 1 < ended ? offsets[j + 1] : total;
        Ref view = view_1d(block, offsets[j], end - offsets[j]);
        // Replaces the None in the slot, dropping its reference.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(envs[j]), view.release()) != 0) throw PyError::fetch();
    }
    return list;
}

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
    const StepActions actions = convert_actions(a.raw(0), n);
    env::BatchStepResult r = unwrap(self->step_all_flat(actions.batch(n)));
    Dict d;
    d.set(kObs, observation_rows(std::move(r.obs_flat), n, r.obs_dim));
    d.set(kRewards, to_array(std::move(r.rewards)));
    d.set(kTerminated, to_array(std::move(r.terminated)));
    d.set(kTruncated, to_array(std::move(r.truncated)));
    d.set(kTerminalObs, terminal_obs_list(std::move(r.terminal_obs), n));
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

}  // namespace

template <>
const ClassSpec Class<env::VecEnv>::spec{
    .name = "VecEnv",
    .doc = "Python-facing vectorized environment for parallel stepping.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .getset = kGetSet,
};

VESK_REGISTER_CLASS(env::VecEnv);

}  // namespace vesk::py
