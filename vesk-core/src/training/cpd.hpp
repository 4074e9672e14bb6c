// Two-sided CUSUM detector of shifts in the mean of a float64 stream, with an optional burn-in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/core_error.hpp"
#include "common/state.hpp"

namespace vesk::training {

class CusumDetector {
public:
    // Detecting at once, against a fixed reference level.
    CusumDetector(double mu_0, double delta, double h) : mu_0_(mu_0), delta_(delta), h_(h) {}
    // Estimates the reference level as the mean of the first `burnin` samples, then detects.
    static CusumDetector with_burnin(std::uint64_t burnin, double delta, double h);

    // Refuses the settings with an Argument error, the first failing check only (burnin, then delta, then
    // h); pass burnin = std::nullopt for the plain constructor, which has none.
    static Status check_settings(std::optional<std::uint64_t> burnin, double delta, double h);

    // True when either sum exceeds h. An alarm does not clear the sums. A NaN sample (or a NaN mu_0)
    // sets both sums to 0.
    bool update(double x);
    // Feeds the values in order up to and including the first alarm; its index, or nothing.
    std::optional<std::size_t> batch_update(std::span<const double> values);
    // Clears the sums only.
    void reset() { s_pos_ = s_neg_ = 0.0; }
    // Clears the sums and count and starts a new burn-in when the detector has one.
    void reset_with_burnin();
    // A new reference level; clears the sums. During a burn-in the estimate replaces it at the end.
    void set_mu(double mu_0) {
        mu_0_ = mu_0;
        reset();
    }

    double s_pos() const { return s_pos_; }
    double s_neg() const { return s_neg_; }
    double mu_0() const { return mu_0_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t alarm_count() const { return alarm_count_; }
    bool is_ready() const { return ready_; }

    // Saved state (common/state.hpp): the settings "delta", "h" and "burnin" (0 for none) as configuration,
    // then "mu_0", "s_pos", "s_neg", "count", "alarm_count" and "burnin_sum". Whether the burn-in is over
    // follows from the count. The load refuses settings the constructors refuse and sums outside [0, inf].
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static CusumDetector load_state(state::Reader& r);

private:
    double mu_0_;
    double delta_;  // allowance, >= 0
    double h_;      // threshold, > 0
    double s_pos_ = 0.0;
    double s_neg_ = 0.0;
    std::uint64_t count_ = 0;        // samples since construction or the last reset_with_burnin()
    std::uint64_t alarm_count_ = 0;  // alarms since construction
    std::uint64_t burnin_ = 0;       // 0 for a fixed reference level
    double burnin_sum_ = 0.0;
    bool ready_ = true;
};

}  // namespace vesk::training
