// First-fit-decreasing packing of token sequences into bins of at most max_length tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/core_error.hpp"

namespace vesk::llm {

// One bin: the tokens of its sequences concatenated in placement order, a 1 per token, positions
// 0..L-1 restarting at every sequence, and the offset at which each sequence starts.
struct PackedBin {
    std::vector<std::uint32_t> input_ids;
    std::vector<std::uint32_t> attention_mask;
    std::vector<std::uint32_t> position_ids;
    std::vector<std::uint64_t> sequence_starts;
};

// Sequences are taken longest first (ties in input order); each goes into the first bin, in order
// of creation, with room for it, else into a new bin at the end. A length of 0 fits any bin.
// Fails with Buffer "sequence {i} has length {L} which exceeds max_length {m}" for the first
// sequence in input order that is longer than max_length, before anything is packed.
// Bins hold exactly their tokens: their size never depends on max_length.
Result<std::vector<PackedBin>> pack_first_fit_decreasing(std::span<const std::span<const std::uint32_t>> sequences,
                                                         std::uint64_t max_length);

}  // namespace vesk::llm
