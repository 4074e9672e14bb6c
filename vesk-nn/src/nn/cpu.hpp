// CPU features for the kernel dispatch.
#pragma once

namespace vesk::nn {

// True when the CPU runs the AVX2 forms of the kernels (checked once).
bool has_avx2();
// True when the CPU runs the AVX-512 forms (AVX-512F, checked once).
bool has_avx512f();

}  // namespace vesk::nn
