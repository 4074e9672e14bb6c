// A test-only extension that reads and replaces the parameters of a _vesk_core.ActorCritic, so that tests
// can give a reference model the same weights, and runs its policy without the binding for benchmarks.
// Parameters travel in PyTorch's layout for both backends, through the policies' own flat weights cut at
// each parameter: for the actor and then the critic, per layer the weight [out, in] and the bias [out].
//
// The instance belongs to another extension module built from the same sources in the same build; it is
// recognised by its type's name and instance size and read through the same record layout.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "src/frame/entries.hpp"
#include "src/frame/numpy.hpp"
#include "src/nn/actor_critic.hpp"
#include "test_module.hpp"

namespace vesk::py {
namespace {

using graph_policy::GraphPolicy;
using tensor_policy::TensorPolicy;

ActorCritic& record_of(PyObject* o, bool for_writing) {
    PyTypeObject* t = Py_TYPE(o);
    if (std::strcmp(t->tp_name, "builtins.ActorCritic") != 0 ||
        t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Instance<ActorCritic>)))
        throw cannot_convert(o, "ActorCritic");
    auto* inst = reinterpret_cast<Instance<ActorCritic>*>(o);
    const std::int64_t borrow = inst->borrow.load();
    if (borrow == -1 || (for_writing && borrow != 0)) throw runtime_error("the ActorCritic is borrowed");
    return inst->record();
}

// A parameter in PyTorch's layout: its shape and row-major values.
struct Parameter {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

std::vector<nn::ParamInfo> parameter_list(const ActorCritic& ac) {
    if (auto* t = std::get_if<TensorPolicy>(&ac.policy)) return t->parameters();
    const GraphPolicy& g = std::get<GraphPolicy>(ac.policy);
    return nn::flat_parameters(g.actor().net(), g.critic().net());
}

// The policy's own flat weights, cut at its parameters.
std::vector<Parameter> read_parameters(ActorCritic& ac) {
    const std::vector<float> flat = std::visit([](auto& p) { return p.flatten(); }, ac.policy);
    std::vector<Parameter> out;
    std::size_t at = 0;
    for (const nn::ParamInfo& info : parameter_list(ac)) {
        out.push_back({info.shape, {flat.begin() + at, flat.begin() + at + info.size}});
        at += info.size;
    }
    return out;
}

// The arrays laid end to end and loaded as the policy's flat weights.
void write_parameters(ActorCritic& ac, const std::vector<std::span<const float>>& values) {
    std::vector<float> flat;
    for (std::span<const float> v : values) flat.insert(flat.end(), v.begin(), v.end());
    const nn::NetStatus status = std::visit([&](auto& p) { return p.load(flat); }, ac.policy);
    if (!status) throw runtime_error(status.error().display());
}

constexpr Decl kParameters{"parameters", "policy",
                           "The policy's parameters as float32 arrays: per layer of the actor, then of the "
                           "critic, the weight [out, in] and the bias."};
Ref parameters(const Args<kParameters>& a) {
    std::vector<Parameter> params = read_parameters(record_of(a.raw(0), false));
    Ref list = Ref::steal(check_api(PyList_New(0)));
    for (Parameter& p : params) {
        Ref array = to_array(std::move(p.values));
        if (p.shape.size() == 2) array = reshape_2d(array, p.shape[0], p.shape[1]);
        if (PyList_Append(list.get(), array.get()) != 0) throw PyError::fetch();
    }
    return list;
}

constexpr Decl kLoadParameters{"load_parameters", "policy, values",
                               "Replace the policy's parameters from flat float32 arrays in the order of "
                               "parameters(); the optimiser state is kept."};
Ref load_parameters(const Args<kLoadParameters>& a) {
    ActorCritic& ac = record_of(a.raw(0), true);
    std::vector<Array<float>> values = a.arrays<float>(1);
    std::vector<std::span<const float>> views;
    for (const Array<float>& v : values) views.push_back(v.view());
    const std::vector<Parameter> current = read_parameters(ac);
    if (views.size() != current.size())
        throw value_error(std::to_string(current.size()) + " arrays expected, got " + std::to_string(views.size()));
    for (std::size_t i = 0; i < views.size(); ++i)
        if (views[i].size() != current[i].values.size())
            throw value_error("parameter " + std::to_string(i) + " needs " + std::to_string(current[i].values.size()) +
                              " values, got " + std::to_string(views[i].size()));
    write_parameters(ac, views);
    return none();
}

// The policy's own act, called `calls` times in a loop: what a call costs without the binding, for the
// benchmark of what the binding adds.
constexpr Decl kActRepeat{"act_repeat", "policy, obs, calls",
                          "Sample actions for obs `calls` times through the policy alone; returns None."};
Ref act_repeat(const Args<kActRepeat>& a) {
    ActorCritic& ac = record_of(a.raw(0), false);
    auto obs = a.array<float>(1);
    const std::uint64_t calls = a.usize(2);
    const std::span<const float> data = obs.view();
    const std::array<std::uint64_t, 2> shape{data.size() / ac.obs_dim, ac.obs_dim};
    const nn::TensorView rows(data, shape);
    for (std::uint64_t i = 0; i < calls; ++i) {
        if (auto* t = std::get_if<TensorPolicy>(&ac.policy)) {
            if (!t->act(rows).ok()) throw runtime_error("act failed");
        } else {
            std::get<GraphPolicy>(ac.policy).act(rows);
        }
    }
    return none();
}

PyMethodDef kFunctions[] = {function<parameters>(), function<load_parameters>(), function<act_repeat>(), kEndMethods};
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_vesk_policy_test", "", -1, kFunctions, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vesk::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_policy_test() {
    return vesk::py::init_test_module(vesk::py::g_def);
}
