// Decimal texts of a float64.
#include "common/float_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/panic.hpp"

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

std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // 310 integer digits and sign, the point, up to 100 decimals.
    char buf[420];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) panic("fixed_text: " + std::to_string(decimals) + " decimals do not fit");
    return std::string(buf, res.ptr);
}

}  // namespace vesk
