// VarLenStore: token sequences of any length, concatenated into one growing vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/state.hpp"

namespace vesk::buffer {

// Append-only: a stored sequence never changes and nothing is ever removed. Growth is unbounded
// by design; a failed allocation throws std::bad_alloc and leaves the store as it was.
class VarLenStore {
public:
    VarLenStore() : offsets_{0} {}

    void push(std::span<const std::uint32_t> seq);

    // A copy of sequence `index`, or nothing when index >= num_sequences().
    std::optional<std::vector<std::uint32_t>> get(std::size_t index) const;

    std::size_t num_sequences() const { return offsets_.size() - 1; }
    std::size_t total_elements() const { return data_.size(); }

    // State: "data" (uint32, every element in order) and "offsets" (uint64, num_sequences() + 1 of them:
    // 0 first, the data's length last, never decreasing). No configuration.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static VarLenStore load_state(state::Reader& r);

private:
    std::vector<std::uint32_t> data_;
    // Sequence i is data_[offsets_[i], offsets_[i+1]); the last entry always equals data_.size().
    std::vector<std::uint64_t> offsets_;
};

}  // namespace vesk::buffer
