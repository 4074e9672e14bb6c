// Shortest round-trip decimal text of a float64, for error messages.
#pragma once

#include <string>

namespace vesk {

// The shortest fixed-notation digits that read back to the same value: 2.0 -> "2", 1.5 -> "1.5",
// 1e20 -> "100000000000000000000", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" and "-inf".
std::string float_text(double value);

}  // namespace vesk
