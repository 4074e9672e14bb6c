// CPU features for the kernel dispatch.
#pragma once

namespace vesk::nn {

// True when the CPU runs the AVX2 forms of the kernels (checked once).
bool has_avx2();

}  // namespace vesk::nn
