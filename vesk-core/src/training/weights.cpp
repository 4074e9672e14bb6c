// Weight-vector updates; products and sums are separate float32 roundings (no contraction).
#include "training/weights.hpp"

#include <cstdint>
#include <string>

namespace vesk::training {
namespace {

Status check_lengths(std::size_t target, std::size_t source) {
    if (target != source) {
        return CoreError::shape_mismatch("target.len()=" + std::to_string(target),
                                         "source.len()=" + std::to_string(source));
    }
    return {};
}

// True when the two ranges share memory without being the same range. An update that reads index i
// and writes index i is safe in place; one whose source is shifted against its target is not.
bool overlaps_at_offset(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.data() == b.data()) return false;
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
    return a0 < b0 + b.size_bytes() && b0 < a0 + a.size_bytes();
}

// Runs `body(target, source, n)` on a source that no write into target can change.
template <class Body>
void with_stable_source(std::span<float> target, std::span<const float> source, Body body) {
    if (overlaps_at_offset(target, source)) {
        const std::vector<float> copy(source.begin(), source.end());
        body(target.data(), copy.data(), target.size());
    } else {
        body(target.data(), source.data(), target.size());
    }
}

}  // namespace

Status polyak_update(std::span<float> target, std::span<const float> source, float tau) {
    if (auto st = check_lengths(target.size(), source.size()); !st) return st;
    const float t = tau;
    const float u = 1.0f - t;
    with_stable_source(target, source, [t, u](float* dst, const float* src, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = t * src[i] + u * dst[i];
    });
    return {};
}

Status reptile_update(std::span<float> meta_params, std::span<const float> task_params, float meta_lr) {
    if (auto st = check_lengths(meta_params.size(), task_params.size()); !st) return st;
    const float l = meta_lr;
    with_stable_source(meta_params, task_params, [l](float* dst, const float* src, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] + (src[i] - dst[i]) * l;
    });
    return {};
}

Result<std::vector<float>> average_vectors(std::span<const std::span<const float>> vectors) {
    if (vectors.empty()) return CoreError::buffer("cannot average zero weight vectors");
    const std::size_t n = vectors[0].size();
    for (std::size_t i = 1; i < vectors.size(); ++i) {
        if (vectors[i].size() != n) {
            return CoreError::shape_mismatch(
                "all vectors length " + std::to_string(n),
                "vectors[" + std::to_string(i) + "].len()=" + std::to_string(vectors[i].size()));
        }
    }
    std::vector<float> sum(n, 0.0f);
    float* __restrict s = sum.data();
    for (const auto& v : vectors) {
        const float* __restrict x = v.data();
        for (std::size_t j = 0; j < n; ++j) s[j] = x[j] + s[j];
    }
    const float k = static_cast<float>(vectors.size());
    for (std::size_t j = 0; j < n; ++j) s[j] = s[j] / k;
    return sum;
}

}  // namespace vesk::training
