// First-fit-decreasing packing. Bins are assigned from the lengths alone, through a max tree over
// the bins' free space (the first fit in O(log bins) per sequence), then filled at their exact sizes.
#include "llm/packing.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <string>

namespace vesk::llm {
namespace {

// Free space (max_length - used) of bins 0..capacity-1 under a max tree; bins not yet created hold 0.
// Comparing a length with the free space never forms used + length, which could wrap.
class FreeSpaceTree {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit FreeSpaceTree(std::size_t capacity)
        : leaves_(std::bit_ceil(std::max<std::size_t>(capacity, 1))), max_(2 * leaves_, 0) {}

    // The lowest-numbered bin whose free space is at least `need`. For need >= 1 bins not yet
    // created never qualify, so this is the first fit among existing bins in creation order.
    std::size_t first_fit(std::uint64_t need) const {
        if (max_[1] < need) return kNone;
        std::size_t node = 1;
        while (node < leaves_) {
            node *= 2;
            if (max_[node] < need) ++node;
        }
        return node - leaves_;
    }

    void set(std::size_t bin, std::uint64_t free) {
        std::size_t node = bin + leaves_;
        max_[node] = free;
        for (node /= 2; node >= 1; node /= 2) max_[node] = std::max(max_[2 * node], max_[2 * node + 1]);
    }

private:
    std::size_t leaves_;
    std::vector<std::uint64_t> max_;  // 1-based heap layout; leaves at [leaves_, 2 * leaves_)
};

}  // namespace

Result<std::vector<PackedBin>> pack_first_fit_decreasing(std::span<const std::span<const std::uint32_t>> sequences,
                                                         std::uint64_t max_length) {
    const std::size_t n = sequences.size();
    if (n == 0) return std::vector<PackedBin>{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t len = sequences[i].size();
        if (len > max_length) {
            return CoreError::buffer("sequence " + std::to_string(i) + " has length " + std::to_string(len) +
                                     " which exceeds max_length " + std::to_string(max_length));
        }
    }

    // Placement order: longest first, ties in input order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sequences[a].size() > sequences[b].size(); });

    // Assign every sequence (in placement order) to a bin; each bin needs at most one new leaf.
    FreeSpaceTree tree(n);
    std::vector<std::size_t> bin_of(n);
    std::vector<std::uint64_t> used;
    std::vector<std::size_t> count;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t len = sequences[order[k]].size();
        // A length of 0 fits every bin, so it goes to the first one if there is any.
        std::size_t bin = len == 0 ? (used.empty() ? FreeSpaceTree::kNone : 0) : tree.first_fit(len);
        if (bin == FreeSpaceTree::kNone) {
            bin = used.size();
            used.push_back(0);
            count.push_back(0);
        }
        used[bin] += len;
        count[bin] += 1;
        tree.set(bin, max_length - used[bin]);
        bin_of[k] = bin;
    }

    // Fill the bins at their exact sizes, sequences in placement order.
    std::vector<PackedBin> bins(used.size());
    for (std::size_t b = 0; b < bins.size(); ++b) {
        bins[b].input_ids.reserve(used[b]);
        bins[b].attention_mask.assign(used[b], 1);
        bins[b].position_ids.reserve(used[b]);
        bins[b].sequence_starts.reserve(count[b]);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::span<const std::uint32_t> seq = sequences[order[k]];
        PackedBin& bin = bins[bin_of[k]];
        bin.sequence_starts.push_back(bin.input_ids.size());
        bin.input_ids.insert(bin.input_ids.end(), seq.begin(), seq.end());
        const std::size_t len = seq.size();
        for (std::size_t j = 0; j < len; ++j) bin.position_ids.push_back(static_cast<std::uint32_t>(j));
    }
    return bins;
}

}  // namespace vesk::llm
