// Inputs of the batched routines, read through private copies made block by block as the work reaches them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "common/pool.hpp"
#include "common/scratch_blocks.hpp"
#include "common/stream_copy.hpp"
#include "llm/batching.hpp"

namespace vesk::llm {

// Values staged per block: one block of each of two float64 inputs (2 x 16 KiB) stays in a core's
// L1/L2 cache from its copy until the computation has read it.
inline constexpr std::size_t kStageValues = 2048;

// A caller's array and its private copy, made block by block as the work reaches each block. A block the
// work uses at once is read from the caller's array once, into a small scratch buffer of the thread that
// works on it, and streamed from there into the copy, past the caches; the work then reads the scratch,
// which holds exactly the values of the copy and is still in the core's L1/L2 cache. So copying costs one
// read of the caller's memory and one write of the copy, and that work no further memory traffic. Blocks of
// one input must be disjoint; different threads may copy different blocks at once.
template <class T>
class StagedInput {
public:
    explicit StagedInput(std::span<const T> source) : source_(source), copy_(source.size() * sizeof(T)) {}

    // Copies values [lo, lo + n) into the private copy and into scratch[0, n); returns scratch.
    const T* stage(std::size_t lo, std::size_t n, T* scratch) {
        std::memcpy(scratch, source_.data() + lo, n * sizeof(T));
        stream_copy_bytes(copy() + lo, scratch, n * sizeof(T));
        return scratch;
    }

    // Copies values [lo, lo + n) into the private copy only, for work that reads them later.
    void stage_for_later(std::size_t lo, std::size_t n) {
        stream_copy_bytes(copy() + lo, source_.data() + lo, n * sizeof(T));
    }

    // Values [lo, ...) of the private copy, once staged.
    const T* staged(std::size_t lo) const { return copy() + lo; }

private:
    T* copy() const { return static_cast<T*>(copy_.data()); }

    std::span<const T> source_;
    ScratchBlock copy_;  // n values, kept warm between calls when large
};

// Runs a batched routine over items [0, items) of `width` values each (width > 0), cut into blocks of as
// many whole items as fit in kStageValues values and at least one item, in two parts:
// - With the caller's arrays read: the first half of the blocks (none when an item is longer than a block)
//   is staged and computed block by block,
//   stage(first, last, scratch) copying the block's items through scratch (room for `ValueBytes` bytes
//   per value of a block, aligned for any element type) and returning what compute(first, last, staged)
//   works on; the second half is only copied, stage_for_later(first, last).
// - Then on_copied runs on the calling thread, and the second half is computed from the copies,
//   compute(first, last, staged(first, last)).
// The second part is there so that a binding can release the interpreter lock for a good share of the
// work; the first saves that share's second pass over memory. With `parallel`, the blocks go to the pool
// (pool::parallel_for), which hands each thread runs of them; otherwise the calling thread does them all.
template <std::size_t ValueBytes, class Stage, class StageForLater, class Staged, class Compute>
void run_staged(std::size_t items, std::size_t width, bool parallel, const OnCopied& on_copied, Stage&& stage,
                StageForLater&& stage_for_later, Staged&& staged, Compute&& compute) {
    const std::size_t per_block = std::max<std::size_t>(1, kStageValues / width);
    const std::size_t blocks = (items + per_block - 1) / per_block;
    // Items longer than a block would need scratch of their own length on every thread: they are all copied
    // first and computed from the copies.
    const std::size_t at_once = width <= kStageValues ? blocks - blocks / 2 : 0;
    // Step j of the first part computes block j at once and copies block at_once + j for later, where there
    // is one, so that steps cost about the same and the pool's first ones tell what the rest will take. The
    // pool takes steps one by one, a fixed amount of work, so that its pacer, which keys its prediction for
    // a call by the number of pieces, tells calls of different lengths apart; it hands each thread a run of
    // them.
    const std::size_t steps = at_once ? at_once : blocks;
    auto items_of = [&](std::size_t b) { return std::pair{b * per_block, std::min(items, (b + 1) * per_block)}; };

    // Steps [begin, end) in order, with one scratch buffer for them all. The buffer is on the thread's stack:
    // every thread of a call asks for one at the same moment, and a shared allocator's lock would hold them
    // up one after another.
    auto copy_steps = [&](std::size_t begin, std::size_t end) {
        alignas(std::max_align_t) std::byte scratch[kStageValues * ValueBytes];
        for (std::size_t j = begin; j < end; ++j) {
            if (at_once) {
                const auto [first, last] = items_of(j);
                compute(first, last, stage(first, last, scratch));
            }
            if (const std::size_t later = at_once + j; later < blocks) {
                const auto [first, last] = items_of(later);
                stage_for_later(first, last);
            }
        }
    };
    auto compute_later = [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = at_once + begin; b < at_once + end; ++b) {
            const auto [first, last] = items_of(b);
            compute(first, last, staged(first, last));
        }
    };
    if (parallel) {
        pool::parallel_for(steps, 1, copy_steps);
    } else {
        copy_steps(0, steps);
    }
    if (on_copied) on_copied();
    if (parallel) {
        pool::parallel_for(blocks - at_once, 1, compute_later);
    } else {
        compute_later(0, blocks - at_once);
    }
}

}  // namespace vesk::llm
