// Shortest round-trip decimal text of a float64.
#include "common/float_text.hpp"

#include <charconv>
#include <cmath>

namespace vesk {

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation of the largest finite double needs 309 digits plus sign; the smallest subnormal
    // 2 + 1074 characters.
    char buf[1100];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace vesk
