// Decimal texts of a float64: shortest round-trip for error messages, fixed decimals for status lines.
#pragma once

#include <string>

namespace vesk {

// The shortest fixed-notation digits that read back to the same value: 2.0 -> "2", 1.5 -> "1.5",
// 1e20 -> "100000000000000000000", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" and "-inf".
std::string float_text(double value);

// Fixed notation with exactly `decimals` digits after the point, the exact binary value rounded half to
// even: (1.25, 1) -> "1.2", (-0.0, 4) -> "-0.0000", (-1e-9, 4) -> "-0.0000"; NaN -> "NaN", infinities ->
// "inf" and "-inf". decimals must be at most 100.
std::string fixed_text(double value, int decimals);

}  // namespace vesk
