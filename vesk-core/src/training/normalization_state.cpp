// The saved states of RunningStats, EmaRunningStats and RunningStatsVec, and the checks of their loads.
#include <cmath>
#include <string>

#include "training/normalization.hpp"

namespace vesk::training {
namespace {

// Welford's m2 is a sum of squares: never negative, though NaN once a NaN sample entered it.
void check_m2(state::Reader& r, double m2) {
    if (m2 < 0.0) r.invalid("m2", "is negative: a sum of squared deviations is not");
}

// Without samples the moments are still their zero start.
void check_empty(state::Reader& r, std::uint64_t count, double mean, double spread) {
    if (count == 0 && (mean != 0.0 || spread != 0.0)) r.invalid("count", "is 0, but the moments are not");
}

}  // namespace

void RunningStats::save_state(state::Writer& w) const {
    w.scalar<std::uint64_t>("count", count_);
    w.scalar<double>("mean", mean_);
    w.scalar<double>("m2", m2_);
}

RunningStats RunningStats::load_state(state::Reader& r) {
    RunningStats s;
    s.count_ = r.scalar<std::uint64_t>("count");
    s.mean_ = r.scalar<double>("mean");
    s.m2_ = r.scalar<double>("m2");
    check_m2(r, s.m2_);
    check_empty(r, s.count_, s.mean_, s.m2_);
    return s;
}

void EmaRunningStats::save_config(state::Writer& w) const { w.scalar<double>("alpha", alpha_); }

void EmaRunningStats::save_state(state::Writer& w) const {
    w.scalar<double>("mean", mean_);
    w.scalar<double>("var", var_);
    w.scalar<std::uint64_t>("count", count_);
}

EmaRunningStats EmaRunningStats::load_state(state::Reader& r) {
    const auto alpha = r.scalar<double>("alpha");
    if (!(alpha >= 0.0 && alpha <= 1.0)) r.invalid("alpha", "is " + std::to_string(alpha) + ", not in [0, 1]");
    EmaRunningStats s(alpha);
    s.mean_ = r.scalar<double>("mean");
    s.var_ = r.scalar<double>("var");
    s.count_ = r.scalar<std::uint64_t>("count");
    if (s.var_ < 0.0) r.invalid("var", "is negative: a variance is not");
    check_empty(r, s.count_, s.mean_, s.var_);
    s.initialized_ = s.count_ > 0;
    return s;
}

void RunningStatsVec::save_config(state::Writer& w) const { w.scalar<std::uint64_t>("dim", dim_); }

void RunningStatsVec::save_state(state::Writer& w) const {
    w.scalar<std::uint64_t>("count", count_);
    w.values<double>("mean", mean_);
    w.values<double>("m2", m2_);
}

RunningStatsVec RunningStatsVec::load_state(state::Reader& r) {
    const auto dim = r.scalar<std::uint64_t>("dim");
    // The vectors' shapes are checked before anything of dim's size is allocated.
    const state::Shape shape = r.shape<double>("mean", 1);
    if (shape[0] != dim)
        r.invalid("mean", "has " + std::to_string(shape[0]) + " values, not dim = " + std::to_string(dim));
    RunningStatsVec s(dim);
    s.count_ = r.scalar<std::uint64_t>("count");
    r.read<double>("mean", std::span(s.mean_), {dim});
    r.read<double>("m2", std::span(s.m2_), {dim});
    for (std::size_t i = 0; i < dim; ++i) {
        check_m2(r, s.m2_[i]);
        check_empty(r, s.count_, s.mean_[i], s.m2_[i]);
    }
    return s;
}

}  // namespace vesk::training
