// Constructor checks of EmaRunningStats and the per-dimension work of RunningStatsVec.
#include "training/normalization.hpp"

#include <algorithm>
#include <cmath>

#include "common/checked.hpp"
#include "common/pool.hpp"

namespace vesk::training {

Status EmaRunningStats::check_alpha(double alpha) {
    if (!(alpha > 0.0 && alpha < 1.0)) return CoreError::argument("alpha must be in (0, 1)");
    return {};
}

Status EmaRunningStats::check_window(std::uint64_t window) {
    if (window == 0) return CoreError::argument("window must be >= 1");
    return {};
}

Status EmaRunningStats::check_halflife(double halflife) {
    if (!(halflife > 0.0)) return CoreError::argument("halflife must be > 0");
    return {};
}

double EmaRunningStats::alpha_from_window(std::uint64_t window) { return 2.0 / (static_cast<double>(window) + 1.0); }

double EmaRunningStats::alpha_from_halflife(double halflife) { return 1.0 - std::exp2(-1.0 / halflife); }

namespace {

// Below this many values a batch is updated on the calling thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 16;
// Components per pool task.
constexpr std::size_t kBlock = 48;

// Welford over `rows` rows of `stride` values, for the first `width` components of each row; `count` is
// the count before the first row. Components are independent of each other, so any split of them gives
// the same bits as one pass.
void welford_rows(const double* __restrict data, std::size_t rows, std::size_t stride, std::size_t width,
                  std::uint64_t count, double* __restrict mean, double* __restrict m2) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double n = static_cast<double>(count + r + 1);
        const double* __restrict x = data + r * stride;
        for (std::size_t i = 0; i < width; ++i) {
            const double d = x[i] - mean[i];
            mean[i] = mean[i] + d / n;
            m2[i] = m2[i] + d * (x[i] - mean[i]);
        }
    }
}

// One task's block of at most kBlock components, accumulated in local copies: tasks write the shared
// vectors only once, so neighbouring blocks never fight over a cache line row after row.
void welford_block(const double* data, std::size_t rows, std::size_t stride, std::size_t width, std::uint64_t count,
                   double* mean, double* m2) {
    alignas(64) double local_mean[kBlock];
    alignas(64) double local_m2[kBlock];
    std::copy_n(mean, width, local_mean);
    std::copy_n(m2, width, local_m2);
    welford_rows(data, rows, stride, width, count, local_mean, local_m2);
    std::copy_n(local_mean, width, mean);
    std::copy_n(local_m2, width, m2);
}

}  // namespace

Status RunningStatsVec::check_dims(std::size_t len) const {
    if (len != dim_)
        return CoreError::argument("expected " + std::to_string(dim_) + " dimensions, got " + std::to_string(len));
    return {};
}

Status RunningStatsVec::check_batch(std::size_t len, std::uint64_t batch_size) const {
    const auto expected = checked_mul(batch_size, dim_);
    if (!expected) {
        return CoreError::argument("batch_size=" + std::to_string(batch_size) + " * dim=" + std::to_string(dim_) +
                                   " exceeds the 64-bit range, got " + std::to_string(len) + " elements");
    }
    if (len != *expected) {
        return CoreError::argument("expected " + std::to_string(*expected) +
                                   " elements (batch_size=" + std::to_string(batch_size) +
                                   " * dim=" + std::to_string(dim_) + "), got " + std::to_string(len));
    }
    return {};
}

Status RunningStatsVec::update(std::span<const double> values) {
    if (Status s = check_dims(values.size()); !s.ok()) return s;
    welford_rows(values.data(), 1, dim_, dim_, count_, mean_.data(), m2_.data());
    ++count_;
    return {};
}

Status RunningStatsVec::batch_update(std::span<const double> data, std::uint64_t batch_size) {
    if (Status s = check_batch(data.size(), batch_size); !s.ok()) return s;
    if (dim_ == 0) {
        // Empty rows: nothing to fold in, but each row is a sample, as with update().
        const auto total = checked_add(count_, batch_size);
        if (!total) {
            return CoreError::argument("batch_size=" + std::to_string(batch_size) +
                                       " would overflow the sample count " + std::to_string(count_));
        }
        count_ = *total;
        return {};
    }
    const std::size_t rows = batch_size;
    const std::size_t dim = dim_;
    const std::uint64_t count = count_;
    double* mean = mean_.data();
    double* m2 = m2_.data();
    if (data.size() < kParallelValues || dim <= kBlock) {
        welford_rows(data.data(), rows, dim, dim, count, mean, m2);
    } else {
        // A block's work is its rows: calls of one width and different batch sizes have as many blocks, and
        // the pool must not predict the one from the other.
        pool::parallel_for_weighted((dim + kBlock - 1) / kBlock, 1, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t lo = k * kBlock;
                welford_block(data.data() + lo, rows, dim, std::min(kBlock, dim - lo), count, mean + lo, m2 + lo);
            }
        });
    }
    count_ += rows;
    return {};
}

std::vector<double> RunningStatsVec::var() const {
    std::vector<double> out(dim_, 0.0);
    if (count_ == 0) return out;
    const double n = static_cast<double>(count_);
    for (std::size_t i = 0; i < dim_; ++i) out[i] = m2_[i] / n;
    return out;
}

std::vector<double> RunningStatsVec::std() const {
    std::vector<double> out = var();
    for (double& v : out) v = std::sqrt(v);
    return out;
}

std::vector<double> RunningStatsVec::divisors() const {
    std::vector<double> s = std();
    for (double& v : s) v = std::fmax(v, 1e-8);
    return s;
}

Result<UninitVector<double>> RunningStatsVec::normalize(std::span<const double> values) const {
    if (Status st = check_dims(values.size()); !st.ok()) return st.take_error();
    const std::vector<double> s = divisors();
    UninitVector<double> out(dim_);
    for (std::size_t i = 0; i < dim_; ++i) out[i] = (values[i] - mean_[i]) / s[i];
    return out;
}

Result<UninitVector<double>> RunningStatsVec::normalize_batch(std::span<const double> data,
                                                              std::uint64_t batch_size) const {
    if (Status st = check_batch(data.size(), batch_size); !st.ok()) return st.take_error();
    const std::vector<double> s = divisors();
    // Rows are walked by position in the data, so a dimension of 0 makes no rows to visit.
    UninitVector<double> out(data.size());
    for (std::size_t base = 0; base < data.size(); base += dim_) {
        for (std::size_t i = 0; i < dim_; ++i) out[base + i] = (data[base + i] - mean_[i]) / s[i];
    }
    return out;
}

void RunningStatsVec::reset() {
    std::fill(mean_.begin(), mean_.end(), 0.0);
    std::fill(m2_.begin(), m2_.end(), 0.0);
    count_ = 0;
}

}  // namespace vesk::training
