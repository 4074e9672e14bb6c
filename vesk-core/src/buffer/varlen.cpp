// VarLenStore: appends and copies out.
#include "buffer/varlen.hpp"

#include "buffer/append.hpp"

namespace vesk::buffer {

void VarLenStore::push(std::span<const std::uint32_t> seq) {
    reserve_for_append(data_, seq.size());
    reserve_for_append(offsets_, 1);
    append_reserved(data_, seq);
    offsets_.push_back(data_.size());
}

std::optional<std::vector<std::uint32_t>> VarLenStore::get(std::size_t index) const {
    if (index >= num_sequences()) return std::nullopt;
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(offsets_[index]);
    const auto last = data_.begin() + static_cast<std::ptrdiff_t>(offsets_[index + 1]);
    return std::vector<std::uint32_t>(first, last);
}

}  // namespace vesk::buffer
