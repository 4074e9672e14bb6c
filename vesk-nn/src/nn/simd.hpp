// Eight-lane float and four-lane double vectors (GCC vector extensions) for the kernels. Each kernel body
// is compiled for AVX2 and for the baseline ISA (tanh for AVX-512 too) and picked at run time: every form
// uses only IEEE add, subtract, multiply, divide, compare and select lane by lane, so all give identical
// bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::nn::simd {

typedef float v8f __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4l __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8f load(const float* p) {
    v8f v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(float* p, v8f v) { __builtin_memcpy(p, &v, sizeof v); }
// A shuffle of lane 0, not the eight-element initialiser: GCC builds the latter lane by lane with inserts,
// which in an inner loop take the shuffle ports from the multiplies and adds; this is one broadcast.
[[gnu::always_inline]] inline v8f splat(float x) {
    v8f v{x};
    return __builtin_shufflevector(v, v, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The ISA forms a kernel body may be instantiated for. keep(v) holds a loaded vector in a register: GCC
// otherwise folds its load into every multiply that uses it, so a vector meant to serve several
// multiplies is loaded once per multiply. An empty asm does it in the AVX2 form (the baseline form has no
// 32-byte registers to name); it changes no value.
struct Generic {
    [[gnu::always_inline]] static void keep(v8f&) {}
};
struct Avx2 {
    [[gnu::always_inline]] static void keep(v8f& v) { asm("" : "+x"(v)); }
};

}  // namespace vesk::nn::simd
