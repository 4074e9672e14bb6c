// When the batched language-model routines leave the calling thread for the pool, and when they are done
// reading their inputs.
#pragma once

#include <cstddef>
#include <functional>

namespace vesk::llm {

// Total input values (not sequences or groups) from which a batched routine runs on the pool.
// Below it the dispatch costs more than the work. Both paths give the same bits.
inline constexpr std::size_t kParallelMinValues = 4096;

// Called once, on the calling thread, as soon as a batched routine has copied every input value: the
// caller's arrays are not read after it, so a binding can let other threads write into them from then on
// while the computation finishes on the copies. May be empty.
using OnCopied = std::function<void()>;

}  // namespace vesk::llm
