// Display and debug texts of NetError, and the bracketed shape text used in its messages.
#include "nn/net_error.hpp"

#include <cstdio>

namespace vesk::nn {
namespace {

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Each byte is read as unsigned char, so bytes from 0x80 up compare above 0x20 and are copied
    // unchanged, which leaves multi-byte UTF-8 text intact.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string NetError::display() const {
    switch (kind_) {
        case Kind::Backend: return "Backend error: " + a_;
        case Kind::ShapeMismatch: return "Shape mismatch: expected " + a_ + ", got " + b_;
        case Kind::Device: return "Device error: " + a_;
        case Kind::Serialization: return "Serialization error: " + a_;
        case Kind::NotSupported: return "Not supported: " + a_;
    }
    // Reached only when kind_ holds a value outside the five enumerators, since every case
    // returns; the bare message is given then.
    return a_;
}

std::string NetError::debug() const {
    switch (kind_) {
        case Kind::Backend: return "Backend(" + quoted(a_) + ")";
        case Kind::ShapeMismatch: return "ShapeMismatch { expected: " + quoted(a_) + ", got: " + quoted(b_) + " }";
        case Kind::Device: return "Device(" + quoted(a_) + ")";
        case Kind::Serialization: return "Serialization(" + quoted(a_) + ")";
        case Kind::NotSupported: return "NotSupported(" + quoted(a_) + ")";
    }
    // As in display(), reached only for a kind outside the enumerators.
    return a_;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The separator comes before every element but the first: {3, 4} gives "[3, 4]" and {7}
        // gives "[7]".
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace vesk::nn
