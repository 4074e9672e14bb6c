// The CUSUM update and its burn-in.
#include "training/cpd.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace vesk::training {
namespace {

// max(v, 0) that yields +0.0 for a NaN or a negative zero: the sums stay in [0, inf].
inline double clamp_at_zero(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

CusumDetector CusumDetector::with_burnin(std::uint64_t burnin, double delta, double h) {
    CusumDetector d(0.0, delta, h);
    d.burnin_ = burnin;
    d.ready_ = false;
    return d;
}

Status CusumDetector::check_settings(std::optional<std::uint64_t> burnin, double delta, double h) {
    if (burnin && *burnin == 0) return CoreError::argument("burnin must be > 0");
    if (!(delta >= 0.0)) return CoreError::argument("delta must be non-negative");
    if (!(h > 0.0)) return CoreError::argument("h must be positive");
    return {};
}

bool CusumDetector::update(double x) {
    ++count_;
    if (ready_) {
        s_pos_ = clamp_at_zero(((s_pos_ + x) - mu_0_) - delta_);
        s_neg_ = clamp_at_zero(((s_neg_ - x) + mu_0_) - delta_);
        if (s_pos_ > h_ || s_neg_ > h_) {
            ++alarm_count_;
            return true;
        }
        return false;
    }
    burnin_sum_ = burnin_sum_ + x;
    if (count_ >= burnin_) {
        mu_0_ = burnin_sum_ / static_cast<double>(count_);
        ready_ = true;
    }
    return false;
}

std::optional<std::size_t> CusumDetector::batch_update(std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (update(values[i])) return i;
    }
    return std::nullopt;
}

CusumDetector::State CusumDetector::save_state() const {
    return {delta_, h_, burnin_, mu_0_, s_pos_, s_neg_, count_, alarm_count_, burnin_sum_};
}

Status CusumDetector::load_state(const State& state) {
    // Settings compared as bits: the state belongs to a detector of these very settings.
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    if (!same(state.delta, delta_)) return CoreError::argument("delta: the state is of another allowance");
    if (!same(state.h, h_)) return CoreError::argument("h: the state is of another threshold");
    if (state.burnin != burnin_) return CoreError::argument("burnin: the state is of another burn-in");
    // The update clamps both sums at +0.0, NaN included.
    for (const auto& [name, sum] : {std::pair{"s_pos", state.s_pos}, std::pair{"s_neg", state.s_neg}}) {
        if (!(sum >= 0.0) || std::signbit(sum))
            return CoreError::argument(std::string(name) + ": a CUSUM sum lies in [0, inf]");
    }
    mu_0_ = state.mu_0;
    s_pos_ = state.s_pos;
    s_neg_ = state.s_neg;
    count_ = state.count;
    alarm_count_ = state.alarm_count;
    burnin_sum_ = state.burnin_sum;
    ready_ = burnin_ == 0 || count_ >= burnin_;
    return {};
}

void CusumDetector::reset_with_burnin() {
    burnin_sum_ = 0.0;
    s_pos_ = s_neg_ = 0.0;
    count_ = 0;
    ready_ = burnin_ == 0;
}

}  // namespace vesk::training
