// Group-relative advantages, single group and batched.
#include "llm/group_advantages.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "llm/batching.hpp"
#include "llm/staged_input.hpp"

namespace vesk::llm {
namespace {

// Writes the advantages of x[0..n) to out[0..n). Three passes: sum, squared deviations, output.
void group_into(const double* x, std::size_t n, double* out) {
    // An empty group writes nothing, which also avoids computing mean as 0 / 0.
    if (n == 0) return;
    // Starting from -0.0 keeps a sum of only -0.0 values at -0.0, since -0.0 + -0.0 is -0.0 while
    // +0.0 would turn it into +0.0.
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + x[i];
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double sq = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        sq = sq + d * d;
    }
    // Population deviation, divided by n rather than n - 1: for {1, 3}, mean 2, sq 2, std 1,
    // advantages {-1, 1}.
    const double std_dev = std::sqrt(sq / count);
    if (std_dev < 1e-8) {
        std::fill(out, out + n, 0.0);
        return;
    }
    // One reciprocal and a multiply per value; dividing each deviation by std_dev could differ in
    // the last bit.
    const double inv = 1.0 / std_dev;
    for (std::size_t i = 0; i < n; ++i) out[i] = inv * (x[i] - mean);
}

}  // namespace

UninitVector<double> group_advantages(std::span<const double> values) {
    UninitVector<double> out(values.size());
    group_into(values.data(), values.size(), out.data());
    return out;
}

Result<UninitVector<double>> group_advantages_batched(std::span<const double> values, std::size_t group_size,
                                                      const OnCopied& on_copied) {
    const std::size_t n = values.size();
    // Zero is rejected before the modulo below, which would otherwise divide by zero.
    if (group_size == 0) return CoreError::shape_mismatch("group_size > 0", "0");
    if (n % group_size != 0) {
        return CoreError::shape_mismatch("len divisible by " + std::to_string(group_size), "len=" + std::to_string(n));
    }
    StagedInput<double> copy(values);
    UninitVector<double> out(n);
    // run_staged works in group indices; each lambda turns them into value offsets by multiplying
    // by group_size.
    auto stage = [&](std::size_t first, std::size_t last, std::byte* scratch) {
        return copy.stage(first * group_size, (last - first) * group_size, reinterpret_cast<double*>(scratch));
    };
    auto stage_for_later = [&](std::size_t first, std::size_t last) {
        copy.stage_for_later(first * group_size, (last - first) * group_size);
    };
    auto staged = [&](std::size_t first, std::size_t) { return copy.staged(first * group_size); };
    // x points at group first of the staged block, so group k sits at offset (k - first) *
    // group_size, while out is indexed by the absolute k.
    auto compute = [&](std::size_t first, std::size_t last, const double* x) {
        for (std::size_t k = first; k < last; ++k) {
            group_into(x + (k - first) * group_size, group_size, out.data() + k * group_size);
        }
    };
    // The threshold counts values, not groups: 512 groups of 8 make n = 4096 and go to the pool,
    // 511 groups stay on the calling thread.
    run_staged<sizeof(double)>(n / group_size, group_size, n >= kParallelMinValues, on_copied, stage, stage_for_later,
                               staged, compute);
    return out;
}

}  // namespace vesk::llm
