// Mixed sampling from two transition rings.
#include "buffer/mixed.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "common/checked.hpp"
#include "common/float_text.hpp"

namespace vesk::buffer {
namespace {

// Used for both sides of a dimension-mismatch error.
std::string dims_text(const RingBuffer& r) {
    return "obs_dim=" + std::to_string(r.obs_dim()) + ", act_dim=" + std::to_string(r.act_dim());
}

template <class V>
void append(V& to, const V& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Result<SampledBatch> sample_mixed(const RingBuffer& a, const RingBuffer& b, std::uint64_t batch_size,
                                  std::uint64_t seed, double ratio) {
    // Written in negated form so that a NaN ratio, for which both comparisons are false, is also
    // rejected.
    if (!(ratio >= 0.0 && ratio <= 1.0))
        return CoreError::buffer("ratio must be in [0.0, 1.0], got " + float_text(ratio));
    if (ratio > 0.0 && a.count() == 0) return CoreError::buffer("buffer_a is empty but ratio > 0");
    if (ratio < 1.0 && b.count() == 0) return CoreError::buffer("buffer_b is empty but ratio < 1.0");

    // With ratio 0.25 and batch 10, ceil(2.5) gives 3 rows from a and 7 from b.
    const std::uint64_t c = saturating_u64(std::ceil(ratio * static_cast<double>(batch_size)));
    const std::uint64_t n_a = std::min(batch_size, c);
    const std::uint64_t n_b = batch_size - n_a;

    std::optional<SampledBatch> from_a, from_b;
    if (n_a > 0) {
        auto s = a.sample(n_a, seed);
        if (!s) return s.take_error();
        from_a = std::move(s).value();
    }
    // n_a is 0 while c >= batch_size only when batch_size is 0. This check therefore catches an
    // empty request after a's (skipped) sample.
    if (n_a == 0 && c >= batch_size) return CoreError::buffer("batch_size is 0 or both buffers empty");
    if (n_b > 0) {
        // Unsigned addition, so the seed wraps instead of overflowing.
        auto s = b.sample(n_b, seed + kSecondRingSeedOffset);
        if (!s) return s.take_error();
        from_b = std::move(s).value();
    }
    // Dimensions are compared only when both rings contributed rows. A ring that gave none may
    // have any shape.
    if (from_a && from_b && (a.obs_dim() != b.obs_dim() || a.act_dim() != b.act_dim()))
        return CoreError::shape_mismatch(dims_text(a), dims_text(b));

    // One ring alone already gives the whole batch in order; only its extra columns go.
    if (!from_b || !from_a) {
        // batch_size is above 0 here, so at least one part is set.
        SampledBatch only = std::move(from_a ? *from_a : *from_b);
        only.extra.clear();
        return only;
    }
    SampledBatch out = sampled_batch_with_capacity(batch_size, a.obs_dim(), a.act_dim());
    // a's rows come first, then b's. Only the six row fields are copied, so the result carries no
    // extra columns.
    for (const SampledBatch* part : {&*from_a, &*from_b}) {
        append(out.obs, part->obs);
        append(out.next_obs, part->next_obs);
        append(out.actions, part->actions);
        append(out.rewards, part->rewards);
        append(out.terminated, part->terminated);
        append(out.truncated, part->truncated);
    }
    out.batch_size = batch_size;
    return out;
}

}  // namespace vesk::buffer
