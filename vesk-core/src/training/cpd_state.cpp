// The saved state of CusumDetector and the checks of its load.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "training/cpd.hpp"

namespace vesk::training {

void CusumDetector::save_config(state::Writer& w) const {
    w.scalar<double>("delta", delta_);
    w.scalar<double>("h", h_);
    // A burnin of 0 marks a detector built with a fixed reference level.
    w.scalar<std::uint64_t>("burnin", burnin_);
}

void CusumDetector::save_state(state::Writer& w) const {
    w.scalar<double>("mu_0", mu_0_);
    w.scalar<double>("s_pos", s_pos_);
    w.scalar<double>("s_neg", s_neg_);
    w.scalar<std::uint64_t>("count", count_);
    w.scalar<std::uint64_t>("alarm_count", alarm_count_);
    w.scalar<double>("burnin_sum", burnin_sum_);
}

CusumDetector CusumDetector::load_state(state::Reader& r) {
    const auto delta = r.scalar<double>("delta");
    const auto h = r.scalar<double>("h");
    const auto burnin = r.scalar<std::uint64_t>("burnin");
    // The constructors' own checks, each under its key.
    if (Status s = check_settings(std::nullopt, delta, 1.0); !s)
        r.invalid("delta", "is refused: " + s.error().display());
    // h is checked alone, paired with a delta of 0.0 that passes, so each refusal is filed under
    // its own key.
    if (Status s = check_settings(std::nullopt, 0.0, h); !s) r.invalid("h", "is refused: " + s.error().display());
    // Any positive burnin rebuilds the detector through with_burnin. The saved values below then
    // overwrite its fields.
    CusumDetector d = burnin > 0 ? with_burnin(burnin, delta, h) : CusumDetector(0.0, delta, h);
    d.mu_0_ = r.scalar<double>("mu_0");
    d.s_pos_ = r.scalar<double>("s_pos");
    d.s_neg_ = r.scalar<double>("s_neg");
    // The update clamps both sums at +0.0, a NaN included.
    for (const auto& [key, sum] : {std::pair{"s_pos", d.s_pos_}, std::pair{"s_neg", d.s_neg_}}) {
        // The test !(sum >= 0.0) refuses NaN and negative sums. signbit also refuses -0.0, which
        // passes sum >= 0.0.
        if (!(sum >= 0.0) || std::signbit(sum)) r.invalid(key, "is " + std::to_string(sum) + ", not in [0, inf]");
    }
    d.count_ = r.scalar<std::uint64_t>("count");
    d.alarm_count_ = r.scalar<std::uint64_t>("alarm_count");
    d.burnin_sum_ = r.scalar<double>("burnin_sum");
    // Readiness is derived from the count and not saved. For example, burnin 10 with count 7
    // leaves the detector in burn-in, so three more samples are added into burnin_sum_.
    d.ready_ = burnin == 0 || d.count_ >= burnin;
    return d;
}

}  // namespace vesk::training
