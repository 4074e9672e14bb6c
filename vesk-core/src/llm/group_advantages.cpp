// Group-relative advantages, single group and batched.
#include "llm/group_advantages.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/pool.hpp"
#include "llm/batching.hpp"

namespace vesk::llm {
namespace {

// Writes the advantages of x[0..n) to out[0..n). Three passes: sum, squared deviations, output.
void group_into(const double* x, std::size_t n, double* out) {
    if (n == 0) return;
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + x[i];
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double sq = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        sq = sq + d * d;
    }
    const double std_dev = std::sqrt(sq / count);
    if (std_dev < 1e-8) {
        std::fill(out, out + n, 0.0);
        return;
    }
    const double inv = 1.0 / std_dev;
    for (std::size_t i = 0; i < n; ++i) out[i] = inv * (x[i] - mean);
}

// A pool task covers at least this many values, so that tiny groups are not each a task of their own.
constexpr std::size_t kValuesPerTask = 2048;

}  // namespace

UninitVector<double> group_advantages(std::span<const double> values) {
    UninitVector<double> out(values.size());
    group_into(values.data(), values.size(), out.data());
    return out;
}

Result<UninitVector<double>> group_advantages_batched(std::span<const double> values, std::size_t group_size) {
    const std::size_t n = values.size();
    if (group_size == 0) return CoreError::shape_mismatch("group_size > 0", "0");
    if (n % group_size != 0) {
        return CoreError::shape_mismatch("len divisible by " + std::to_string(group_size), "len=" + std::to_string(n));
    }
    UninitVector<double> out(n);
    const double* x = values.data();
    double* y = out.data();
    auto run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) group_into(x + k * group_size, group_size, y + k * group_size);
    };
    const std::size_t groups = n / group_size;
    if (n >= kParallelMinValues) {
        pool::parallel_for(groups, std::max<std::size_t>(1, kValuesPerTask / group_size), run);
    } else {
        run(0, groups);
    }
    return out;
}

}  // namespace vesk::llm
