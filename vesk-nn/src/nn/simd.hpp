// Eight- and sixteen-lane float and four-lane double vectors (GCC vector extensions) for the kernels. Each
// kernel body is compiled for AVX-512 (the dense kernels and tanh), AVX2 and the baseline ISA and picked at
// run time: every form uses only IEEE add, subtract, multiply, divide, compare and select lane by lane, so
// all give identical bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::nn::simd {

typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));
typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4l __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

// The number of floats in a vector of type V.
template <class V>
inline constexpr std::size_t lanes = sizeof(V) / sizeof(float);

template <class V = v8f>
[[gnu::always_inline]] inline V load(const float* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}
// A shuffle of lane 0, not the all-lanes initialiser: GCC builds the latter lane by lane with inserts,
// which in an inner loop take the shuffle ports from the multiplies and adds; this is one broadcast.
template <class V = v8f>
[[gnu::always_inline]] inline V splat(float x) {
    V v{x};
    if constexpr (lanes<V> == 16)
        return __builtin_shufflevector(v, v, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    else
        return __builtin_shufflevector(v, v, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The ISA forms a kernel body may be instantiated for. vec is the vector of the form's wide blocks; the
// kernels use v8f in every form for what is narrower. keep(v) holds a loaded vector in a register: GCC
// otherwise folds its load into every multiply that uses it, so a vector meant to serve several
// multiplies is loaded once per multiply. An empty asm does it in the AVX2 and AVX-512 forms (the baseline
// form has no 32-byte registers to name); it changes no value.
struct Generic {
    using vec = v8f;
    [[gnu::always_inline]] static void keep(v8f&) {}
};
struct Avx2 {
    using vec = v8f;
    [[gnu::always_inline]] static void keep(v8f& v) { asm("" : "+x"(v)); }
};
struct Avx512 {
    using vec = v16f;
    [[gnu::always_inline]] static void keep(v8f& v) { asm("" : "+x"(v)); }
    [[gnu::always_inline]] static void keep(v16f& v) { asm("" : "+v"(v)); }
};

}  // namespace vesk::nn::simd
