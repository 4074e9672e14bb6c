// CusumDetector: two-sided CUSUM change-point detection with an optional burn-in.
#include "training/cpd.hpp"

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<training::CusumDetector>::spec;

namespace {

using Self = training::CusumDetector;

constexpr FnDesc kNew{"CusumDetector", "__new__", {"mu_0", "delta", "h"}, 3};
Self construct(const Args& a) {
    double mu_0 = a.f64(0), delta = a.f64(1), h = a.f64(2);
    check_value(Self::check_settings(std::nullopt, delta, h));
    return Self(mu_0, delta, h);
}

constexpr FnDesc kWithBurnin{"CusumDetector", "with_burnin", {"burnin", "delta", "h"}, 3};
Ref with_burnin(const Args& a) {
    std::uint64_t burnin = a.usize(0);
    double delta = a.f64(1), h = a.f64(2);
    check_value(Self::check_settings(burnin, delta, h));
    return Class<Self>::wrap(Self::with_burnin(burnin, delta, h));
}

constexpr FnDesc kUpdate{"CusumDetector", "update", {"value"}, 1};
Ref update(const Args& a) {
    Exclusive<Self> self(a.self());
    double value = a.f64(0);
    return to_py_bool(self->update(value));
}

constexpr FnDesc kBatchUpdate{"CusumDetector", "batch_update", {"values"}, 1};
Ref batch_update(const Args& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    auto alarm = self->batch_update(values.view());
    return alarm ? to_py(static_cast<std::uint64_t>(*alarm)) : none();
}

constexpr FnDesc kSetMu{"CusumDetector", "set_mu", {"mu_0"}, 1};
Ref set_mu(const Args& a) {
    Exclusive<Self> self(a.self());
    double mu_0 = a.f64(0);
    self->set_mu(mu_0);
    return none();
}

Ref reset(PyObject* self) {
    Exclusive<Self>(self)->reset();
    return none();
}
Ref reset_with_burnin(PyObject* self) {
    Exclusive<Self>(self)->reset_with_burnin();
    return none();
}

Ref get_s_pos(PyObject* self) { return to_py(Shared<Self>(self)->s_pos()); }
Ref get_s_neg(PyObject* self) { return to_py(Shared<Self>(self)->s_neg()); }
Ref get_mu_0(PyObject* self) { return to_py(Shared<Self>(self)->mu_0()); }
Ref get_count(PyObject* self) { return to_py(Shared<Self>(self)->count()); }
Ref get_alarm_count(PyObject* self) { return to_py(Shared<Self>(self)->alarm_count()); }
Ref get_is_ready(PyObject* self) { return to_py_bool(Shared<Self>(self)->is_ready()); }

PyMethodDef kMethods[] = {
    static_method<with_burnin, kWithBurnin>(
        "with_burnin",
        "with_burnin(burnin, delta, h)\n--\n\nCreate a detector that estimates mu_0 from the first `burnin` samples."),
    method<update, kUpdate>(
        "update", "update($self, value)\n--\n\nFeed one observation. Returns True if a change-point alarm fires."),
    method<batch_update, kBatchUpdate>(
        "batch_update",
        "batch_update($self, values)\n--\n\nFeed a batch. Returns the index of the first alarm, or None."),
    method_noargs<reset>("reset", "reset($self)\n--\n\nReset CUSUM statistics (call after handling an alarm)."),
    method_noargs<reset_with_burnin>(
        "reset_with_burnin", "reset_with_burnin($self)\n--\n\nReset and re-estimate mu_0 from next burnin samples."),
    method<set_mu, kSetMu>("set_mu", "set_mu($self, mu_0)\n--\n\nSet a new reference level manually."),
    kEndMethods,
};

PyGetSetDef kGetSet[] = {
    getter<get_s_pos>("s_pos", "Current upward CUSUM statistic."),
    getter<get_s_neg>("s_neg", "Current downward CUSUM statistic."),
    getter<get_mu_0>("mu_0", "Reference level."),
    getter<get_count>("count", "Total observations processed."),
    getter<get_alarm_count>("alarm_count", "Total alarms fired."),
    getter<get_is_ready>("is_ready", "Whether burn-in is complete and detection is active."),
    kEndGetSet,
};

}  // namespace

template <>
const ClassSpec Class<training::CusumDetector>::spec{
    "CusumDetector",
    "(mu_0, delta, h)",
    "Two-sided CUSUM change-point detector.\n\n"
    "Detects shifts in the mean of a streaming signal. Feed it reward or loss\n"
    "values; when it returns True, the underlying distribution has likely shifted.\n\n"
    "Args:\n"
    "    mu_0: Reference level (expected mean under no-change hypothesis)\n"
    "    delta: Allowance parameter (minimum shift to detect). Typical: 0.5 * expected_shift\n"
    "    h: Detection threshold. Higher = fewer false alarms, slower detection. Typical: 4-8\n\n"
    "Alternative constructor:\n"
    "    CusumDetector.with_burnin(burnin, delta, h) \xE2\x80\x94 estimates mu_0 from first N samples",
    &new_entry<training::CusumDetector, construct, kNew>,
    kMethods,
    kGetSet,
};

VESK_REGISTER_CLASS(training::CusumDetector);

}  // namespace vesk::py
