// CPU feature check for the kernel dispatch.
#include "nn/cpu.hpp"

namespace vesk::nn {

bool has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

bool has_avx512f() {
    static const bool avx512f = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return avx512f;
}

}  // namespace vesk::nn
