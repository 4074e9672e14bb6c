// Flattening and viewing observations.
#include "env/observation.hpp"

#include "common/panic.hpp"

namespace vesk::env {

std::vector<float> Observation::flatten() && {
    // A flat observation gives up its own buffer, so the observation is left moved-from.
    if (auto* values = std::get_if<0>(&v_)) return std::move(*values);
    const auto& parts = std::get<1>(v_);
    std::size_t total = 0;
    // Sizes are summed first so the output allocates once: parts of 3 and 4 values give one vector
    // of 7, the first part's values first.
    for (const auto& part : parts) total += part.second.size();
    std::vector<float> out;
    out.reserve(total);
    for (const auto& part : parts) out.insert(out.end(), part.second.begin(), part.second.end());
    return out;
}

std::span<const float> Observation::as_slice() const {
    if (auto view = try_as_slice()) return *view;
    panic("Observation::as_slice() called on Dict variant; use try_as_slice() or flatten() instead");
}

std::optional<std::span<const float>> Observation::try_as_slice() const {
    // The span points into this observation's storage and is valid only while it lives.
    if (auto* values = std::get_if<0>(&v_)) return std::span<const float>(*values);
    return std::nullopt;
}

}  // namespace vesk::env
