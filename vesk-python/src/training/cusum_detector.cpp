// CusumDetector: two-sided CUSUM change-point detection with an optional burn-in.
#include "training/cpd.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// This is declared ahead of its definition below so that Class<Self>::wrap in with_burnin can use
// the specialization, because C++ needs an explicit specialization declared before its first use.
template <>
const ClassSpec Class<training::CusumDetector>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace cusum_detector_binding {

using Self = training::CusumDetector;

constexpr Decl kNew{"__new__", "mu_0, delta, h"};
// check_settings with no burn-in validates delta and h first; a failure is raised through unwrap,
// and no detector is built.
Self construct(const Args<kNew>& a) {
    double mu_0 = a.f64(0), delta = a.f64(1), h = a.f64(2);
    unwrap(Self::check_settings(std::nullopt, delta, h));
    return Self(mu_0, delta, h);
}

constexpr Decl kWithBurnin{"with_burnin", "burnin, delta, h",
                           "Create a detector that estimates mu_0 from the first `burnin` samples."};
// A static alternative constructor: mu_0 is not passed but estimated from the first burnin
// samples, and the same check runs with burnin included.
Ref with_burnin(const Args<kWithBurnin>& a) {
    std::uint64_t burnin = a.usize(0);
    double delta = a.f64(1), h = a.f64(2);
    unwrap(Self::check_settings(burnin, delta, h));
    // wrap moves the new record into a fresh Python instance.
    return Class<Self>::wrap(Self::with_burnin(burnin, delta, h));
}

constexpr Decl kUpdate{"update", "value", "Feed one observation. Returns True if a change-point alarm fires."};
Ref update(const Args<kUpdate>& a) {
    // Methods that change the detector take it through Exclusive, while the getters below take it
    // through Shared.
    Exclusive<Self> self(a.self());
    double value = a.f64(0);
    return to_py_bool(self->update(value));
}

constexpr Decl kBatchUpdate{"batch_update", "values", "Feed a batch. Returns the index of the first alarm, or None."};
Ref batch_update(const Args<kBatchUpdate>& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    auto alarm = self->batch_update(values.view());
    // The index is widened to std::uint64_t for to_py; when there is no alarm, the call returns
    // None.
    return alarm ? to_py(static_cast<std::uint64_t>(*alarm)) : none();
}

constexpr Decl kReset{"reset", "", "Reset CUSUM statistics (call after handling an alarm)."};
Ref reset(const Args<kReset>& a) {
    // The temporary Exclusive lives until the end of this statement, so it covers the reset call.
    Exclusive<Self>(a.self())->reset();
    return none();
}

constexpr Decl kResetWithBurnin{"reset_with_burnin", "", "Reset and re-estimate mu_0 from next burnin samples."};
Ref reset_with_burnin(const Args<kResetWithBurnin>& a) {
    Exclusive<Self>(a.self())->reset_with_burnin();
    return none();
}

constexpr Decl kSetMu{"set_mu", "mu_0", "Set a new reference level manually."};
// set_mu replaces the reference level directly, and nothing here validates mu_0, just as construct
// does not.
Ref set_mu(const Args<kSetMu>& a) {
    Exclusive<Self> self(a.self());
    double mu_0 = a.f64(0);
    self->set_mu(mu_0);
    return none();
}

// The getters read statistics without changing them; is_ready goes through to_py_bool and the rest
// through to_py.
Ref get_s_pos(PyObject* self) { return to_py(Shared<Self>(self)->s_pos()); }
Ref get_s_neg(PyObject* self) { return to_py(Shared<Self>(self)->s_neg()); }
Ref get_mu_0(PyObject* self) { return to_py(Shared<Self>(self)->mu_0()); }
Ref get_count(PyObject* self) { return to_py(Shared<Self>(self)->count()); }
Ref get_alarm_count(PyObject* self) { return to_py(Shared<Self>(self)->alarm_count()); }
Ref get_is_ready(PyObject* self) { return to_py_bool(Shared<Self>(self)->is_ready()); }

// with_burnin is exposed as a static method of the class, and the rest are instance methods.
PyMethodDef kMethods[] = {
    static_method<Self, with_burnin>(),
    method<update>(),
    method<batch_update>(),
    method<reset>(),
    method<reset_with_burnin>(),
    method<set_mu>(),
    kEndMethods,
};

// Read-only views of the detector's state, each with its own docstring.
PyGetSetDef kGetSet[] = {
    getter<get_s_pos>("s_pos", "Current upward CUSUM statistic."),
    getter<get_s_neg>("s_neg", "Current downward CUSUM statistic."),
    getter<get_mu_0>("mu_0", "Reference level."),
    getter<get_count>("count", "Total observations processed."),
    getter<get_alarm_count>("alarm_count", "Total alarms fired."),
    getter<get_is_ready>("is_ready", "Whether burn-in is complete and detection is active."),
    kEndGetSet,
};

}  // namespace cusum_detector_binding
}  // namespace

// Python sees the constructor, the methods and getters above, and the state support from
// saved_state.
template <>
const ClassSpec Class<training::CusumDetector>::spec{
    .name = "CusumDetector",
    .doc =
        "Two-sided CUSUM change-point detector.\n\n"
        "Detects shifts in the mean of a streaming signal. Feed it reward or loss\n"
        "values; when it returns True, the underlying distribution has likely shifted.\n\n"
        "Args:\n"
        "    mu_0: Reference level (expected mean under no-change hypothesis)\n"
        "    delta: Allowance parameter (minimum shift to detect). Typical: 0.5 * expected_shift\n"
        "    h: Detection threshold. Higher = fewer false alarms, slower detection. Typical: 4-8\n\n"
        "Alternative constructor:\n"
        "    CusumDetector.with_burnin(burnin, delta, h) \xE2\x80\x94 estimates mu_0 from first N samples",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .getset = kGetSet,
    .state = saved_state<training::CusumDetector>(),
};

// Adds CusumDetector to the module's registry.
VESK_REGISTER_CLASS(training::CusumDetector);

}  // namespace vesk::py
