// EmaRunningStats: exponentially weighted moving mean and variance, with window and half-life constructors.
#include "training/normalization.hpp"

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<training::EmaRunningStats>::spec;

namespace {

using Self = training::EmaRunningStats;

constexpr FnDesc kNew{"EmaRunningStats", "__new__", {"alpha"}, 1};
Self construct(const Args& a) {
    double alpha = a.f64(0);
    check_value(Self::check_alpha(alpha));
    return Self(alpha);
}

// The derived constructors admit the boundary alphas their arguments can reach (1.0 for a window of 1
// or a tiny half-life, 0.0 for an enormous one): the record handles both.
constexpr FnDesc kFromWindow{"EmaRunningStats", "from_window", {"window"}, 1};
Ref from_window(const Args& a) {
    std::uint64_t window = a.usize(0);
    check_value(Self::check_window(window));
    return Class<Self>::wrap(Self(Self::alpha_from_window(window)));
}

constexpr FnDesc kFromHalflife{"EmaRunningStats", "from_halflife", {"halflife"}, 1};
Ref from_halflife(const Args& a) {
    double halflife = a.f64(0);
    check_value(Self::check_halflife(halflife));
    return Class<Self>::wrap(Self(Self::alpha_from_halflife(halflife)));
}

constexpr FnDesc kUpdate{"EmaRunningStats", "update", {"value"}, 1};
Ref update(const Args& a) {
    Exclusive<Self> self(a.self());
    double value = a.f64(0);
    self->update(value);
    return none();
}

constexpr FnDesc kBatchUpdate{"EmaRunningStats", "batch_update", {"values"}, 1};
Ref batch_update(const Args& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    self->batch_update(values.view());
    return none();
}

constexpr FnDesc kNormalize{"EmaRunningStats", "normalize", {"value"}, 1};
Ref normalize(const Args& a) {
    Shared<Self> self(a.self());
    double value = a.f64(0);
    return to_py(self->normalize(value));
}

Ref reset(PyObject* self) {
    Exclusive<Self>(self)->reset();
    return none();
}

Ref get_mean(PyObject* self) { return to_py(Shared<Self>(self)->mean()); }
Ref get_var(PyObject* self) { return to_py(Shared<Self>(self)->var()); }
Ref get_std(PyObject* self) { return to_py(Shared<Self>(self)->std()); }
Ref get_count(PyObject* self) { return to_py(Shared<Self>(self)->count()); }
Ref get_alpha(PyObject* self) { return to_py(Shared<Self>(self)->alpha()); }

PyMethodDef kMethods[] = {
    static_method<from_window, kFromWindow>(
        "from_window", "from_window(window)\n--\n\nCreate from equivalent window size: alpha = 2/(N+1)."),
    static_method<from_halflife, kFromHalflife>(
        "from_halflife", "from_halflife(halflife)\n--\n\nCreate from half-life (steps for weight to decay by 50%)."),
    method<update, kUpdate>("update", "update($self, value)\n--\n\nUpdate with a single observation."),
    method<batch_update, kBatchUpdate>("batch_update",
                                       "batch_update($self, values)\n--\n\nUpdate with a batch of observations."),
    method<normalize, kNormalize>("normalize",
                                  "normalize($self, value)\n--\n\nNormalize a value using current EMA mean and std."),
    method_noargs<reset>("reset", "reset($self)\n--\n\nReset to initial state."),
    kEndMethods,
};

PyGetSetDef kGetSet[] = {
    getter<get_mean>("mean", "Current EMA mean."),
    getter<get_var>("var", "Current EMA variance."),
    getter<get_std>("std", "Current EMA standard deviation."),
    getter<get_count>("count", "Number of observations seen."),
    getter<get_alpha>("alpha", "Smoothing factor alpha."),
    kEndGetSet,
};

}  // namespace

template <>
const ClassSpec Class<training::EmaRunningStats>::spec{
    "EmaRunningStats",
    "(alpha)",
    "Exponential Moving Average running statistics for non-stationary signals.\n\n"
    "Unlike standard RunningStats (Welford) which weights all observations equally,\n"
    "EMA gives exponentially more weight to recent observations, making it suitable\n"
    "for tracking non-stationary distributions.\n\n"
    "Args:\n"
    "    alpha: Smoothing factor in (0, 1). Higher = more responsive.\n\n"
    "Alternative constructors:\n"
    "    EmaRunningStats.from_window(N) \xE2\x80\x94 alpha = 2/(N+1)\n"
    "    EmaRunningStats.from_halflife(h) \xE2\x80\x94 weight decays 50% every h steps",
    &new_entry<training::EmaRunningStats, construct, kNew>,
    kMethods,
    kGetSet,
};

VESK_REGISTER_CLASS(training::EmaRunningStats);

}  // namespace vesk::py
