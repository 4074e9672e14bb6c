// When the batched language-model routines leave the calling thread for the pool.
#pragma once

#include <cstddef>

namespace vesk::llm {

// Total input values (not sequences or groups) from which a batched routine runs on the pool.
// Below it the dispatch costs more than the work. Both paths give the same bits.
inline constexpr std::size_t kParallelMinValues = 4096;

}  // namespace vesk::llm
