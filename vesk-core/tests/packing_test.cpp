// First-fit-decreasing packing: worked examples, errors, and random inputs against a plain
// reference that scans every bin for every sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "common/rng.hpp"
#include "llm/packing.hpp"

namespace {

using vesk::llm::pack_first_fit_decreasing;
using vesk::llm::PackedBin;
using Tokens = std::vector<std::uint32_t>;

// Sequence i of length L holds the tokens 1000*i + 0 .. 1000*i + L-1, so a bin's tokens show
// which sequences it holds and in which order.
std::vector<Tokens> make_sequences(const std::vector<std::size_t>& lengths) {
    // Builds each sequence as its own vector and keeps them in input order, so index i here is the
    // sequence number used by the packer's error messages and by the expected bins.
    std::vector<Tokens> seqs;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Tokens t(lengths[i]);
        // For example, sequence 2 of length 3 holds 2000, 2001, 2002. The values stay distinct as
        // long as every length is at most 1000, which holds for every case in this file.
        for (std::size_t j = 0; j < t.size(); ++j) t[j] = static_cast<std::uint32_t>(1000 * i + j);
        seqs.push_back(t);
    }
    return seqs;
}

vesk::Result<std::vector<PackedBin>> pack(const std::vector<Tokens>& seqs, std::uint64_t max_length) {
    // Each span views the data of one vector in seqs, which the caller keeps alive for the whole
    // call, so no tokens are copied before packing.
    std::vector<std::span<const std::uint32_t>> spans(seqs.begin(), seqs.end());
    return pack_first_fit_decreasing(spans, max_length);
}

// The bin built from the given input sequences, placed in the given order.
PackedBin expected_bin(const std::vector<Tokens>& seqs, const std::vector<std::size_t>& placed) {
    PackedBin bin;
    for (std::size_t i : placed) {
        // sequence_starts records each sequence's offset into the bin, while position_ids restart
        // at 0 for every sequence. Placing lengths 5 then 1 gives starts {0, 5} and positions
        // 0..4, 0.
        bin.sequence_starts.push_back(bin.input_ids.size());
        for (std::size_t j = 0; j < seqs[i].size(); ++j) {
            bin.input_ids.push_back(seqs[i][j]);
            bin.attention_mask.push_back(1);
            bin.position_ids.push_back(static_cast<std::uint32_t>(j));
        }
    }
    return bin;
}

void expect_bins(const std::vector<PackedBin>& got, const std::vector<PackedBin>& want, const char* what) {
    // ASSERT stops this helper on a count mismatch, so the loop below never indexes past the
    // shorter vector.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t b = 0; b < got.size(); ++b) {
        EXPECT_EQ(got[b].input_ids, want[b].input_ids) << what << " bin " << b;
        EXPECT_EQ(got[b].attention_mask, want[b].attention_mask) << what << " bin " << b;
        EXPECT_EQ(got[b].position_ids, want[b].position_ids) << what << " bin " << b;
        EXPECT_EQ(got[b].sequence_starts, want[b].sequence_starts) << what << " bin " << b;
    }
}

TEST(PackSequences, WorkedExamples) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        std::uint64_t max_length;
        std::vector<std::vector<std::size_t>> bins;  // input positions per bin, in placement order
    };
    const Case cases[] = {
        {"no sequences", {}, 8, {}},
        {"first fit decreasing", {2, 5, 3, 1, 4}, 6, {{1, 3}, {4, 0}, {2}}},
        {"equal lengths keep input order", {3, 3, 3, 3}, 7, {{0, 1}, {2, 3}}},
        {"equal lengths across bins", {4, 4, 4}, 5, {{0}, {1}, {2}}},
        {"a full bin takes only empty sequences", {4, 0}, 4, {{0, 1}}},
        {"empty sequences join the first bin", {3, 0, 5, 0}, 5, {{2, 1, 3}, {0}}},
        {"a single empty sequence opens a bin", {0}, 3, {{0}}},
        {"max_length 0 holds empty sequences", {0, 0}, 0, {{0, 1}}},
        {"later sequences fill earlier bins", {6, 5, 4, 2, 1, 1}, 7, {{0, 4}, {1, 3}, {2, 5}}},
    };
    // Trace of the second case, lengths {2, 5, 3, 1, 4} with max_length 6, taken longest first: 5
    // opens bin 0, 4 and 3 each open a new bin, 2 first fits bin 1 (4 + 2 = 6), and 1 fills bin 0
    // (5 + 1 = 6).
    for (const Case& c : cases) {
        const auto seqs = make_sequences(c.lengths);
        auto got = pack(seqs, c.max_length);
        ASSERT_TRUE(got.ok()) << c.name;
        std::vector<PackedBin> want;
        for (const auto& placed : c.bins) want.push_back(expected_bin(seqs, placed));
        expect_bins(got.value(), want, c.name);
    }
}

TEST(PackSequences, TooLongSequenceFailsBeforeAnyPacking) {
    struct Case {
        std::vector<std::size_t> lengths;
        std::uint64_t max_length;
        const char* want;
    };
    const Case cases[] = {
        {{3, 9, 2}, 8, "Buffer error: sequence 1 has length 9 which exceeds max_length 8"},
        {{1, 2, 7, 9}, 6, "Buffer error: sequence 2 has length 7 which exceeds max_length 6"},
        {{0, 1}, 0, "Buffer error: sequence 1 has length 1 which exceeds max_length 0"},
    };
    // In the second case both sequence 2 and the longer sequence 3 exceed 6, and the expected
    // error names sequence 2, the first in input order. A length of 1 already exceeds max_length
    // 0, while the worked examples still pack empty sequences under it.
    for (const Case& c : cases) {
        auto got = pack(make_sequences(c.lengths), c.max_length);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), c.want);
    }
}

// A max_length far beyond the tokens costs nothing: bins hold exactly their tokens, and free space
// near the top of the 64-bit range is compared without wrapping.
TEST(PackSequences, HugeMaxLengthAllocatesOnlyTheTokens) {
    const auto seqs = make_sequences({5, 3, 0, 7});
    // Both the largest 64-bit value and 2^63 leave all 15 tokens (5 + 3 + 0 + 7) in one bin,
    // ordered 7, 5, 3, 0 by length, which is input order 3, 0, 1, 2.
    for (std::uint64_t max_length : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
        auto got = pack(seqs, max_length);
        ASSERT_TRUE(got.ok());
        expect_bins(got.value(), {expected_bin(seqs, {3, 0, 1, 2})}, "huge max_length");
        const PackedBin& bin = got.value()[0];
        // A capacity of exactly 15 shows the bin's vectors are sized from the tokens placed in it
        // rather than from max_length.
        EXPECT_EQ(bin.input_ids.capacity(), 15u);
        EXPECT_EQ(bin.position_ids.capacity(), 15u);
        EXPECT_EQ(bin.attention_mask.capacity(), 15u);
    }
}

// First-fit-decreasing written the plain way: a stable sort and a scan of every bin per sequence.
std::vector<std::vector<std::size_t>> reference_ffd(const std::vector<std::size_t>& lengths, std::uint64_t max_length) {
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps equal lengths in input order, which the packer must match bin for bin.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    std::vector<std::vector<std::size_t>> bins;
    std::vector<std::uint64_t> used;
    for (std::size_t i : order) {
        std::size_t b = 0;
        while (b < bins.size() && used[b] + lengths[i] > max_length) ++b;
        // No bin had room, so a new one opens. An empty sequence always fits an existing bin, even
        // at max_length 0, because no bin's used total ever exceeds max_length.
        if (b == bins.size()) {
            bins.emplace_back();
            used.push_back(0);
        }
        bins[b].push_back(i);
        used[b] += lengths[i];
    }
    return bins;
}

TEST(PackSequences, MatchesPlainFirstFitDecreasingOnRandomInputs) {
    struct Case {
        std::size_t count, max_len_of_sequence;
        std::uint64_t max_length;
        std::uint64_t zero_every;  // every k-th sequence is empty (0: none)
    };
    const Case cases[] = {
        {2000, 40, 40, 0}, {2000, 40, 100, 7}, {3000, 9, 10, 0}, {500, 1000, 1000, 3}, {5000, 3, 3, 0}, {1, 5, 5, 0},
    };
    // A fixed seed makes every run draw the same lengths, so a failure can be reproduced.
    vesk::Rng rng(42);
    for (const Case& c : cases) {
        std::vector<std::size_t> lengths(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            // With zero_every k, indices 0, k, 2k and so on are empty; every other sequence gets
            // at least one token from the 1 + draw.
            lengths[i] = (c.zero_every != 0 && i % c.zero_every == 0) ? 0 : 1 + rng.below(c.max_len_of_sequence);
        }
        const auto seqs = make_sequences(lengths);
        auto got = pack(seqs, c.max_length);
        ASSERT_TRUE(got.ok());
        std::vector<PackedBin> want;
        for (const auto& placed : reference_ffd(lengths, c.max_length)) want.push_back(expected_bin(seqs, placed));
        expect_bins(got.value(), want, "random");
    }
}

}  // namespace
