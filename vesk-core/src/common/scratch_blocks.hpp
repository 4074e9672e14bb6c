// ScratchBlock: private working memory of a call, kept warm between calls when it is too large for the block cache.
#pragma once

#include <cstddef>

namespace vesk {

// An owned block of `bytes` bytes with indeterminate contents, aligned for any fundamental type, freed (or
// kept) on destruction. Up to BlockCache::kMaxBlock bytes it comes from the block cache of result_blocks().
// Larger blocks come from a few kept blocks of their own: a fresh block of hundreds of megabytes costs the
// kernel a zero-fill of every page on first touch, more than a pass of the work itself, so the last large
// blocks released are kept for the next call of about the same size (up to an eighth larger). At most
// kMaxHeldBytes stay held; older blocks are given back to the system.
class ScratchBlock {
public:
    static constexpr std::size_t kMaxHeldBytes = std::size_t{512} << 20;

    explicit ScratchBlock(std::size_t bytes);
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    ~ScratchBlock();

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return bytes_; }

private:
    void* data_;
    std::size_t bytes_;        // as asked for
    std::size_t block_bytes_;  // of a large block: what it really spans
};

// How many large blocks are held now, and their total bytes (for tests).
std::size_t held_scratch_blocks() noexcept;
std::size_t held_scratch_bytes() noexcept;
// Gives every held large block back to the system.
void release_held_scratch() noexcept;

}  // namespace vesk
