// RunningStats: Welford statistics of a float64 stream; every read-out is a method.
#include "training/normalization.hpp"

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<training::RunningStats>::spec;

namespace {

using Self = training::RunningStats;

constexpr FnDesc kNew{"RunningStats", "__new__"};
Self construct(const Args&) { return Self{}; }

constexpr FnDesc kUpdate{"RunningStats", "update", {"value"}, 1};
Ref update(const Args& a) {
    Exclusive<Self> self(a.self());
    double value = a.f64(0);
    self->update(value);
    return none();
}

constexpr FnDesc kBatchUpdate{"RunningStats", "batch_update", {"values"}, 1};
Ref batch_update(const Args& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    self->batch_update(values.view());
    return none();
}

constexpr FnDesc kNormalize{"RunningStats", "normalize", {"value"}, 1};
Ref normalize(const Args& a) {
    Shared<Self> self(a.self());
    double value = a.f64(0);
    return to_py(self->normalize(value));
}

Ref mean(PyObject* self) { return to_py(Shared<Self>(self)->mean()); }
Ref var(PyObject* self) { return to_py(Shared<Self>(self)->var()); }
Ref std_dev(PyObject* self) { return to_py(Shared<Self>(self)->std()); }
Ref count(PyObject* self) { return to_py(Shared<Self>(self)->count()); }
Ref reset(PyObject* self) {
    Exclusive<Self>(self)->reset();
    return none();
}

PyMethodDef kMethods[] = {
    method<update, kUpdate>("update", "update($self, value)\n--\n\n"),
    method<batch_update, kBatchUpdate>("batch_update", "batch_update($self, values)\n--\n\n"),
    method_noargs<mean>("mean", "mean($self)\n--\n\n"),
    method_noargs<var>("var", "var($self)\n--\n\n"),
    method_noargs<std_dev>("std", "std($self)\n--\n\n"),
    method<normalize, kNormalize>("normalize", "normalize($self, value)\n--\n\n"),
    method_noargs<count>("count", "count($self)\n--\n\n"),
    method_noargs<reset>("reset", "reset($self)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<training::RunningStats>::spec{
    "RunningStats",
    "()",
    "Python-facing RunningStats (Welford's algorithm).",
    &new_entry<training::RunningStats, construct, kNew>,
    kMethods,
};

VESK_REGISTER_CLASS(training::RunningStats);

}  // namespace vesk::py
