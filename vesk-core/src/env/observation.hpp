// Observation: a flat float32 vector, or named float32 parts in the order they were built.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::env {

class Observation {
public:
    using Part = std::pair<std::string, std::vector<float>>;

    static Observation flat(std::vector<float> values) { return Observation(std::move(values)); }
    static Observation dict(std::vector<Part> parts) { return Observation(std::move(parts)); }

    bool is_flat() const { return v_.index() == 0; }

    // One vector: a flat observation's own (moved, not copied), or a dict's parts concatenated in order.
    std::vector<float> flatten() &&;
    // The values of a flat observation; panics on a dict observation.
    std::span<const float> as_slice() const;
    // The values of a flat observation; nothing for a dict observation.
    std::optional<std::span<const float>> try_as_slice() const;

private:
    explicit Observation(std::vector<float> values) : v_(std::in_place_index<0>, std::move(values)) {}
    explicit Observation(std::vector<Part> parts) : v_(std::in_place_index<1>, std::move(parts)) {}

    std::variant<std::vector<float>, std::vector<Part>> v_;
};

}  // namespace vesk::env
