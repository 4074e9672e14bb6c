// RunningStatsVec: per-dimension Welford statistics; read-outs and normalisations return float64 arrays.
#include <vector>

#include "training/normalization.hpp"

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<training::RunningStatsVec>::spec;

namespace {

using Self = training::RunningStatsVec;

constexpr FnDesc kNew{"RunningStatsVec", "__new__", {"dim"}, 1};
Self construct(const Args& a) {
    std::uint64_t dim = a.usize(0);
    // Beyond what a vector can hold the allocation fails like any other that finds no memory.
    if (dim > std::vector<double>().max_size())
        throw PyError(PyExc_MemoryError, "dim " + std::to_string(dim) + " is too large");
    return Self(dim);
}

constexpr FnDesc kUpdate{"RunningStatsVec", "update", {"values"}, 1};
Ref update(const Args& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    check_value(self->update(values.view()));
    return none();
}

constexpr FnDesc kBatchUpdate{"RunningStatsVec", "batch_update", {"data", "batch_size"}, 2};
Ref batch_update(const Args& a) {
    Exclusive<Self> self(a.self());
    auto data = a.array<double>(0);
    std::uint64_t batch_size = a.usize(1);
    check_value(self->batch_update(data.view(), batch_size));
    return none();
}

constexpr FnDesc kNormalize{"RunningStatsVec", "normalize", {"values"}, 1};
Ref normalize(const Args& a) {
    Shared<Self> self(a.self());
    auto values = a.array<double>(0);
    UninitVector<double> out;
    check_value(self->normalize(values.view(), out));
    return to_array(std::move(out));
}

constexpr FnDesc kNormalizeBatch{"RunningStatsVec", "normalize_batch", {"data", "batch_size"}, 2};
Ref normalize_batch(const Args& a) {
    Shared<Self> self(a.self());
    auto data = a.array<double>(0);
    std::uint64_t batch_size = a.usize(1);
    UninitVector<double> out;
    check_value(self->normalize_batch(data.view(), batch_size, out));
    return to_array(std::move(out));
}

Ref mean(PyObject* self) { return to_array(Shared<Self>(self)->mean()); }
Ref var(PyObject* self) { return to_array(Shared<Self>(self)->var()); }
Ref std_dev(PyObject* self) { return to_array(Shared<Self>(self)->std()); }
Ref count(PyObject* self) { return to_py(Shared<Self>(self)->count()); }
Ref dim(PyObject* self) { return to_py(Shared<Self>(self)->dim()); }
Ref reset(PyObject* self) {
    Exclusive<Self>(self)->reset();
    return none();
}

PyMethodDef kMethods[] = {
    method<update, kUpdate>("update",
                            "update($self, values)\n--\n\nUpdate with a single sample (1-D array of length `dim`)."),
    method<batch_update, kBatchUpdate>(
        "batch_update",
        "batch_update($self, data, batch_size)\n--\n\nUpdate with a flat batch: array of length `batch_size * dim`."),
    method_noargs<mean>("mean", "mean($self)\n--\n\nReturn the per-dimension mean as a numpy array."),
    method_noargs<var>("var", "var($self)\n--\n\nReturn the per-dimension population variance as a numpy array."),
    method_noargs<std_dev>("std", "std($self)\n--\n\nReturn the per-dimension standard deviation as a numpy array."),
    method<normalize, kNormalize>(
        "normalize", "normalize($self, values)\n--\n\nNormalize a single sample: `(values - mean) / max(std, 1e-8)`."),
    method<normalize_batch, kNormalizeBatch>(
        "normalize_batch",
        "normalize_batch($self, data, batch_size)\n--\n\nNormalize a flat batch: array of length `batch_size * dim`."),
    method_noargs<count>("count", "count($self)\n--\n\n"),
    method_noargs<dim>("dim", "dim($self)\n--\n\n"),
    method_noargs<reset>("reset", "reset($self)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<training::RunningStatsVec>::spec{
    "RunningStatsVec",
    "(dim)",
    "Python-facing RunningStatsVec (per-dimension Welford's algorithm).",
    &new_entry<training::RunningStatsVec, construct, kNew>,
    kMethods,
};

VESK_REGISTER_CLASS(training::RunningStatsVec);

}  // namespace vesk::py
