// Running statistics of sample streams: Welford (scalar and per-dimension) and exponential moving.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/core_error.hpp"
#include "common/state.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::training {

// Count, mean and population variance of a float64 stream, Welford's algorithm. No check on sample values:
// NaN and infinities enter the statistics.
class RunningStats {
public:
    void update(double x) {
        ++count_;
        const double d = x - mean_;
        mean_ = mean_ + d / static_cast<double>(count_);
        m2_ = m2_ + d * (x - mean_);
    }
    // Bit for bit the same as update() once per element, in order.
    void batch_update(std::span<const double> values) {
        for (double x : values) update(x);
    }
    double mean() const { return mean_; }
    double var() const { return count_ > 0 ? m2_ / static_cast<double>(count_) : 0.0; }
    double std() const { return count_ > 0 ? std::sqrt(m2_ / static_cast<double>(count_)) : 0.0; }
    // 0.0 while empty or when the standard deviation is below 1e-8; a NaN deviation gives NaN.
    double normalize(double x) const {
        if (count_ == 0) return 0.0;
        const double s = std::sqrt(m2_ / static_cast<double>(count_));
        if (s < 1e-8) return 0.0;
        return (x - mean_) / s;
    }
    std::uint64_t count() const { return count_; }
    void reset() { *this = RunningStats{}; }

    // Saved state (common/state.hpp): "count", "mean" and "m2"; no configuration. The load refuses a negative
    // m2 and moments without samples.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer&) const {}
    void save_state(state::Writer& w) const;
    static RunningStats load_state(state::Reader& r);

private:
    std::uint64_t count_ = 0;
    double mean_ = 0.0;
    double m2_ = 0.0;  // sum of squared deviations from the mean
};

// Exponentially weighted moving mean and variance; the first sample seeds the mean.
class EmaRunningStats {
public:
    // The caller guarantees 0 < alpha < 1 or one of the boundary values the derived constructors reach
    // (1.0: follow the last sample; 0.0: keep the first).
    explicit EmaRunningStats(double alpha) : alpha_(alpha) {}

    // The constructors' checks: an Argument error for a value they refuse.
    static Status check_alpha(double alpha);
    static Status check_window(std::uint64_t window);
    static Status check_halflife(double halflife);
    // alpha = 2 / (N + 1), for a window already checked.
    static double alpha_from_window(std::uint64_t window);
    // alpha = 1 - 2^(-1/h), for a half-life already checked.
    static double alpha_from_halflife(double halflife);

    void update(double x) {
        ++count_;
        if (!initialized_) {
            mean_ = x;
            var_ = 0.0;
            initialized_ = true;
            return;
        }
        const double d = x - mean_;
        const double inc = alpha_ * d;
        mean_ = mean_ + inc;
        var_ = (1.0 - alpha_) * (var_ + d * inc);
    }
    void batch_update(std::span<const double> values) {
        for (double x : values) update(x);
    }
    // 0.0 when the standard deviation is below 1e-8 (so before any sample); NaN stays NaN.
    double normalize(double x) const {
        const double s = std::sqrt(var_);
        if (s < 1e-8) return 0.0;
        return (x - mean_) / s;
    }
    void reset() { *this = EmaRunningStats(alpha_); }

    double alpha() const { return alpha_; }
    double mean() const { return mean_; }
    double var() const { return var_; }
    double std() const { return std::sqrt(var_); }
    std::uint64_t count() const { return count_; }

    // Saved state: "alpha" (configuration, in [0, 1] as the constructors reach it), "mean", "var" and
    // "count"; whether the first sample has seeded the mean follows from the count. The load refuses a
    // negative variance and moments without samples.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static EmaRunningStats load_state(state::Reader& r);

private:
    double alpha_;
    double mean_ = 0.0;
    double var_ = 0.0;
    std::uint64_t count_ = 0;
    bool initialized_ = false;
};

// Welford statistics per component of a dim-valued stream, with one shared sample count.
// Methods that can refuse their argument return an Argument error; a refused call changes nothing.
class RunningStatsVec {
public:
    explicit RunningStatsVec(std::uint64_t dim) : mean_(dim, 0.0), m2_(dim, 0.0), dim_(dim) {}

    Status update(std::span<const double> values);
    // `data` holds batch_size rows of dim values; bit for bit the same as update() once per row.
    // With dim 0 the rows are empty and each still counts as a sample.
    Status batch_update(std::span<const double> data, std::uint64_t batch_size);

    std::vector<double> mean() const { return mean_; }
    std::vector<double> var() const;
    std::vector<double> std() const;
    // (x - mean) / max(std, 1e-8) per component (dim values). A NaN std takes 1e-8.
    Result<UninitVector<double>> normalize(std::span<const double> values) const;
    Result<UninitVector<double>> normalize_batch(std::span<const double> data, std::uint64_t batch_size) const;

    std::uint64_t count() const { return count_; }
    std::uint64_t dim() const { return dim_; }
    void reset();

    // Saved state: "dim" (configuration), "count", and "mean" and "m2" of dim values each. The load refuses
    // a negative m2 and moments without samples.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static RunningStatsVec load_state(state::Reader& r);

private:
    Status check_dims(std::size_t len) const;
    Status check_batch(std::size_t len, std::uint64_t batch_size) const;
    // Divisors max(std, 1e-8) per component.
    std::vector<double> divisors() const;

    std::vector<double> mean_;
    std::vector<double> m2_;
    std::uint64_t dim_;
    std::uint64_t count_ = 0;
};

}  // namespace vesk::training
