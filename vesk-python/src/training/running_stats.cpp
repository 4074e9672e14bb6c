// RunningStats: Welford statistics of a float64 stream; every read-out is a method.
#include "training/normalization.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// The specialization is only declared here. Its definition at the end needs kMethods, which is
// defined further down, while the binding code above that point already names Class<RunningStats>.
template <>
const ClassSpec Class<training::RunningStats>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace running_stats_binding {

using Self = training::RunningStats;

constexpr Decl kNew{"__new__"};
// A new instance starts with no samples, and __new__ takes no arguments.
Self construct(const Args<kNew>&) { return Self{}; }

constexpr Decl kUpdate{"update", "value"};
Ref update(const Args<kUpdate>& a) {
    // Methods that change the statistics take an Exclusive borrow of the instance. The read-outs
    // below take only a Shared borrow.
    Exclusive<Self> self(a.self());
    double value = a.f64(0);
    self->update(value);
    return none();
}

constexpr Decl kBatchUpdate{"batch_update", "values"};
Ref batch_update(const Args<kBatchUpdate>& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    // No without_gil is used here, so the array is read in place through its view rather than
    // copied.
    self->batch_update(values.view());
    return none();
}

constexpr Decl kMean{"mean"};
Ref mean(const Args<kMean>& a) { return to_py(Shared<Self>(a.self())->mean()); }

constexpr Decl kVar{"var"};
Ref var(const Args<kVar>& a) { return to_py(Shared<Self>(a.self())->var()); }

constexpr Decl kStd{"std"};
// The Python-visible name comes from kStd, so this function is exposed as std.
Ref std_dev(const Args<kStd>& a) { return to_py(Shared<Self>(a.self())->std()); }

constexpr Decl kNormalize{"normalize", "value"};
Ref normalize(const Args<kNormalize>& a) {
    // normalize only reads the statistics, so a Shared borrow is enough. The value is converted
    // after the borrow is taken.
    Shared<Self> self(a.self());
    double value = a.f64(0);
    return to_py(self->normalize(value));
}

constexpr Decl kCount{"count"};
Ref count(const Args<kCount>& a) { return to_py(Shared<Self>(a.self())->count()); }

constexpr Decl kReset{"reset"};
Ref reset(const Args<kReset>& a) {
    // The temporary Exclusive borrow lasts only until the end of this full expression.
    Exclusive<Self>(a.self())->reset();
    return none();
}

// The table ends with the kEndMethods sentinel, and each entry's Python name is taken from its
// Decl.
PyMethodDef kMethods[] = {
    method<update>(),    method<batch_update>(), method<mean>(),  method<var>(), method<std_dev>(),
    method<normalize>(), method<count>(),        method<reset>(), kEndMethods,
};

}  // namespace running_stats_binding
}  // namespace

// Registered under the Python name RunningStats, with construct as __new__ and the eight methods
// of kMethods.
template <>
const ClassSpec Class<training::RunningStats>::spec{
    .name = "RunningStats",
    .doc = "Python-facing RunningStats (Welford's algorithm).",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = saved_state<training::RunningStats>(),
};

VESK_REGISTER_CLASS(training::RunningStats);

}  // namespace vesk::py
