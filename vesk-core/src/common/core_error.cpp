// Display texts of CoreError.
#include "common/core_error.hpp"

#include <cstring>

namespace vesk {

// Builds a CoreError for an OS error code and gives each kind its display text. io uses the GNU
// strerror_r, whose returned pointer may be a fixed string rather than buf.
CoreError CoreError::io(int os_errno) {
    char buf[256];
    const char* text = strerror_r(os_errno, buf, sizeof buf);
    return {Kind::Io, std::string(text) + " (os error " + std::to_string(os_errno) + ")", {}};
}

std::string CoreError::display() const {
    switch (kind_) {
        case Kind::InvalidAction: return "Invalid action: " + a_;
        case Kind::Environment: return "Environment error: " + a_;
        case Kind::ShapeMismatch: return "Shape mismatch: expected " + a_ + ", got " + b_;
        case Kind::Buffer: return "Buffer error: " + a_;
        case Kind::Network: return "NN error: " + a_;
        case Kind::Io: return "I/O error: " + a_;
        case Kind::Argument: return a_;
    }
    // Reached only by a Kind value outside the enumerators, which shows its bare message.
    return a_;
}

}  // namespace vesk
