// VarLenStore: appends and copies out.
#include "buffer/varlen.hpp"

#include <string>

#include "buffer/append.hpp"

namespace vesk::buffer {

// Keeps every sequence end to end in one vector, with an offsets vector marking where each starts
// and ends; get copies out the span between two neighbouring offsets, and load_state checks the
// saved offsets so that every such span lies inside the data. push grows both vectors before
// appending to either, so an allocation that fails leaves the data and the offsets in step.
void VarLenStore::push(std::span<const std::uint32_t> seq) {
    reserve_for_append(data_, seq.size());
    reserve_for_append(offsets_, 1);
    append_reserved(data_, seq);
    offsets_.push_back(data_.size());
}

std::optional<std::vector<std::uint32_t>> VarLenStore::get(std::size_t index) const {
    if (index >= num_sequences()) return std::nullopt;
    // index < num_sequences() keeps index + 1 inside offsets_: with offsets {0, 3, 5}, get(1)
    // copies data_[3, 5).
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(offsets_[index]);
    const auto last = data_.begin() + static_cast<std::ptrdiff_t>(offsets_[index + 1]);
    return std::vector<std::uint32_t>(first, last);
}

void VarLenStore::save_config(state::Writer&) const {}

void VarLenStore::save_state(state::Writer& w) const {
    w.values<std::uint32_t>("data", data_);
    w.values<std::uint64_t>("offsets", offsets_);
}

VarLenStore VarLenStore::load_state(state::Reader& r) {
    VarLenStore s;
    const std::uint64_t n = r.shape<std::uint32_t>("data", 1)[0];
    const std::uint64_t m = r.shape<std::uint64_t>("offsets", 1)[0];
    s.data_ = r.std_vector<std::uint32_t>("data", {n});
    // With no entries, num_sequences() = offsets_.size() - 1 would wrap around.
    if (m == 0) r.invalid("offsets", "is an empty array: it holds 0 first");
    s.offsets_ = r.std_vector<std::uint64_t>("offsets", {m});
    if (s.offsets_.front() != 0) r.invalid("offsets", "does not start at 0");
    // Together with the checks on the first and last entries, this keeps each span inside the
    // data.
    for (std::size_t i = 1; i < m; ++i)
        if (s.offsets_[i] < s.offsets_[i - 1]) r.invalid("offsets", "decreases at " + std::to_string(i));
    if (s.offsets_.back() != n)
        r.invalid("offsets",
                  "ends at " + std::to_string(s.offsets_.back()) + ", not at the data's length " + std::to_string(n));
    return s;
}

}  // namespace vesk::buffer
