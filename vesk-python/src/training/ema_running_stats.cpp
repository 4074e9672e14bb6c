// EmaRunningStats: exponentially weighted moving mean and variance, with window and half-life constructors.
#include "training/normalization.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared ahead so that Class<Self>::wrap in from_window and from_halflife can use the
// specialization defined at the end.
template <>
const ClassSpec Class<training::EmaRunningStats>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace ema_running_stats_binding {

using Self = training::EmaRunningStats;

constexpr Decl kNew{"__new__", "alpha"};
// check_alpha is applied to a directly given alpha before the record is built, and a rejected
// alpha raises through unwrap.
Self construct(const Args<kNew>& a) {
    double alpha = a.f64(0);
    unwrap(Self::check_alpha(alpha));
    return Self(alpha);
}

// The derived constructors admit the boundary alphas their arguments can reach (1.0 for a window of 1
// or a tiny half-life, 0.0 for an enormous one): the record handles both.
constexpr Decl kFromWindow{"from_window", "window", "Create from equivalent window size: alpha = 2/(N+1)."};
// check_window validates the window itself, and the alpha derived from it is passed to Self
// without going through check_alpha.
Ref from_window(const Args<kFromWindow>& a) {
    std::uint64_t window = a.usize(0);
    unwrap(Self::check_window(window));
    return Class<Self>::wrap(Self(Self::alpha_from_window(window)));
}

constexpr Decl kFromHalflife{"from_halflife", "halflife", "Create from half-life (steps for weight to decay by 50%)."};
// Follows the same pattern as from_window: the half-life is checked, converted by
// alpha_from_halflife and wrapped without check_alpha.
Ref from_halflife(const Args<kFromHalflife>& a) {
    double halflife = a.f64(0);
    unwrap(Self::check_halflife(halflife));
    return Class<Self>::wrap(Self(Self::alpha_from_halflife(halflife)));
}

constexpr Decl kUpdate{"update", "value", "Update with a single observation."};
Ref update(const Args<kUpdate>& a) {
    // update and batch_update change the statistics, so they hold the record through Exclusive.
    Exclusive<Self> self(a.self());
    double value = a.f64(0);
    self->update(value);
    return none();
}

constexpr Decl kBatchUpdate{"batch_update", "values", "Update with a batch of observations."};
Ref batch_update(const Args<kBatchUpdate>& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    // The array's view goes straight to batch_update, with no copy into a vector first.
    self->batch_update(values.view());
    return none();
}

constexpr Decl kNormalize{"normalize", "value", "Normalize a value using current EMA mean and std."};
Ref normalize(const Args<kNormalize>& a) {
    // normalize is called through Shared, as the getters are, while the methods that change state
    // use Exclusive.
    Shared<Self> self(a.self());
    double value = a.f64(0);
    return to_py(self->normalize(value));
}

constexpr Decl kReset{"reset", "", "Reset to initial state."};
Ref reset(const Args<kReset>& a) {
    // The temporary Exclusive covers only this call.
    Exclusive<Self>(a.self())->reset();
    return none();
}

// Each getter reads one value through Shared and converts it with to_py.
Ref get_mean(PyObject* self) { return to_py(Shared<Self>(self)->mean()); }
Ref get_var(PyObject* self) { return to_py(Shared<Self>(self)->var()); }
Ref get_std(PyObject* self) { return to_py(Shared<Self>(self)->std()); }
Ref get_count(PyObject* self) { return to_py(Shared<Self>(self)->count()); }
Ref get_alpha(PyObject* self) { return to_py(Shared<Self>(self)->alpha()); }

// from_window and from_halflife are static methods, and the other four are instance methods.
PyMethodDef kMethods[] = {
    static_method<Self, from_window>(),
    static_method<Self, from_halflife>(),
    method<update>(),
    method<batch_update>(),
    method<normalize>(),
    method<reset>(),
    kEndMethods,
};

// Five read-only attributes that expose the current estimates, the count and alpha.
PyGetSetDef kGetSet[] = {
    getter<get_mean>("mean", "Current EMA mean."),
    getter<get_var>("var", "Current EMA variance."),
    getter<get_std>("std", "Current EMA standard deviation."),
    getter<get_count>("count", "Number of observations seen."),
    getter<get_alpha>("alpha", "Smoothing factor alpha."),
    kEndGetSet,
};

}  // namespace ema_running_stats_binding
}  // namespace

// Binds the constructor, the method table, the attributes and the saved_state support under the
// name EmaRunningStats.
template <>
const ClassSpec Class<training::EmaRunningStats>::spec{
    .name = "EmaRunningStats",
    .doc =
        "Exponential Moving Average running statistics for non-stationary signals.\n\n"
        "Unlike standard RunningStats (Welford) which weights all observations equally,\n"
        "EMA gives exponentially more weight to recent observations, making it suitable\n"
        "for tracking non-stationary distributions.\n\n"
        "Args:\n"
        "    alpha: Smoothing factor in (0, 1). Higher = more responsive.\n\n"
        "Alternative constructors:\n"
        "    EmaRunningStats.from_window(N) \xE2\x80\x94 alpha = 2/(N+1)\n"
        "    EmaRunningStats.from_halflife(h) \xE2\x80\x94 weight decays 50% every h steps",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .getset = kGetSet,
    .state = saved_state<training::EmaRunningStats>(),
};

// Adds EmaRunningStats to the module's registry.
VESK_REGISTER_CLASS(training::EmaRunningStats);

}  // namespace vesk::py
