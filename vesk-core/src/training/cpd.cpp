// The CUSUM update and its burn-in.
#include "training/cpd.hpp"

namespace vesk::training {
namespace {

// max(v, 0) that yields +0.0 for a NaN or a negative zero: the sums stay in [0, inf].
inline double clamp_at_zero(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

// The reference level starts at 0.0, and the burn-in mean replaces it. With ready_ set to false,
// update() adds samples into burnin_sum_ instead of testing them.
CusumDetector CusumDetector::with_burnin(std::uint64_t burnin, double delta, double h) {
    CusumDetector d(0.0, delta, h);
    d.burnin_ = burnin;
    d.ready_ = false;
    return d;
}

Status CusumDetector::check_settings(std::optional<std::uint64_t> burnin, double delta, double h) {
    if (burnin && *burnin == 0) return CoreError::argument("burnin must be > 0");
    // Each test is negated, so a NaN delta or h fails it and is refused.
    if (!(delta >= 0.0)) return CoreError::argument("delta must be non-negative");
    if (!(h > 0.0)) return CoreError::argument("h must be positive");
    return {};
}

bool CusumDetector::update(double x) {
    ++count_;
    if (ready_) {
        // For example, with mu_0 = 0, delta = 0.5 and x = 2, s_pos becomes 1.5 and s_neg becomes
        // clamp(-2.5) = 0.
        s_pos_ = clamp_at_zero(((s_pos_ + x) - mu_0_) - delta_);
        s_neg_ = clamp_at_zero(((s_neg_ - x) + mu_0_) - delta_);
        if (s_pos_ > h_ || s_neg_ > h_) {
            ++alarm_count_;
            return true;
        }
        return false;
    }
    burnin_sum_ = burnin_sum_ + x;
    // For example, burnin 3 with samples 1, 2 and 6 gives mu_0 = 3. The sample that completes the
    // burn-in is not tested.
    if (count_ >= burnin_) {
        mu_0_ = burnin_sum_ / static_cast<double>(count_);
        ready_ = true;
    }
    return false;
}

std::optional<std::size_t> CusumDetector::batch_update(std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values after the first alarm are not fed to the detector.
        if (update(values[i])) return i;
    }
    return std::nullopt;
}

void CusumDetector::reset_with_burnin() {
    burnin_sum_ = 0.0;
    s_pos_ = s_neg_ = 0.0;
    count_ = 0;
    // A detector without a burn-in stays ready. mu_0_ and alarm_count_ are kept.
    ready_ = burnin_ == 0;
}

}  // namespace vesk::training
